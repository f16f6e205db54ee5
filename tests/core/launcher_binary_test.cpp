// The real launcher binary, started as a user would start it: its own folder,
// its own per-user data and temporary folders, a private X server and session
// bus.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

extern char** environ;

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A child process with an environment of its own.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const fs::path& stdout_file = "/dev/null") {
        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            std::string name = entry.substr(0, entry.find('='));
            if (!env.count(name) && name != "DISPLAY" && name != "WAYLAND_DISPLAY" &&
                name != "DBUS_SESSION_BUS_ADDRESS")
                env_strings.push_back(entry);
        }
        for (const auto& [k, v] : env) {
            if (v != "<unset>") env_strings.push_back(k + "=" + v);
        }
        std::vector<char*> envp, args;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_copy = argv;
        for (auto& s : argv_copy) args.push_back(s.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
    }
    ~Child() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

    // The exit code once the child has ended within the time, else nothing.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!exit_code_ && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        return exit_code_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

// Waits until pred() holds or the time is up.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

class LauncherBinary : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = dir_.path() / "launcher";
        appdata_ = dir_.path() / "appdata";
        tmp_ = dir_.path() / "tmp";
        fs::create_directories(base_);
        fs::create_directories(tmp_);
        exe_ = base_ / "tarnvale-launcher";
        fs::copy_file(LAUNCHER_BINARY, exe_);
    }

    void start_display_and_bus() {
        // Xvfb picks a free display and reports it through the pipe.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::string fd_arg = std::to_string(fds[1]);
        xvfb_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", fd_arg, "-screen", "0", "1280x1024x24",
                                     "-nolisten", "tcp"},
            std::map<std::string, std::string>{});
        ::close(fds[1]);
        char buf[32] = {};
        ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
        ::close(fds[0]);
        ASSERT_GT(n, 0) << "Xvfb did not start";
        display_ = ":" + std::string(buf, std::strlen(buf) - (buf[n - 1] == '\n' ? 1 : 0));

        fs::path bus_address_file = dir_.path() / "bus-address";
        bus_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
            std::map<std::string, std::string>{}, bus_address_file);
        ASSERT_TRUE(eventually([&] { return read_all(bus_address_file).find('\n') != std::string::npos; }, 10s));
        bus_address_ = read_all(bus_address_file);
        bus_address_.pop_back();
    }

    std::map<std::string, std::string> launcher_env(bool with_display = true) const {
        std::map<std::string, std::string> env{{"APPDATA", appdata_.string()}, {"TMPDIR", tmp_.string()}};
        if (with_display) {
            env["DISPLAY"] = display_;
            env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
        }
        return env;
    }

    std::unique_ptr<Child> start_launcher(bool with_display = true) {
        return std::make_unique<Child>(std::vector<std::string>{exe_.string()}, launcher_env(with_display));
    }

    std::string xwininfo() const {
        fs::path out = dir_.path() / "xwininfo.txt";
        Child info({"/usr/bin/xwininfo", "-name", "Corvane"}, {{"DISPLAY", display_}}, out);
        info.wait_exit(10s);
        return read_all(out);
    }

    fs::path log_file() const { return appdata_ / "tarnvale-launcher" / "launcher.log"; }

    test::TempDir dir_;
    fs::path base_, appdata_, tmp_, exe_;
    std::string display_, bus_address_;
    std::unique_ptr<Child> xvfb_, bus_;
};

// Every file below a folder with its content, to see that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (auto& entry : fs::recursive_directory_iterator(root)) {
        std::string key = fs::relative(entry.path(), root).string();
        files[key] = entry.is_regular_file() ? read_all(entry.path()) : "<folder>";
    }
    return files;
}

TEST_F(LauncherBinary, StartsShowsItsWindowAndHandsOverToTheFirstCopy) {
    start_display_and_bus();
    auto first = start_launcher();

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
    std::string port_file = read_all(tmp_ / "tarnvale-launcher-port");
    EXPECT_NE(m[1].str(), "0");
    EXPECT_EQ(port_file.find("{\"port\":" + m[1].str() + ",\"token\":\""), 0u) << port_file;

    // A second copy hands over and exits 0 without touching anything.
    fs::create_directories(base_ / "platforms" / ".tmp-alpha");
    auto before_base = snapshot(base_);
    auto before_appdata = snapshot(appdata_);
    auto before_tmp = snapshot(tmp_);
    auto second = start_launcher();
    auto code = second->wait_exit(30s);
    ASSERT_TRUE(code.has_value()) << "second copy did not end";
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(snapshot(base_), before_base);
    EXPECT_EQ(snapshot(appdata_), before_appdata);
    EXPECT_EQ(snapshot(tmp_), before_tmp);
    EXPECT_FALSE(first->wait_exit(0ms).has_value()) << "the first copy must keep running";
}

TEST_F(LauncherBinary, WithoutADisplayItEndsWith101AndLogsThePanic) {
    auto launcher = start_launcher(/*with_display=*/false);
    auto code = launcher->wait_exit(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 101);
    std::string log = read_all(log_file());
    EXPECT_NE(log.find("[panic] "), std::string::npos) << log;
    EXPECT_NE(log.find("启动器启动失败: "), std::string::npos) << log;
    EXPECT_NE(log.find("启动器 HTTP 服务已启动，端口: "), std::string::npos) << log;
}

}  // namespace
}  // namespace launcher
