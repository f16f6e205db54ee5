// The sample platform client and its helper process. A client that ends by
// itself -- its window closed, SIGTERM, SIGINT -- ends its helper too: the
// helper runs the client's own program file, and while any process runs that
// file the launcher shows the platform as running. A stop, the launcher's
// SIGKILL of the client's process tree, ends both, which it can only while
// the helper is the client's child.
#include "desktop.hpp"
#include "file_text.hpp"
#include "temp_dir.hpp"

#include "window_close.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::test::ChildProcess;
using launcher::test::eventually;
using launcher::test::close_window_of;
using launcher::test::process_alive;

// The client's children that run "--helper".
std::vector<pid_t> helpers_of(pid_t client) {
    std::vector<pid_t> found;
    for (pid_t child : launcher::test::child_pids(client)) {
        std::string cmdline = launcher::test::read_file("/proc/" + std::to_string(child) + "/cmdline");
        if (cmdline.find(std::string("\0--helper", 9)) != std::string::npos) found.push_back(child);
    }
    return found;
}

enum class End { sigterm, sigint, window_closed, stop };

struct EndCase {
    const char* name;
    bool windowed;
    End end;
};

class SampleClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new launcher::test::TempDir();
        desktop_ = new launcher::test::PrivateDesktop();
        desktop_error_ = desktop_->start(root_->path() / "desktop");
    }

    static void TearDownTestSuite() {
        delete desktop_;
        desktop_ = nullptr;
        delete root_;
        root_ = nullptr;
    }

    // The client as the launcher starts it, in folders of the test's own: its
    // runtime folder has no port file, so it looks for a launcher and finds none.
    std::unique_ptr<ChildProcess> start_client(bool windowed) {
        const fs::path home = dir_ / "home", runtime = dir_ / "runtime";
        fs::create_directories(home);
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        ChildProcess::Options options;
        options.capture_stdout = true;
        options.stderr_file = dir_ / "client.err";
        if (windowed) options.env = desktop_->env();
        options.env.insert({{"HOME", home.string()},
                            {"XDG_RUNTIME_DIR", runtime.string()},
                            {"XDG_CACHE_HOME", (home / ".cache").string()},
                            {"XDG_CONFIG_HOME", (home / ".config").string()},
                            {"XDG_DATA_HOME", (home / ".local/share").string()},
                            {"GTK_A11Y", "none"},
                            // GTK keeps caches for the life of the process.
                            {"ASAN_OPTIONS", "detect_leaks=0"}});
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{SAMPLE_CLIENT, "--platform=weidian", "--launcher-port=1"}, options);
    }

    // Starts the client, ends it the case's way and checks that its helper,
    // which must be its child while it runs, has ended with it.
    void end_and_check(const EndCase& c) {
        SCOPED_TRACE(c.name);
        if (c.windowed) {
            ASSERT_EQ(desktop_error_, "");
        }
        auto client = start_client(c.windowed);
        ASSERT_TRUE(client->started());
        // Its state line comes once it takes its stop signals and runs its helper.
        ASSERT_TRUE(client->wait_for("正在寻找启动器", 30s))
            << "the client did not start: " << launcher::test::read_file(dir_ / "client.err");
        const std::vector<pid_t> helpers = helpers_of(client->pid());
        ASSERT_EQ(helpers.size(), 1u) << "the client's helper is not its child";
        const pid_t helper = helpers.front();

        switch (c.end) {
            case End::sigterm: ::kill(client->pid(), SIGTERM); break;
            case End::sigint: ::kill(client->pid(), SIGINT); break;
            case End::window_closed: ASSERT_TRUE(close_window_of(desktop_->display(), client->pid())); break;
            case End::stop: launcher::os::kill_process_tree(static_cast<uint32_t>(client->pid())); break;
        }

        const std::optional<int> exit_code = client->wait_exit(30s);
        ASSERT_TRUE(exit_code.has_value()) << "the client did not end";
        EXPECT_EQ(*exit_code, c.end == End::stop ? 128 + SIGKILL : 0);
        EXPECT_TRUE(eventually([&] { return !process_alive(helper); }, 10s)) << "its helper " << helper << " runs on";
        if (process_alive(helper)) ::kill(helper, SIGKILL);
    }

    launcher::test::TempDir dir_;
    static inline launcher::test::TempDir* root_ = nullptr;
    static inline launcher::test::PrivateDesktop* desktop_ = nullptr;
    static inline std::string desktop_error_;
};

TEST_F(SampleClient, EndingByItselfEndsItsHelper) {
    const EndCase cases[] = {
        {"SIGTERM without a display", false, End::sigterm},
        {"SIGINT without a display", false, End::sigint},
        {"SIGTERM with a window", true, End::sigterm},
        {"SIGINT with a window", true, End::sigint},
        {"its window closed", true, End::window_closed},
    };
    for (const EndCase& c : cases) ASSERT_NO_FATAL_FAILURE(end_and_check(c));
}

TEST_F(SampleClient, AStopEndsTheClientAndItsHelper) {
    const EndCase cases[] = {
        {"a stop without a display", false, End::stop},
        {"a stop with a window", true, End::stop},
    };
    for (const EndCase& c : cases) ASSERT_NO_FATAL_FAILURE(end_and_check(c));
}

}  // namespace
