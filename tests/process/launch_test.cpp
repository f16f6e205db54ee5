// Starting platform clients through the child table and launch_platform.
#include <csignal>

#include <nlohmann/json.hpp>

#include "platform_fixture.hpp"
#include "process/child_table.hpp"
#include "process/launch.hpp"

namespace launcher::test {
namespace {

// The watches of these tests must not act while a test looks; the roll-back
// tests cover them.
constexpr auto QUIET_WATCH = std::chrono::milliseconds(60000);

class LaunchTest : public PlatformTest {
protected:
    // Launches through launch_platform and returns the pid from its JSON answer, or 0 after
    // recording a failure; rebuilding the text from the parsed pid pins the answer exactly, so pid
    // 4242 must come back as {"ok":true,"pid":4242} with no other member or spacing.
    uint32_t launch_ok(const std::string& key) {
        auto answer = launch_platform(key, state_, QUIET_WATCH);
        EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
        if (!answer.ok()) return 0;
        auto json = nlohmann::json::parse(answer.value());
        EXPECT_EQ(answer.value(), R"({"ok":true,"pid":)" + std::to_string(json["pid"].get<uint32_t>()) + "}");
        return json["pid"].get<uint32_t>();
    }
};

TEST_F(LaunchTest, ClientSeesExactlyItsTwoArgumentsAndTheLaunchersFolder) {
    struct Case {
        uint16_t port;
        std::string port_arg;
    };
    // Port 0 is what a launcher without a loopback service passes.
    const Case cases[] = {{0, "--launcher-port=0"}, {48901, "--launcher-port=48901"}, {65535, "--launcher-port=65535"}};
    add_row("alpha", "alpha.exe");
    install_platform("alpha", "alpha.exe", {{"exit_file", (root_ / "stop").string()}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        {
            // The port is set under http_host_mutex so that the launch in this case reads the new
            // value.
            std::lock_guard lock(state_.http_host_mutex);
            state_.http_host.port = c.port;
        }
        uint32_t pid = launch_ok("alpha");
        auto record = wait_record(pid);
        EXPECT_EQ(record["argc"], "2");
        EXPECT_EQ(record["arg1"], "--platform=alpha");
        EXPECT_EQ(record["arg2"], c.port_arg);
        // The client's working folder must be the test's own current folder.
        EXPECT_EQ(record["cwd"], fs::current_path().string());
        // End this client so that the next case starts a new one.
        stop_platform_process(*state_.children, "alpha");
        EXPECT_TRUE(process_gone(pid));
    }
}

TEST_F(LaunchTest, LiveClientIsAnsweredNotStartedTwice) {
    add_row("alpha", "alpha.exe");
    install_platform("alpha", "alpha.exe");
    uint32_t first = launch_ok("alpha");
    wait_record(first);

    uint32_t again = launch_ok("alpha");

    EXPECT_EQ(again, first);
    // Gives a wrongly started second client time to write its record before the count is taken.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(record_count(), 1);
    EXPECT_EQ(platform_pid(*state_.children, "alpha"), first);
}

TEST_F(LaunchTest, ExitedClientIsReplacedByANewOne) {
    add_row("alpha", "alpha.exe");
    install_platform("alpha", "alpha.exe", {{"lifetime_ms", "100"}});
    uint32_t first = launch_ok("alpha");
    wait_record(first);
    // Known to the table after it ended, until something tests it.
    ASSERT_TRUE(wait_until([&] { return child_ended(first); }));
    EXPECT_EQ(platform_pid(*state_.children, "alpha"), first);

    // This launch finds the recorded client ended and starts a replacement, which also writes a
    // record, making two.
    uint32_t second = launch_ok("alpha");

    EXPECT_NE(second, first);
    wait_record(second);
    EXPECT_EQ(record_count(), 2);
    EXPECT_EQ(platform_pid(*state_.children, "alpha"), second);
}

TEST_F(LaunchTest, ErrorTexts) {
    add_row("alpha", "alpha.exe");
    add_row("garbled", "garbled.exe");
    // The file holds text, not a program, so starting it fails with the OS's Exec format error.
    write_text(install_dir("garbled") / "garbled.exe", "no program");
    struct Case {
        std::string key;
        std::string text;
    };
    // Three failures: a key with no row, a row whose install folder is missing, and an install
    // whose file cannot be executed.
    const Case cases[] = {
        {"nosuch", "平台不存在"},
        {"alpha", "未找到 alpha.exe: 路径 " + (base_ / "platforms" / "alpha").string() + " 不存在"},
        {"garbled", "启动 garbled.exe 失败: Exec format error (路径: " +
                        (install_dir("garbled") / "garbled.exe").string() + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto answer = launch_platform(c.key, state_, QUIET_WATCH);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), c.text);
    }
    // None of the failed launches left an entry in the child table.
    std::lock_guard lock(state_.children->mutex);
    EXPECT_TRUE(state_.children->children.empty());
}

TEST_F(LaunchTest, NothingIsFoundBeforeTheFirstPlatformList) {
    install_platform("alpha", "alpha.exe");
    // Without add_row the platform list is still empty, so even an installed client is not found
    // and nothing starts.
    auto answer = launch_platform("alpha", state_, QUIET_WATCH);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "平台不存在");
    EXPECT_EQ(record_count(), 0);
}

TEST_F(LaunchTest, RunningIdsDropExitedClients) {
    EXPECT_TRUE(running_platform_ids(*state_.children).empty());
    install_platform("alpha", "alpha.exe");
    install_platform("beta", "beta.exe", {{"lifetime_ms", "50"}});
    // spawn_platform starts clients directly, with no list row needed, and its value is the pid.
    auto alpha = spawn_platform(*state_.children, base_, "alpha.exe", "alpha", 0);
    auto beta = spawn_platform(*state_.children, base_, "beta.exe", "beta", 0);
    ASSERT_TRUE(alpha.ok());
    ASSERT_TRUE(beta.ok());
    ASSERT_TRUE(wait_until([&] { return child_ended(beta.value()); }));

    // Once beta has ended, the table drops it from the running ids and from platform_pid while
    // alpha stays.
    EXPECT_EQ(running_platform_ids(*state_.children), std::vector<std::string>{"alpha"});
    EXPECT_FALSE(platform_pid(*state_.children, "beta"));
    EXPECT_TRUE(is_platform_running(*state_.children, "alpha"));

    stop_platform_process(*state_.children, "alpha");
    EXPECT_TRUE(running_platform_ids(*state_.children).empty());
    std::lock_guard lock(state_.children->mutex);
    EXPECT_TRUE(state_.children->children.empty());
}

TEST_F(LaunchTest, ClientThatWillNotEndIsLeftAfterTheBoundedWait) {
    install_platform("alpha", "alpha.exe", {{"exit_file", (root_ / "stop").string()}});
    auto started = spawn_platform(*state_.children, base_, "alpha.exe", "alpha", 0);
    ASSERT_TRUE(started.ok());
    const uint32_t pid = started.value();
    wait_record(pid);
    // Signals swallowed: to the table the client simply does not end.
    SignalLog::forward = false;

    const auto before = std::chrono::steady_clock::now();
    // Waits up to 300ms for the client to end, then sends SIGKILL once.
    stop_platform_process(*state_.children, "alpha", 300ms);
    const auto took = std::chrono::steady_clock::now() - before;

    // Taking at least the 300ms wait but far less than 5s shows the call does not wait on for the
    // unkillable client.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(SignalLog::count(static_cast<int>(pid), SIGKILL), 1);
    EXPECT_FALSE(platform_pid(*state_.children, "alpha"));
    // The table is free again at once.
    std::unique_lock lock(state_.children->mutex, std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
    lock = {};
    // Left running, and reaped once it ends by itself.
    EXPECT_TRUE(process_alive(pid));
    // Writing the stop file lets the client end by itself, and process_reaped then shows it was
    // waited for.
    write_text(root_ / "stop", "");
    EXPECT_TRUE(wait_until([&] { return process_reaped(pid); })) << "left a zombie";
}

TEST_F(LaunchTest, StoppingAnUnknownIdStartsNothing) {
    SignalLog::forward = false;
    // With no entry for alpha, no signal is sent at all.
    stop_platform_process(*state_.children, "alpha");
    EXPECT_TRUE(SignalLog::take().empty());
}

}  // namespace
}  // namespace launcher::test
