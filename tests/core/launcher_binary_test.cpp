// The real launcher binary, started as a user would start it: its own folder,
// its own per-user data and temporary folders, a private X server and session
// bus.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop.hpp"
#include "temp_dir.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
    return test::eventually(pred, limit);
}

// Every file below a folder with its content, to see that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (auto& entry : fs::recursive_directory_iterator(root)) {
        std::string key = fs::relative(entry.path(), root).string();
        files[key] = entry.is_regular_file() ? read_all(entry.path()) : "<folder>";
    }
    return files;
}

class LauncherBinary : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = dir_.path() / "launcher";
        appdata_ = dir_.path() / "appdata";
        tmp_ = dir_.path() / "tmp";
        runtime_ = dir_.path() / "runtime";
        fs::create_directories(base_);
        fs::create_directories(tmp_);
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        exe_ = base_ / "tarnvale-launcher";
        fs::copy_file(LAUNCHER_BINARY, exe_);
    }

    void start_display_and_bus() { ASSERT_EQ(desktop_.start(dir_.path() / "desktop"), ""); }

    std::map<std::string, std::string> launcher_env(bool with_display = true) const {
        std::map<std::string, std::string> env{
            {"APPDATA", appdata_.string()}, {"TMPDIR", tmp_.string()}, {"XDG_RUNTIME_DIR", runtime_.string()}};
        if (with_display) env.merge(desktop_.env());
        return env;
    }

    // GLib's debug messages are asked for, and go to standard output, which
    // the launcher leaves alone: the launcher clears the request before
    // anything of GLib runs, so none may show.
    std::unique_ptr<ChildProcess> start_launcher(bool with_display = true, const fs::path& output = "/dev/null",
                                                 const std::map<std::string, std::string>& env = {},
                                                 const fs::path& errors = "/dev/null",
                                                 std::vector<std::string> argv = {}) {
        ChildProcess::Options options;
        options.env = launcher_env(with_display);
        options.env["G_MESSAGES_DEBUG"] = "all";
        for (const auto& [name, value] : env) options.env[name] = value;
        options.stdout_file = output;
        options.stderr_file = errors;
        argv.push_back(exe_.string());
        return std::make_unique<ChildProcess>(argv, options);
    }

    std::string xwininfo() const {
        fs::path out = dir_.path() / "xwininfo.txt";
        ChildProcess::Options options;
        options.env = {{"DISPLAY", desktop_.display()}};
        options.stdout_file = out;
        ChildProcess info({"/usr/bin/xwininfo", "-name", "Corvane"}, options);
        info.wait_exit(10s);
        return read_all(out);
    }

    fs::path log_file() const { return appdata_ / "tarnvale-launcher" / "launcher.log"; }

    // Starts a second copy while `first` runs: it exits 0 and leaves the
    // launcher, data, temporary and runtime folders as they were (the port
    // file the first copy's, the log without a line of its own), and a
    // leftover staging folder put in place for it is not cleaned up.
    void expect_second_copy_touches_nothing(ChildProcess& first, const fs::path& output,
                                           const std::map<std::string, std::string>& env = {}) {
        fs::create_directories(base_ / "platforms" / ".tmp-alpha");
        const auto before_base = snapshot(base_);
        const auto before_appdata = snapshot(appdata_);
        const auto before_tmp = snapshot(tmp_);
        const auto before_runtime = snapshot(runtime_);
        auto second = start_launcher(true, output, env);
        const auto code = second->wait_exit(30s);
        ASSERT_TRUE(code.has_value()) << "second copy did not end";
        EXPECT_EQ(*code, 0);
        EXPECT_EQ(snapshot(base_), before_base);
        EXPECT_EQ(snapshot(appdata_), before_appdata);
        EXPECT_EQ(snapshot(tmp_), before_tmp);
        EXPECT_EQ(snapshot(runtime_), before_runtime);
        EXPECT_FALSE(first.wait_exit(0ms).has_value()) << "the first copy must keep running";
    }

    test::TempDir dir_;
    fs::path base_, appdata_, tmp_, runtime_, exe_;
    test::PrivateDesktop desktop_;
};

TEST_F(LauncherBinary, StartsShowsItsWindowAndHandsOverToTheFirstCopy) {
    start_display_and_bus();
    auto first = start_launcher(true, dir_.path() / "first.out", {}, dir_.path() / "first.err");

    ASSERT_TRUE(eventually([&] { return xwininfo().find("Width: 700") != std::string::npos; }))
        << "no window named Corvane";
    std::string info = xwininfo();
    EXPECT_NE(info.find("Width: 700"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 600"), std::string::npos) << info;
    EXPECT_FALSE(first->wait_exit(0ms).has_value());

    EXPECT_EQ(read_all(appdata_ / "tarnvale-launcher" / "update-ok.txt"), "ok");
    std::smatch m;
    std::string log = read_all(log_file());
    ASSERT_TRUE(std::regex_search(log, m, std::regex("\\[info\\] 启动器 HTTP 服务已启动，端口: ([0-9]+)\r\n")))
        << log;
    // The port file is in the user's own runtime folder, not the shared temporary one.
    std::string port_file = read_all(runtime_ / "tarnvale-launcher-port");
    EXPECT_FALSE(fs::exists(tmp_ / "tarnvale-launcher-port"));
    EXPECT_NE(m[1].str(), "0");
    EXPECT_EQ(port_file.find("{\"port\":" + m[1].str() + ",\"token\":\""), 0u) << port_file;

    // A second copy hands over and exits 0 without touching anything.
    ASSERT_NO_FATAL_FAILURE(expect_second_copy_touches_nothing(*first, dir_.path() / "second.out"));
    // "G_MESSAGES_DEBUG" was cleared before the single-instance guard started
    // GLib's threads, in both copies.
    EXPECT_EQ(read_all(dir_.path() / "first.out"), "");
    EXPECT_EQ(read_all(dir_.path() / "second.out"), "");
    // A start that went well says nothing on standard error.
    EXPECT_EQ(read_all(dir_.path() / "first.err"), "");
}

TEST_F(LauncherBinary, WithoutASessionBusASecondCopyExits0AndTouchesNothing) {
    start_display_and_bus();
    // No session bus: none named, none in the runtime folder, and none that
    // GLib could autolaunch with dbus-launch, which PATH does not reach.
    const fs::path empty_bin = dir_.path() / "bin";
    fs::create_directories(empty_bin);
    const std::map<std::string, std::string> no_bus{{"DBUS_SESSION_BUS_ADDRESS", "<unset>"},
                                                    {"PATH", empty_bin.string()}};
    auto first = start_launcher(true, "/dev/null", no_bus);
    ASSERT_TRUE(eventually([&] { return xwininfo().find("Width: 700") != std::string::npos; }))
        << "no window named Corvane";
    ASSERT_TRUE(eventually([&] { return fs::exists(runtime_ / "tarnvale-launcher-port"); }));
    ASSERT_NO_FATAL_FAILURE(expect_second_copy_touches_nothing(*first, "/dev/null", no_bus));

    // Once the first copy has ended, the next copy runs.
    first->kill();
    auto third = start_launcher(true, "/dev/null", no_bus);
    EXPECT_TRUE(eventually([&] {
        std::string log = read_all(log_file());
        return log.find("启动器 HTTP 服务已启动") != log.rfind("启动器 HTTP 服务已启动");
    })) << read_all(log_file());
    EXPECT_FALSE(third->wait_exit(0ms).has_value());
}

// A display number that nothing serves: neither its socket nor its lock exists.
std::string unserved_display() {
    for (int n = 4242;; ++n) {
        const std::string number = std::to_string(n);
        if (!fs::exists("/tmp/.X11-unix/X" + number) && !fs::exists("/tmp/.X" + number + "-lock")) return ":" + number;
    }
}

// The message of the log's panic entry, below the line that names where it happened.
std::string logged_panic_message(const std::string& log) {
    std::smatch m;
    if (!std::regex_search(log, m, std::regex("\\[panic\\] panicked at [^\n]*\n([^\r\n]*)\r\n"))) return "";
    return m[1];
}

TEST_F(LauncherBinary, WithoutAUsableDisplayItEndsWith101AndSaysWhyInOneLine) {
    const std::string wrong = unserved_display();
    struct Case {
        const char* label;
        std::string display;  // "<unset>": none
        std::string reason;
    };
    const Case cases[] = {
        {"no display", "<unset>", "启动器启动失败: cannot open display: "},
        {"a display nobody serves", wrong, "启动器启动失败: cannot open display: " + wrong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(log_file());
        const fs::path errors = dir_.path() / (std::string(c.label) + ".stderr");
        auto launcher = start_launcher(/*with_display=*/false, "/dev/null", {{"DISPLAY", c.display}}, errors);
        auto code = launcher->wait_exit(30s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 101);
        std::string log = read_all(log_file());
        EXPECT_NE(log.find("启动器 HTTP 服务已启动，端口: "), std::string::npos) << log;
        // The log's panic message, and the same as one line for a terminal.
        const std::string message = logged_panic_message(log);
        EXPECT_EQ(message, c.reason) << log;
        EXPECT_EQ(read_all(errors), message + "\n");
    }
}

// Started with standard error closed, the launcher keeps its number taken
// by the null device: no file or socket of its own gets it and receives what
// is written there.
TEST_F(LauncherBinary, StartedWithoutStandardErrorItKeepsTheStreamsNumberForTheNullDevice) {
    start_display_and_bus();
    auto launcher = start_launcher(true, "/dev/null", {}, "/dev/null", {"/bin/sh", "-c", "exec \"$0\" 2>&-"});
    ASSERT_TRUE(eventually([&] { return xwininfo().find("Width: 700") != std::string::npos; }))
        << "no window named Corvane";
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(launcher->pid()) + "/fd/2", ec), "/dev/null") << ec.message();
}

}  // namespace
}  // namespace launcher
