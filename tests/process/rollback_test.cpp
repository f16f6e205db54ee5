// The post-launch watch: keeping a fresh install or rolling it back.
#include "catalog/installed.hpp"
#include "http_test_server.hpp"
#include "package_signing.hpp"
#include "platform_fixture.hpp"
#include "zip_writer.hpp"
#include "process/child_table.hpp"
#include "process/launch.hpp"

namespace launcher::test {
namespace {

const fs::path SIGNING_KEY = LAUNCHER_TEST_SIGNING_KEY;

// A watch thread that acts only when the test is done; the cases that need the
// client ended first run the watch's body themselves once it has ended, since
// how soon a client starts and ends on a busy machine is anybody's guess.
constexpr auto QUIET_WATCH = std::chrono::milliseconds(60000);
// For watch threads that may act: the client of those cases runs for 20 s.
constexpr auto SHORT_WATCH = std::chrono::milliseconds(500);
// Long enough after SHORT_WATCH for a watch that would act to have acted.
constexpr auto AFTER_WATCH = std::chrono::milliseconds(2000);

const std::string KEPT_LINE = "] [info] 平台 alpha 启动确认，已清理回滚备份\r\n";
const std::string ROLLED_BACK_LINE = "] [warn] 平台 alpha 启动失败，已自动回滚到上一版本\r\n";

class RollbackTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        use_private_log();
        add_row("alpha", "alpha.exe");
        ASSERT_TRUE(record_installed_version(base_, "alpha", "2.0").ok());
    }

    // The new version in place (the stand-in client), the old one aside.
    void install_update(std::map<std::string, std::string> config) {
        install_platform("alpha", "alpha.exe", std::move(config));
        write_text(install_dir("alpha") / "version.txt", "2.0");
        write_text(backup_dir("alpha") / "version.txt", "1.0");
        write_text(backup_dir("alpha") / "sub" / "data.bin", "old data");
    }

    uint32_t launch(std::chrono::milliseconds delay = SHORT_WATCH) {
        auto answer = launch_platform("alpha", state_, delay);
        EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
        auto pid = platform_pid(*state_.children, "alpha");
        return pid ? *pid : 0;
    }

    // The watch of a launch that happened just now.
    void watch_now() {
        watch_now({state_.platform_installs, state_.platform_installs->started_jobs("alpha")});
    }
    void watch_now(InstallsAtLaunch at_launch) {
        watch_launch_and_roll_back(base_, "alpha", state_.children, std::move(at_launch), std::chrono::milliseconds(0));
    }
};

TEST_F(RollbackTest, LiveClientKeepsTheNewVersionAndLosesTheBackup) {
    install_update({});
    uint32_t pid = launch();
    wait_record(pid);

    ASSERT_TRUE(wait_until([&] { return !fs::exists(backup_dir("alpha")); }));
    EXPECT_EQ(read_text(install_dir("alpha") / "version.txt"), "2.0");
    ASSERT_TRUE(wait_until([&] { return log_text().find(KEPT_LINE) != std::string::npos; }));
    EXPECT_EQ(log_text().find(ROLLED_BACK_LINE), std::string::npos);
    EXPECT_TRUE(process_alive(pid));
}

TEST_F(RollbackTest, ClientThatEndsEarlyIsRolledBackAndTheRecordKeepsTheNewVersion) {
    install_update({{"lifetime_ms", "50"}});
    uint32_t pid = launch(QUIET_WATCH);
    wait_record(pid);
    ASSERT_TRUE(wait_until([&] { return child_ended(pid); }));

    watch_now();

    EXPECT_FALSE(fs::exists(backup_dir("alpha")));
    EXPECT_EQ(read_text(install_dir("alpha") / "version.txt"), "1.0");
    EXPECT_EQ(read_text(install_dir("alpha") / "sub" / "data.bin"), "old data");
    EXPECT_FALSE(fs::exists(install_dir("alpha") / "alpha.exe"));
    EXPECT_NE(log_text().find(ROLLED_BACK_LINE), std::string::npos);
    EXPECT_EQ(log_text().find(KEPT_LINE), std::string::npos);
    EXPECT_EQ(load_installed_versions(base_).at("alpha"), "2.0");
}

TEST_F(RollbackTest, CasesWhereTheWatchDoesNothing) {
    // What the platform's installs did around the launch.
    enum class Installs { none, running_at_launch, started_since, running_now };
    struct Case {
        std::string name;
        bool with_backup;
        bool client_lives;
        bool remove_install_folder;
        Installs installs = Installs::none;
    };
    const Case cases[] = {
        {"install folder removed meanwhile", true, false, true},
        {"first install, client running", false, true, false},
        {"first install, client ended", false, false, false},
        // The back-up is then no longer the one the launch found, or it is
        // the running install's: the user's update stays.
        {"install running at the launch, client ended", true, false, false, Installs::running_at_launch},
        {"install since the launch, client ended", true, false, false, Installs::started_since},
        {"install since the launch, client running", true, true, false, Installs::started_since},
        {"install running at the wake, client ended", true, false, false, Installs::running_now},
        {"install running at the wake, client running", true, true, false, Installs::running_now},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(install_dir("alpha"), ec);
        fs::remove_all(backup_dir("alpha"), ec);
        if (c.with_backup) {
            install_update({{"lifetime_ms", c.client_lives ? "20000" : "50"}});
        } else {
            install_platform("alpha", "alpha.exe", {{"lifetime_ms", c.client_lives ? "20000" : "50"}});
        }
        const std::string log_before = log_text();

        std::optional<RunningJobs::Claim> install;
        if (c.installs == Installs::running_at_launch) install.emplace(*state_.platform_installs->try_claim("alpha"));
        const InstallsAtLaunch at_launch{state_.platform_installs, state_.platform_installs->started_jobs("alpha")};
        install.reset();
        uint32_t pid = launch(QUIET_WATCH);
        wait_record(pid);
        if (!c.client_lives) {
            ASSERT_TRUE(wait_until([&] { return child_ended(pid); }));
        }
        if (c.remove_install_folder) fs::remove_all(install_dir("alpha"));
        if (c.installs == Installs::started_since) {
            (void)state_.platform_installs->try_claim("alpha");  // an install that started and ended
        }
        if (c.installs == Installs::running_now) install.emplace(*state_.platform_installs->try_claim("alpha"));

        watch_now(at_launch);
        install.reset();

        EXPECT_EQ(fs::exists(backup_dir("alpha")), c.with_backup);
        if (c.with_backup) {
            EXPECT_EQ(read_text(backup_dir("alpha") / "version.txt"), "1.0");
        }
        EXPECT_EQ(fs::exists(install_dir("alpha")), !c.remove_install_folder);
        EXPECT_EQ(log_text(), log_before);
        stop_platform_process(*state_.children, "alpha");
    }
}

TEST_F(RollbackTest, ClientThatHandsOverToAnotherProcessCountsAsEnded) {
    // The started process ends while its own child goes on running the platform.
    auto helper = install_client(root_ / "helper" / "helper.bin");
    install_update({{"lifetime_ms", "50"}, {"child", helper.string()}, {"child_lifetime_ms", "20000"}});
    uint32_t pid = launch(QUIET_WATCH);
    auto record = wait_record(pid);
    ASSERT_TRUE(wait_until([&] { return child_ended(pid); }));

    watch_now();

    EXPECT_FALSE(fs::exists(backup_dir("alpha")));
    EXPECT_EQ(read_text(install_dir("alpha") / "version.txt"), "1.0");
    EXPECT_TRUE(process_alive(static_cast<uint32_t>(std::stoul(record["child"]))));
}

TEST_F(RollbackTest, FailedLaunchStartsNoWatch) {
    // An install folder without a program: a watch would roll it back.
    write_text(install_dir("alpha") / "version.txt", "2.0");
    write_text(backup_dir("alpha") / "version.txt", "1.0");
    auto answer = launch_platform("alpha", state_, SHORT_WATCH);
    ASSERT_FALSE(answer.ok());

    std::this_thread::sleep_for(AFTER_WATCH);
    EXPECT_EQ(read_text(install_dir("alpha") / "version.txt"), "2.0");
    EXPECT_TRUE(fs::exists(backup_dir("alpha")));
}

TEST_F(RollbackTest, WatchWaitsTheFullFifteenSeconds) {
    install_update({});
    const auto before = std::chrono::steady_clock::now();
    uint32_t pid = launch(LAUNCH_WATCH_DELAY);
    const auto launched = std::chrono::steady_clock::now();
    wait_record(pid);

    // The watch started before launch returned; two seconds of slack for a busy machine.
    std::this_thread::sleep_until(launched + LAUNCH_WATCH_DELAY - 2s);
    EXPECT_TRUE(fs::exists(backup_dir("alpha"))) << "acted early";
    ASSERT_TRUE(wait_until([&] { return !fs::exists(backup_dir("alpha")); }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - before, LAUNCH_WATCH_DELAY);
    EXPECT_TRUE(wait_until([&] { return log_text().find(KEPT_LINE) != std::string::npos; }));
}

// The same watch behind the launcher's own commands, with the platform
// installed and updated by download_platform from a vendor on 127.0.0.1.
class RollbackAfterCommandsTest : public PlatformTest {
protected:
    // Long enough for a stop and an update of a small package to end first.
    static constexpr auto WATCH = std::chrono::milliseconds(6000);

    void SetUp() override {
        PlatformTest::SetUp();
        use_private_log();
        server_.start();
    }
    void TearDown() override {
        server_.stop();
        PlatformTest::TearDown();
    }

    // Installs `version` of "alpha" through download_platform: a package of
    // the stand-in client with its settings and a version file.
    void install(const std::string& version, std::map<std::string, std::string> config) {
        config["record_dir"] = records_.string();
        std::string settings;
        for (const auto& [key, value] : config) settings += key + "=" + value + "\n";
        std::vector<ziptest::Entry> files(3);
        files[0].name = "alpha.exe";
        files[0].data = read_text(TEST_CLIENT);
        files[1].name = "alpha.exe.cfg";
        files[1].data = settings;
        files[2].name = "version.txt";
        files[2].data = version;
        const std::string package = ziptest::build_zip(files);
        const std::string target = "/alpha-" + version + ".zip";
        server_.route(target, Reply::text(200, package));

        PlatformView row;
        row.key = "alpha";
        row.exe_name = "alpha.exe";
        row.remote_version = version;
        row.download_url = server_.url(target);
        row.download_urls = {row.download_url};
        row.sha256 = sha256_hex(package);
        row.signature = package_signature_with(package, SIGNING_KEY);
        {
            std::lock_guard lock(state_.platform_list_mutex);
            state_.platform_list = {row};
        }
        auto answer = download_platform("alpha", state_, [](const std::string&, const std::string&) {});
        ASSERT_TRUE(answer.ok()) << answer.error();
    }

    uint32_t launch() {
        auto answer = launch_platform("alpha", state_, WATCH);
        EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
        auto pid = platform_pid(*state_.children, "alpha");
        return pid ? *pid : 0;
    }

    ScopedProxyEnv no_proxy_;
    HttpTestServer server_;
};

TEST_F(RollbackAfterCommandsTest, AnUpdateBetweenALaunchAndItsWatchStays) {
    ASSERT_NO_FATAL_FAILURE(install("1.0.0", {}));
    const auto launched = std::chrono::steady_clock::now();
    wait_record(launch());
    EXPECT_EQ(stop_platform("alpha", state_), R"({"ok":true})");
    ASSERT_NO_FATAL_FAILURE(install("2.0.0", {}));
    ASSERT_EQ(read_text(backup_dir("alpha") / "version.txt"), "1.0.0");

    std::this_thread::sleep_until(launched + WATCH + AFTER_WATCH);

    EXPECT_EQ(read_text(install_dir("alpha") / "version.txt"), "2.0.0");
    EXPECT_TRUE(fs::exists(install_dir("alpha") / "alpha.exe"));
    EXPECT_EQ(load_installed_versions(base_).at("alpha"), "2.0.0");
    // The update's own back-up is left for a launch of the new version to decide on.
    EXPECT_EQ(read_text(backup_dir("alpha") / "version.txt"), "1.0.0");
    EXPECT_EQ(log_text().find("平台 alpha 启动"), std::string::npos);
}

TEST_F(RollbackAfterCommandsTest, AnUpdateWhoseClientEndsAtOnceIsStillRolledBack) {
    ASSERT_NO_FATAL_FAILURE(install("1.0.0", {}));
    ASSERT_NO_FATAL_FAILURE(install("2.0.0", {{"lifetime_ms", "50"}}));
    wait_record(launch());

    ASSERT_TRUE(wait_until([&] { return log_text().find(ROLLED_BACK_LINE) != std::string::npos; },
                           WATCH + std::chrono::seconds(20)));
    EXPECT_EQ(read_text(install_dir("alpha") / "version.txt"), "1.0.0");
    EXPECT_FALSE(fs::exists(backup_dir("alpha")));
    EXPECT_EQ(load_installed_versions(base_).at("alpha"), "2.0.0");
}

}  // namespace
}  // namespace launcher::test
