// The real window under a private Xvfb and a private session bus, both
// started by the suite on free addresses. The probe program runs the host;
// the X server's own tools report what it shows.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process with its standard output on a pipe.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd = "",
            int extra_fd_target = -1, int* extra_read_end = nullptr) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        int extra[2] = {-1, -1};
        if (extra_fd_target >= 0 && pipe2(extra, O_CLOEXEC) != 0) return;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (extra_fd_target >= 0) posix_spawn_file_actions_adddup2(&actions, extra[1], extra_fd_target);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // our own group, ended as a whole

        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        close(out[1]);
        out_ = out[0];
        if (extra_fd_target >= 0) {
            close(extra[1]);
            *extra_read_end = extra[0];
        }
    }
    ~Process() {
        if (pid_ > 0 && !exited_) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The next whole line of output, or nothing at the deadline or end of output.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) { return read_line(out_, buffer_, timeout); }

    // Reads lines until one starts with `prefix`; every line read is kept in lines().
    std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            auto line = read_line(left);
            if (!line) return std::nullopt;
            lines_.push_back(*line);
            if (line->rfind(prefix, 0) == 0) return line;
        }
        return std::nullopt;
    }

    // The exit status, or nothing when it did not end in time.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    void drain(std::chrono::milliseconds timeout) {
        while (auto line = read_line(timeout)) lines_.push_back(*line);
    }
    const std::vector<std::string>& lines() const { return lines_; }

    static std::optional<std::string> read_line(int fd, std::string& buffer, std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            if (auto nl = buffer.find('\n'); nl != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
    std::string buffer_;
    std::vector<std::string> lines_;
};

std::optional<std::string> read_line(int fd, std::string& buffer, std::chrono::milliseconds timeout) {
    return Process::read_line(fd, buffer, timeout);
}

class HostWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/host-window-XXXXXX";
        root_ = mkdtemp(tmpl);
        for (const char* sub : {"home", "data", "cache", "config", "runtime"}) fs::create_directories(root_ / sub);
        fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);

        int display_fd = -1;
        xvfb_ = new Process({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                            {}, "", 3, &display_fd);
        std::string buffer;
        auto display = read_line(display_fd, buffer, 15s);
        close(display_fd);
        if (!display) {
            setup_error_ = "Xvfb did not start";
            return;
        }
        display_ = ":" + *display;

        // A bus of our own that activates no services, so no desktop portal
        // or accessibility bus starts on the side.
        std::ofstream(root_ / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=)" << root_.string() << R"(</listen>
<auth>EXTERNAL</auth><policy context="default"><allow send_destination="*" eavesdrop="true"/>
<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
)";
        int address_fd = -1;
        bus_ = new Process({"dbus-daemon", "--config-file=" + (root_ / "bus.conf").string(), "--nofork",
                            "--print-address=3"},
                           {}, "", 3, &address_fd);
        buffer.clear();
        auto address = read_line(address_fd, buffer, 15s);
        close(address_fd);
        if (!address) {
            setup_error_ = "dbus-daemon did not start";
            return;
        }
        bus_address_ = *address;
    }

    static void TearDownTestSuite() {
        delete bus_;
        delete xvfb_;
        bus_ = nullptr;
        xvfb_ = nullptr;
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void SetUp() override {
        if (!setup_error_.empty()) FAIL() << setup_error_;
    }

    static std::vector<std::string> environment(bool with_display = true) {
        std::vector<std::string> env = {
            "HOME=" + (root_ / "home").string(),
            "XDG_DATA_HOME=" + (root_ / "data").string(),
            "XDG_CACHE_HOME=" + (root_ / "cache").string(),
            "XDG_CONFIG_HOME=" + (root_ / "config").string(),
            "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
            "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
            "NO_AT_BRIDGE=1",
            "GTK_A11Y=none",
            // GTK and WebKit keep caches for the life of the process.
            "ASAN_OPTIONS=detect_leaks=0",
        };
        if (with_display) env.push_back("DISPLAY=" + display_);
        if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
        return env;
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

    static inline fs::path root_;
    static inline Process* xvfb_ = nullptr;
    static inline Process* bus_ = nullptr;
    static inline std::string display_;
    static inline std::string bus_address_;
    static inline std::string setup_error_;
};

TEST_F(HostWindow, MainWindowIsFixedUndecoratedCentredAndTitled) {
    Process probe({HOST_WINDOW_PROBE, "placeholder"}, environment());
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
    EXPECT_EQ(reports["bad_answer"], json({{"rejected", "命令的应答无效"}}));
    EXPECT_EQ(reports["refused"], json({{"rejected", "不允许的操作: host:window.set_size"}}));
    EXPECT_EQ(reports["link"], json({{"rejected", "不允许打开的地址: ftp://example.org/file"}}));
    EXPECT_TRUE(reports["not_array"].contains("rejected"));
    EXPECT_FALSE(reports.count("forged")) << "a malformed message reached the command handler";
    EXPECT_EQ(reports["location"], json({{"before", "launcher://localhost/index.html"},
                                         {"after", "launcher://localhost/index.html"}}));
}

TEST_F(HostWindow, SecondCopyHandsOverItsArgumentsAndFolder) {
    std::string id = unique_app_id();
    Process first({HOST_WINDOW_PROBE, "placeholder", "--app-id", id}, environment());
    ASSERT_TRUE(first.wait_for("READY", 40s));

    fs::path folder = root_ / "elsewhere";
    fs::create_directories(folder);
    Process second({HOST_WINDOW_PROBE, "placeholder", "--app-id", id, "extra"}, environment(), folder.string());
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
        {"no guard", {HOST_WINDOW_PROBE, "placeholder"}},
        {"with guard", {HOST_WINDOW_PROBE, "placeholder", "--app-id", unique_app_id()}},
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
    Process probe({HOST_WINDOW_PROBE, "placeholder"}, environment());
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
    Process probe({HOST_WINDOW_PROBE, "placeholder"}, environment());
    ASSERT_TRUE(probe.wait_for("READY", 40s));
    Geometry before = window_geometry();
    ASSERT_EQ(before.width, 700);
    // An empty stretch of the title bar, between the title and the buttons.
    int x = before.x + 400, y = before.y + 18;
    x_tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"});
    std::this_thread::sleep_for(500ms);
    for (int step = 1; step <= 10; ++step) {
        x_tool({"xdotool", "mousemove", std::to_string(x + step * 10), std::to_string(y + step * 5)});
        std::this_thread::sleep_for(30ms);
    }
    x_tool({"xdotool", "mouseup", "1"});
    std::this_thread::sleep_for(500ms);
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

}  // namespace
