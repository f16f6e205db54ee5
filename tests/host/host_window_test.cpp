// The real window under a private Xvfb and a private session bus, both
// started by the suite on free addresses. The probe program runs the host;
// the X server's own tools report what it shows.
#include "desktop.hpp"
#include "file_text.hpp"
#include "temp_dir.hpp"

#include <signal.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Process = launcher::test::ChildProcess;

class HostWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new launcher::test::TempDir();
        for (const char* sub : {"home", "data", "cache", "config", "runtime"}) fs::create_directories(root() / sub);
        fs::permissions(root() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        desktop_ = new launcher::test::PrivateDesktop();
        setup_error_ = desktop_->start(root() / "desktop");
    }

    static void TearDownTestSuite() {
        delete desktop_;
        desktop_ = nullptr;
        delete root_;
        root_ = nullptr;
    }

    void SetUp() override {
        if (!setup_error_.empty()) FAIL() << setup_error_;
    }

    static const fs::path& root() { return root_->path(); }

    // The probe's desktop: the private display and bus, and folders of the
    // suite's own; its output is read line by line.
    static Process::Options environment(bool with_display = true, const fs::path& cwd = {}) {
        Process::Options options;
        options.capture_stdout = true;
        options.cwd = cwd;
        options.env = desktop_->env();
        if (!with_display) options.env.erase("DISPLAY");
        options.env.insert({
            {"HOME", (root() / "home").string()},
            {"XDG_DATA_HOME", (root() / "data").string()},
            {"XDG_CACHE_HOME", (root() / "cache").string()},
            {"XDG_CONFIG_HOME", (root() / "config").string()},
            {"XDG_RUNTIME_DIR", (root() / "runtime").string()},
            {"GTK_A11Y", "none"},
            // The window's Chinese titles reach X and its tools as UTF-8,
            // whatever the locale the tests were started in.
            {"LC_ALL", "C.UTF-8"},
            // GTK and WebKit keep caches for the life of the process.
            {"ASAN_OPTIONS", "detect_leaks=0"},
        });
        return options;
    }

    static std::string x_tool(const std::vector<std::string>& argv) {
        Process tool(argv, environment());
        std::string out;
        while (auto line = tool.read_line(10s)) out += *line + "\n";
        tool.wait_exit(10s);
        return out;
    }

    struct Geometry {
        int x = -1, y = -1, width = -1, height = -1;
        bool viewable = false;
    };

    static Geometry window_geometry() {
        std::string info = x_tool({"xwininfo", "-name", "Corvane"});
        Geometry g;
        std::smatch m;
        auto grab = [&](const char* pattern, int& out) {
            if (std::regex_search(info, m, std::regex(pattern))) out = std::stoi(m[1]);
        };
        grab(R"(Absolute upper-left X:\s+(-?\d+))", g.x);
        grab(R"(Absolute upper-left Y:\s+(-?\d+))", g.y);
        grab(R"(Width:\s+(\d+))", g.width);
        grab(R"(Height:\s+(\d+))", g.height);
        g.viewable = info.find("Map State: IsViewable") != std::string::npos;
        return g;
    }

    static std::string unique_app_id() {
        static int n = 0;
        return "com.tarnvale.launcher.probe" + std::to_string(getpid()) + "n" + std::to_string(++n);
    }

    static inline launcher::test::TempDir* root_ = nullptr;
    static inline launcher::test::PrivateDesktop* desktop_ = nullptr;
    static inline std::string setup_error_;
};

TEST_F(HostWindow, MainWindowIsFixedUndecoratedCentredAndTitled) {
    Process probe({HOST_WINDOW_PROBE, "page"}, environment());
    ASSERT_TRUE(probe.started());
    // The page asks for the version as it loads: a call round trip through the bridge.
    ASSERT_TRUE(probe.wait_for("READY", 40s)) << "page never called get_version";
    EXPECT_NE(std::find(probe.lines().begin(), probe.lines().end(), "CALL get_version {}"), probe.lines().end());

    Geometry g = window_geometry();
    EXPECT_TRUE(g.viewable);
    EXPECT_EQ(g.width, 700);
    EXPECT_EQ(g.height, 600);
    EXPECT_EQ(g.x, (1280 - 700) / 2);
    EXPECT_EQ(g.y, (1024 - 600) / 2);

    std::string props = x_tool({"xprop", "-name", "Corvane", "WM_NAME", "_NET_WM_NAME", "_MOTIF_WM_HINTS",
                                "WM_NORMAL_HINTS"});
    EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Corvane\""), std::string::npos) << props;
    // Motif hints with the decorations flag set and no decorations.
    EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0"), std::string::npos) << props;
    EXPECT_NE(props.find("minimum size: 700 by 600"), std::string::npos) << props;
    EXPECT_NE(props.find("maximum size: 700 by 600"), std::string::npos) << props;

    kill(probe.pid(), SIGTERM);
    ASSERT_TRUE(probe.wait_for("EXIT ", 20s));
    EXPECT_EQ(probe.wait_exit(20s), 0);
    // quit() says whether a running loop took the request.
    const auto& lines = probe.lines();
    auto heard = std::find(lines.begin(), lines.end(), "QUIT heard");
    EXPECT_NE(heard, lines.end());
    EXPECT_NE(std::find(heard, lines.end(), "LATE QUIT unheard"), lines.end());
}

TEST_F(HostWindow, BridgeAnswersRejectsAndCarriesEvents) {
    Process probe({HOST_WINDOW_PROBE, "bridge"}, environment());
    ASSERT_TRUE(probe.started());
    std::map<std::string, nlohmann::json> reports;
    std::map<std::string, std::string> sent;
    auto deadline = Clock::now() + 60s;
    bool ended = false;
    while (Clock::now() < deadline) {
        auto line = probe.read_line(5s);
        if (!line) continue;
        if (line->rfind("REPORT ", 0) == 0) {
            auto report = nlohmann::json::parse(line->substr(7));
            std::string what = report.at("what");
            EXPECT_FALSE(reports.count(what)) << "reported twice: " << what;
            reports[what] = report.value("value", nlohmann::json());
        }
        if (line->rfind("SENT ", 0) == 0) {
            auto what = nlohmann::json::parse(line->substr(5));
            sent[what.at("what")] = what.at("text");
        }
        if (line->rfind("EXIT ", 0) == 0) {
            EXPECT_EQ(*line, "EXIT 7");  // quit(7) from a worker thread
            ended = true;
            break;
        }
    }
    ASSERT_TRUE(ended) << "the test page did not finish";
    EXPECT_EQ(probe.wait_exit(20s), 7);

    using nlohmann::json;
    EXPECT_EQ(reports["globals"], json({{"launcher", "object"}, {"invoke", "function"}, {"listen", "function"},
                                        {"openLink", "function"}, {"frozen", true}}));
    EXPECT_EQ(reports["unknown"], json({{"rejected", "未找到命令: no_such_command"}}));
    EXPECT_EQ(reports["case"], json({{"rejected", "未找到命令: Get_version"}}));
    EXPECT_EQ(reports["event"],
              json({{"event", "probe-event"}, {"payload", {{"n", 42}, {"s", "</script>\u2028\"');x()//"}}}}));
    EXPECT_EQ(reports["echo"], json({{"same", true}, {"pwned", false}}));
    EXPECT_EQ(reports["twice"], json({{"resolved", "first"}}));
    // Answers reach the page as the commands wrote them, keys in their order.
    ASSERT_TRUE(sent.count("update_info") && sent.count("platform_list"));
    EXPECT_EQ(reports["update_info"], sent["update_info"]);
    EXPECT_EQ(reports["platform_list"], json::parse(sent["platform_list"]));
    EXPECT_EQ(reports["bad_answer"], json({{"rejected", "命令的应答无效"}}));
    EXPECT_EQ(reports["refused"], json({{"rejected", "不允许的操作: host:window.set_size"}}));
    EXPECT_EQ(reports["link"], json({{"rejected", "不允许打开的地址: ftp://example.org/file"}}));
    EXPECT_TRUE(reports["not_array"].contains("rejected"));
    // The launcher's own words, as every other text the page shows.
    EXPECT_EQ(reports["empty_name"], json({{"rejected", "调用被拒绝: 400"}}));
    EXPECT_EQ(reports["order"], json({{"answer", "done"}, {"steps", {1, 2, 3}}}));
    json numbers = json::array();
    for (int n = 0; n < 40; ++n) numbers.push_back(n);
    EXPECT_EQ(reports["many"], numbers);
    // Malformed (no id, a bad id, no args, no body) and not a POST.
    EXPECT_EQ(reports["malformed"], json({400, 400, 400, 400, 403}));
    // Refused before any command ran; the engine keeps even the status from a
    // frame of another origin.
    EXPECT_EQ(reports["sandboxed"], "failed");
    // Another host of the scheme: the call is refused, and a frame of that
    // host is never shown at all.
    EXPECT_EQ(reports["other_host"], "failed");
    EXPECT_EQ(reports["other_frame"], "no answer");
    EXPECT_FALSE(reports.count("forged")) << "a forged or foreign call reached the command handler";
    EXPECT_EQ(reports["location"], json({{"before", "launcher://localhost/index.html"},
                                         {"after", "launcher://localhost/index.html"}}));
}

TEST_F(HostWindow, SecondCopyHandsOverItsArgumentsAndFolder) {
    std::string id = unique_app_id();
    Process first({HOST_WINDOW_PROBE, "page", "--app-id", id}, environment());
    ASSERT_TRUE(first.wait_for("READY", 40s));

    fs::path folder = root() / "elsewhere";
    fs::create_directories(folder);
    Process second({HOST_WINDOW_PROBE, "page", "--app-id", id, "extra"}, environment(true, folder));
    EXPECT_EQ(second.wait_for("HANDED_OVER", 20s), "HANDED_OVER");
    EXPECT_EQ(second.wait_exit(20s), 0);

    auto line = first.wait_for("SECOND ", 20s);
    ASSERT_TRUE(line);
    auto handed = nlohmann::json::parse(line->substr(7));
    EXPECT_EQ(handed["cwd"], folder.string());
    EXPECT_EQ(handed["window"], true);
    ASSERT_TRUE(handed["args"].is_array());
    EXPECT_EQ(handed["args"].back(), "extra");

    kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait_exit(20s), 0);
}

TEST_F(HostWindow, WithoutDisplayRunFailsWithATextInsteadOfAborting) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        {"no guard", {HOST_WINDOW_PROBE, "page"}},
        {"with guard", {HOST_WINDOW_PROBE, "page", "--app-id", unique_app_id()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Process probe(c.argv, environment(false));
        auto line = probe.wait_for("ERROR ", 20s);
        ASSERT_TRUE(line);
        EXPECT_NE(line->find("cannot open display"), std::string::npos) << *line;
        EXPECT_EQ(probe.wait_exit(20s), 3);
    }
}

TEST_F(HostWindow, PageCloseButtonEndsTheRun) {
    Process probe({HOST_WINDOW_PROBE, "page"}, environment());
    ASSERT_TRUE(probe.wait_for("READY", 40s));
    Geometry g = window_geometry();
    ASSERT_EQ(g.width, 700);
    // The close button is the last 46 pixels of the 36-pixel title bar.
    x_tool({"xdotool", "mousemove", std::to_string(g.x + 700 - 20), std::to_string(g.y + 18), "click", "1"});
    EXPECT_TRUE(probe.wait_for("CALL close_window", 20s));
    EXPECT_EQ(probe.wait_for("EXIT ", 20s), "EXIT 0");
    EXPECT_EQ(probe.wait_exit(20s), 0);
}

TEST_F(HostWindow, DragRegionMovesTheWindow) {
    Process probe({HOST_WINDOW_PROBE, "page"}, environment());
    ASSERT_TRUE(probe.wait_for("READY", 40s));
    Geometry before = window_geometry();
    ASSERT_EQ(before.width, 700);
    // An empty stretch of the title bar, between the title and the buttons.
    int x = before.x + 400, y = before.y + 18;
    x_tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"});
    // The move starts once the page's press has reached the host.
    ASSERT_TRUE(probe.wait_for("OPERATION window.start_dragging", 20s));
    for (int step = 1; step <= 10; ++step) {
        x_tool({"xdotool", "mousemove", std::to_string(x + step * 10), std::to_string(y + step * 5)});
        std::this_thread::sleep_for(30ms);
    }
    x_tool({"xdotool", "mouseup", "1"});
    Geometry after = window_geometry();
    // The move starts when the page's message reaches the host, which on a
    // loaded machine can be a few steps into the path; from then on the window
    // follows the pointer exactly, so it has moved by the rest of the path.
    const int dx = after.x - before.x, dy = after.y - before.y;
    EXPECT_GT(dx, 0) << "the window did not follow the pointer";
    EXPECT_EQ(dx % 10, 0) << dx;
    EXPECT_EQ(dx, 2 * dy) << dx << "," << dy;
    EXPECT_LE(dx, 100);
    EXPECT_EQ(after.width, 700);
    EXPECT_EQ(after.height, 600);

    kill(probe.pid(), SIGTERM);
    EXPECT_EQ(probe.wait_exit(20s), 0);
}

// The real page in a desktop with a compositing window manager, as users
// have it: what the page shows as it loads, the window's shadow, the title
// bar's double click and the window buttons. Pictures of each step stay in
// the build folder (PAGE_WINDOW_ARTIFACTS).
class PageWindow : public HostWindow {
protected:
    static void SetUpTestSuite() {
        HostWindow::SetUpTestSuite();
        if (!setup_error_.empty()) return;
        // xfwm4 may take the compositing role and start it over once more as
        // it settles, and on a loaded machine it has been seen not to start
        // compositing at all: the suite starts once the role has been held a
        // while, and gives a window manager that never got there a new start.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            delete wm_;
            Process::Options options = environment();
            options.capture_stdout = false;
            options.stdout_file = options.stderr_file = root() / ("xfwm4-" + std::to_string(attempt) + ".log");
            wm_ = new Process({"xfwm4", "--replace", "--compositor=on"}, options);
            auto deadline = Clock::now() + 20s;
            int seen_in_a_row = 0;
            while (Clock::now() < deadline && seen_in_a_row < 5) {
                seen_in_a_row = composited() ? seen_in_a_row + 1 : 0;
                std::this_thread::sleep_for(200ms);
            }
            if (seen_in_a_row == 5) {
                setup_error_.clear();
                break;
            }
            setup_error_ = "the window manager did not start compositing (" +
                           std::string(wm_->wait_exit(0ms) ? "it ended" : "it runs") + "); its output: " +
                           launcher::test::read_file(options.stdout_file);
        }
        fs::create_directories(PAGE_WINDOW_ARTIFACTS);
    }

    static void TearDownTestSuite() {
        delete wm_;
        wm_ = nullptr;
        HostWindow::TearDownTestSuite();
    }

    static bool composited() {
        Process check({X_SCREENSHOT, "--composited"}, environment());
        return check.wait_exit(10s) == 0;
    }

    struct Rgba {
        int r, g, b, a;
    };
    using Picture = std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)>;

    static Rgba pixel(const Picture& image, int x, int y) {
        const guchar* p = gdk_pixbuf_get_pixels(image.get()) + y * gdk_pixbuf_get_rowstride(image.get()) +
                          x * gdk_pixbuf_get_n_channels(image.get());
        return {p[0], p[1], p[2], gdk_pixbuf_get_has_alpha(image.get()) ? p[3] : 255};
    }

    // The window's picture with its transparency, kept as a test artifact
    // once it shows what `ready` looks for in it (the page paints a moment
    // after its document changes).
    template <class Ready>
    static Picture picture(const std::string& name, Ready ready) {
        fs::path file = fs::path(PAGE_WINDOW_ARTIFACTS) / (name + ".png");
        std::string info = x_tool({"xwininfo", "-name", "Corvane"});
        std::smatch m;
        if (!std::regex_search(info, m, std::regex(R"(Window id: (0x[0-9a-f]+))"))) return {nullptr, g_object_unref};
        const std::string id = m[1];
        auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            Process shot({X_SCREENSHOT, file.string(), "--window", id}, environment());
            if (shot.wait_exit(20s) == 0) {
                Picture image(gdk_pixbuf_new_from_file(file.c_str(), nullptr), g_object_unref);
                if (image && ready(image)) return image;
            }
            std::this_thread::sleep_for(100ms);
        }
        return {nullptr, g_object_unref};
    }

    // The page's logo square in the title bar has been painted.
    static bool page_painted(const Picture& image) {
        auto e = frame_extents();
        Rgba logo = pixel(image, e[0] + 22, e[2] + 18);
        return logo.b > logo.g + 40 && logo.a == 255;
    }

    // The shadow's widths around the page: left, right, top, bottom.
    static std::vector<int> frame_extents() {
        std::string props = x_tool({"xprop", "-name", "Corvane", "_GTK_FRAME_EXTENTS"});
        std::smatch m;
        if (!std::regex_search(props, m, std::regex(R"(= (\d+), (\d+), (\d+), (\d+))"))) return {0, 0, 0, 0};
        return {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
    }

    // Where the page's top left corner is on the screen.
    static std::pair<int, int> page_origin() {
        Geometry g = window_geometry();
        auto e = frame_extents();
        return {g.x + e[0], g.y + e[2]};
    }

    static std::string window_state() { return x_tool({"xprop", "-name", "Corvane", "_NET_WM_STATE", "WM_STATE"}); }

    // The probe's next JSON report after `prefix` that matches `pred`; `pred`
    // sees each report in turn.
    template <class Pred>
    static std::optional<nlohmann::json> wait_for_report(Process& probe, const std::string& prefix, Pred pred,
                                                         std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            auto line = probe.wait_for(prefix, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!line) break;
            auto report = nlohmann::json::parse(line->substr(prefix.size()));
            if (pred(report)) return report;
        }
        return std::nullopt;
    }

    // The page's report of what it shows, once it matches `pred`.
    template <class Pred>
    static std::optional<nlohmann::json> wait_for_view(Process& probe, Pred pred, std::chrono::milliseconds limit) {
        return wait_for_report(probe, "VIEW ", pred, limit);
    }

    // The real page in the window, loaded as far as asking for its list.
    static std::unique_ptr<Process> open_page(const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv{HOST_WINDOW_PROBE, "page"};
        argv.insert(argv.end(), options.begin(), options.end());
        auto probe = std::make_unique<Process>(argv, environment());
        if (!probe->wait_for("READY", 60s) || !probe->wait_for("CALL get_platforms", 30s)) return nullptr;
        return probe;
    }

    // The probe's windows on the screen (--watch-windows) once they match `pred`.
    template <class Pred>
    static std::optional<nlohmann::json> wait_for_windows(Process& probe, Pred pred, std::chrono::milliseconds limit) {
        return wait_for_report(probe, "WINDOWS ", pred, limit);
    }

    // The last report of the windows that has been read.
    static nlohmann::json latest_windows(const Process& probe) {
        const auto& lines = probe.lines();
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            if (line->rfind("WINDOWS ", 0) == 0) return nlohmann::json::parse(line->substr(8));
        }
        return nlohmann::json::array();
    }

    // The windows besides the main one: a dialog, a menu.
    static nlohmann::json others(const nlohmann::json& windows) {
        nlohmann::json found = nlohmann::json::array();
        for (const auto& window : windows) {
            if (window["content"] != "WebKitWebView") found.push_back(window);
        }
        return found;
    }

    // The X window ids of the visible windows whose title is exactly `title`.
    static std::vector<unsigned long> x_windows_titled(const std::string& title) {
        std::vector<unsigned long> ids;
        std::istringstream out(x_tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}));
        for (std::string line; std::getline(out, line);) {
            if (!line.empty()) ids.push_back(std::stoul(line));
        }
        return ids;
    }

    static void screenshot(const std::string& name) {
        x_tool({X_SCREENSHOT, (fs::path(PAGE_WINDOW_ARTIFACTS) / (name + ".png")).string()});
    }

    static inline Process* wm_ = nullptr;
};

TEST_F(PageWindow, ShowsTheLoadingViewThenTheListOrTheErrorView) {
    fs::path rows_file = root() / "rows.json";
    std::ofstream(rows_file) << R"([{"key":"doudian","name":"抖店","exeName":"doudian-seller.exe","color":"#7C3AED",)"
                                R"("remoteVersion":"2.1.0","installedVersion":"2.0.0","downloadUrl":"","downloadUrls":[],)"
                                R"("sha256":"","signature":"","size":52428800,"updateType":2,"state":"update_available",)"
                                R"("pid":0,"downloadPercent":0},)"
                                R"({"key":"taobao","name":"淘宝","exeName":"taobao-seller.exe","color":"#FF4400",)"
                                R"("remoteVersion":"1.0.0","installedVersion":"","downloadUrl":"","downloadUrls":[],)"
                                R"("sha256":"","signature":"","size":0,"updateType":3,"state":"not_installed",)"
                                R"("pid":0,"downloadPercent":0}])";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* view;
        const char* error;
        const char* subtitle;
        int cards;
    };
    const Case cases[] = {
        {"list", {"--rows", rows_file.string(), "--hold-rows"}, "platform-list", "加载失败", "共 2 个平台", 2},
        {"error", {"--rows-error", "平台清单不可用", "--hold-rows"}, "error-state", "加载失败: 平台清单不可用",
         "管理你的Corvane平台客户端", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {HOST_WINDOW_PROBE, "page", "--observe"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process probe(argv, environment());
        auto first = wait_for_view(probe, [](const nlohmann::json&) { return true; }, 60s);
        ASSERT_TRUE(first) << "the page reported nothing";
        EXPECT_EQ((*first)["view"], "loading-state");

        {
            // The list is held back: the page waits in its loading view.
            auto waiting = [](const nlohmann::json& v) {
                return v["view"] == "loading-state" && v["loading"] == "正在加载平台列表..." && v["version"] == "v1.1.7";
            };
            auto loading = waiting(*first) ? first : wait_for_view(probe, waiting, 30s);
            ASSERT_TRUE(loading);
            EXPECT_EQ((*loading)["version"], "v1.1.7");
            EXPECT_TRUE(picture(std::string(c.name) + "-loading", page_painted));
            kill(probe.pid(), SIGUSR2);
        }
        auto last = wait_for_view(probe, [&](const nlohmann::json& v) { return v["view"] == c.view; }, 30s);
        ASSERT_TRUE(last) << "the page never showed " << c.view;
        EXPECT_EQ((*last)["version"], "v1.1.7");
        EXPECT_EQ((*last)["error"], c.error);
        EXPECT_EQ((*last)["subtitle"], c.subtitle);
        EXPECT_EQ((*last)["cards"], c.cards);
        // The first card's colour strip, or the page's background where it would be.
        auto e = frame_extents();
        EXPECT_TRUE(picture(std::string(c.name) + "-shown", [&](const Picture& image) {
            Rgba strip = pixel(image, e[0] + 34, e[2] + 150);
            bool card = strip.r == 0x7c && strip.g == 0x3a && strip.b == 0xed;
            bool background = strip.r == 0xf5 && strip.g == 0xf6 && strip.b == 0xfa;
            return page_painted(image) && (c.cards > 0 ? card : background);
        }));

        kill(probe.pid(), SIGTERM);
        EXPECT_EQ(probe.wait_exit(20s), 0);
    }
}

TEST_F(PageWindow, CastsTheSystemShadowAroundA700By600Page) {
    auto probe = open_page();
    ASSERT_TRUE(probe) << "the page did not load";
    Geometry g = window_geometry();
    auto e = frame_extents();
    for (int width : e) EXPECT_GT(width, 0);
    EXPECT_EQ(g.width - e[0] - e[1], 700);
    EXPECT_EQ(g.height - e[2] - e[3], 600);
    // Not resizable by dragging its edges.
    std::string hints = x_tool({"xprop", "-name", "Corvane", "WM_NORMAL_HINTS"});
    std::string size = std::to_string(g.width) + " by " + std::to_string(g.height);
    EXPECT_NE(hints.find("minimum size: " + size), std::string::npos) << hints;
    EXPECT_NE(hints.find("maximum size: " + size), std::string::npos) << hints;

    Picture image = picture("shadow", page_painted);
    ASSERT_TRUE(image);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(image.get()));
    int middle_y = e[2] + 300;
    EXPECT_EQ(pixel(image, e[0] + 350, middle_y).a, 255) << "the page is opaque";
    EXPECT_GT(pixel(image, e[0] - 3, middle_y).a, 0) << "a shadow beside the page";
    EXPECT_LT(pixel(image, e[0] - 3, middle_y).a, 255);
    EXPECT_LT(pixel(image, 0, 0).a, pixel(image, e[0] - 3, middle_y).a) << "fading outwards";

    kill(probe->pid(), SIGTERM);
    EXPECT_EQ(probe->wait_exit(20s), 0);
}

TEST_F(PageWindow, DoubleClickOnTheTitleBarTogglesMaximiseWithinTheFixedSize) {
    auto probe = open_page();
    ASSERT_TRUE(probe) << "the page did not load";
    Geometry before = window_geometry();
    auto [x, y] = page_origin();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // An empty stretch of the title bar, between the title and the buttons;
        // another spot each round, so two rounds never count as one quadruple click.
        x_tool({"xdotool", "mousemove", std::to_string(x + 250 + 150 * round), std::to_string(y + 18), "click", "--repeat", "2",
                "--delay", "80", "1"});
        ASSERT_TRUE(probe->wait_for("OPERATION window.internal_toggle_maximize", 20s));
        // A window whose smallest and largest sizes are the same is not one
        // the window manager maximises: it keeps its size and place.
        Geometry after = window_geometry();
        EXPECT_EQ(after.width, before.width);
        EXPECT_EQ(after.height, before.height);
        EXPECT_EQ(after.x, before.x);
        EXPECT_EQ(after.y, before.y);
        EXPECT_EQ(window_state().find("MAXIMIZED"), std::string::npos);
    }
    kill(probe->pid(), SIGTERM);
    EXPECT_EQ(probe->wait_exit(20s), 0);
}

TEST_F(PageWindow, NeitherARightClickNorTheReloadKeysDoAnythingToThePage) {
    auto probe = open_page({"--report-input", "--watch-windows"});
    ASSERT_TRUE(probe) << "the page did not load";
    auto [x, y] = page_origin();
    x_tool({"xdotool", "mousemove", std::to_string(x + 350), std::to_string(y + 300), "click", "3"});
    auto asked = probe->wait_for("INPUT {\"type\":\"contextmenu\"", 20s);
    ASSERT_TRUE(asked) << "the right click did not reach the page";
    // The engine shows its menu, when it does, as the page sees the request.
    probe->wait_for("<none>", 3s);
    screenshot("right-click");
    for (const std::string& line : probe->lines()) {
        if (line.rfind("WINDOWS ", 0) != 0) continue;
        EXPECT_EQ(others(nlohmann::json::parse(line.substr(8))), nlohmann::json::array()) << "a menu showed";
    }
    x_tool({"xdotool", "key", "Escape"});

    // Each key reaches the page, and the page stays as it was: no new load
    // asks for the version again.
    struct Key {
        const char* keys;
        const char* seen;  // the key the page reports
    };
    const Key keys[] = {{"F5", "F5"}, {"ctrl+r", "r"}, {"ctrl+shift+r", "R"}, {"shift+F5", "F5"}, {"ctrl+F5", "F5"}};
    for (const Key& k : keys) {
        SCOPED_TRACE(k.keys);
        x_tool({"xdotool", "key", "--clearmodifiers", k.keys});
        bool seen = false;
        while (auto line = probe->wait_for("INPUT ", 20s)) {
            auto input = nlohmann::json::parse(line->substr(6));
            if (input["type"] == "keydown" && input["key"] == k.seen) {
                seen = true;
                break;
            }
        }
        EXPECT_TRUE(seen) << "the key did not reach the page";
    }
    // A reload would load the page anew within this time.
    EXPECT_FALSE(probe->wait_for("CALL get_version", 3s)) << "the page was loaded again";
    const auto& lines = probe->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "CALL get_version {}"), 1);

    kill(probe->pid(), SIGTERM);
    EXPECT_EQ(probe->wait_exit(20s), 0);
}

TEST_F(PageWindow, AnAlertIsTheLaunchersOwnDialogAndAKeyAnswersIt) {
    const std::string message = "下载失败: 网络不可用";
    Process probe({HOST_WINDOW_PROBE, "page", "--alert", message, "--watch-windows"}, environment());
    auto shown = wait_for_windows(probe, [](const nlohmann::json& w) { return !others(w).empty(); }, 60s);
    ASSERT_TRUE(shown) << "no window of the launcher's own showed the alert";
    const nlohmann::json dialog = others(*shown).at(0);
    EXPECT_EQ(dialog["title"], "Corvane启动器") << dialog.dump();
    EXPECT_EQ(dialog["buttons"], nlohmann::json::array({"确定"})) << dialog.dump();
    EXPECT_NE(std::find(dialog["texts"].begin(), dialog["texts"].end(), message), dialog["texts"].end()) << dialog.dump();
    EXPECT_EQ(dialog["popup"], false);
    EXPECT_EQ(dialog["modal"], true);
    EXPECT_EQ(dialog["transient"], true);

    // On the desktop: a window of its own with that title, over the launcher's.
    std::vector<unsigned long> ids;
    ASSERT_TRUE(launcher::test::eventually([&] { return (ids = x_windows_titled("Corvane启动器")).size() == 1; }, 20s));
    std::vector<unsigned long> main_ids = x_windows_titled("Corvane");
    ASSERT_EQ(main_ids.size(), 1u);
    std::string transient = x_tool({"xprop", "-id", std::to_string(ids[0]), "WM_TRANSIENT_FOR"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(transient, m, std::regex(R"(window id # (0x[0-9a-f]+))"))) << transient;
    EXPECT_EQ(std::stoul(m[1], nullptr, 16), main_ids[0]);
    screenshot("alert");

    // The page waits for the answer; Return gives it, as the button would.
    EXPECT_FALSE(probe.wait_for("ALERT_CLOSED", 500ms));
    x_tool({"xdotool", "windowactivate", "--sync", std::to_string(ids[0]), "key", "Return"});
    EXPECT_TRUE(probe.wait_for("ALERT_CLOSED", 20s)) << "the alert did not return";
    EXPECT_TRUE(launcher::test::eventually(
        [&] {
            probe.wait_for("<none>", 100ms);
            return others(latest_windows(probe)).empty();
        },
        20s))
        << "the dialog stayed";

    kill(probe.pid(), SIGTERM);
    EXPECT_EQ(probe.wait_exit(20s), 0);
}

TEST_F(PageWindow, MinimiseAndCloseButtonsWork) {
    auto probe = open_page();
    ASSERT_TRUE(probe) << "the page did not load";
    auto [x, y] = page_origin();
    // The buttons sit at the right end of the title bar: minimise, then close.
    x_tool({"xdotool", "mousemove", std::to_string(x + 700 - 4 - 46 - 23), std::to_string(y + 18), "click", "1"});
    ASSERT_TRUE(probe->wait_for("CALL minimize_window", 20s));
    auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && window_state().find("Iconic") == std::string::npos) std::this_thread::sleep_for(100ms);
    EXPECT_NE(window_state().find("_NET_WM_STATE_HIDDEN"), std::string::npos) << window_state();
    EXPECT_NE(window_state().find("window state: Iconic"), std::string::npos) << window_state();

    x_tool({"xdotool", "search", "--name", "^Corvane$", "windowactivate", "--sync"});
    deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && window_state().find("Normal") == std::string::npos) std::this_thread::sleep_for(100ms);
    ASSERT_NE(window_state().find("window state: Normal"), std::string::npos) << window_state();

    x_tool({"xdotool", "mousemove", std::to_string(x + 700 - 4 - 23), std::to_string(y + 18), "click", "1"});
    EXPECT_TRUE(probe->wait_for("CALL close_window", 20s));
    EXPECT_EQ(probe->wait_for("EXIT ", 20s), "EXIT 0");
    EXPECT_EQ(probe->wait_exit(20s), 0);
}

}  // namespace
