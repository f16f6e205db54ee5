/*
 * Tests download_platform, the command that finds a platform row by key, downloads and checks its
 * package, and installs it under the launcher's base folder. Each test points APPDATA at a
 * temporary folder so the log lands there, serves packages from a local HTTP server, and collects
 * window events under a mutex because installs may run on other threads. A gate lets a server
 * handler hold a reply until the test opens it, which is how concurrent installs of one or two
 * platforms are arranged. The checks cover refusals before any work, the folders left after
 * success or failure, stopping a running client, and the per-platform lock.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "catalog/installed.hpp"
#include "core/commands/commands.hpp"
#include "core/log_file.hpp"
#include "desktop.hpp"
#include "env_guard.hpp"
#include "http_test_server.hpp"
#include "install/install_worker.hpp"
#include "launcher_folder.hpp"
#include "test_util.hpp"


namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::make_zip;
using test::read_file;
using test::Reply;
using test::tree_of;
using test::write_file;
using Tree = std::vector<std::pair<std::string, std::string>>;

// Expected refusal text when the matching row has an empty sha256; it is compared byte for byte.
const char kRefusedNoDigest[] = "平台包缺少 sha256 校验值，已拒绝下载（安全风险）";

class DownloadPlatformTest : public ::testing::Test {
protected:
    // APPDATA is set before init_log so the log opens in this test's folder, which log_text reads.
    // The row's digest and signature are built from the served body, so it passes the package
    // checks.
    void SetUp() override {
        appdata_ = std::make_unique<test::EnvGuard>();
        appdata_->set("APPDATA", (dir / "appdata").string());
        init_log();
        state.base_dir = dir / "launcher";
        server.start();
        const std::string body = make_zip({{exe_name, "MZ new"}});
        Reply reply = Reply::text(200, body);
        // With ranges honoured, a resumed request gets a 206 for the rest of the body.
        reply.honour_range = true;
        server.route("/alpha.zip", reply);
        server.route("/broken.zip", Reply::text(200, "not an archive"));
        row = make_row("/alpha.zip", body);
    }
    void TearDown() override {
        gate.open();  // a held reply must not keep the server from stopping
        server.stop();
        appdata_.reset();
        init_log();  // away from this test's folder
    }

    // Builds a row whose download addresses point at target on this server and whose sha256 and
    // signature are made from body, so the row is valid only when the server serves that exact
    // body.
    PlatformView make_row(const std::string& target, const std::string& body) {
        PlatformView r;
        r.key = "alpha";
        r.name = "Alpha";
        r.exe_name = exe_name;
        r.remote_version = "3.1.0";
        r.download_url = server.url(target);
        r.download_urls = {r.download_url};
        r.sha256 = test::sha256_hex(body);
        r.signature = test::package_signature(body);
        r.state = "not_installed";
        return r;
    }

    // The emitter may be called from an installing thread, so pushes are locked; each event is
    // stored as its name, a blank and the payload.
    Emitter window() {
        return [this](const std::string& event, const std::string& payload) {
            std::lock_guard lock(events_mutex);
            events.push_back(event + " " + payload);
        };
    }

    // Reads the launcher log from the APPDATA folder that SetUp redirected.
    std::string log_text() { return read_file(dir / "appdata" / "tarnvale-launcher" / "launcher.log"); }

    test::TempDir dir;
    test::ScopedProxyEnv no_proxy;
    AppState state;
    test::HttpTestServer server;
    test::Gate gate;
    // Unique, so that ending it by image name touches no other test's process.
    std::string exe_name = "dltest-" + std::to_string(::getpid()) + ".exe";
    PlatformView row;
    std::mutex events_mutex;
    std::vector<std::string> events;

private:
    // Held by pointer so TearDown can restore APPDATA at a chosen point: after the server has
    // stopped and before the log is reopened.
    std::unique_ptr<test::EnvGuard> appdata_;
};

TEST_F(DownloadPlatformTest, RefusesBeforeAnyWork) {
    PlatformView other = row;
    other.key = "Alpha";
    PlatformView padded = row;
    padded.key = "alpha ";
    PlatformView no_digest = row;
    no_digest.sha256.clear();
    struct Case {
        const char* name;
        std::vector<PlatformView> list;
        std::string text;
    };
    // Keys match exactly, so a different case or a trailing blank is no match. The first row with
    // the key decides even when a later one would be valid, and each refusal comes before any
    // request, event, folder or log line.
    const Case cases[] = {
        {"no list yet", {}, "平台不存在"},
        {"only near names", {other, padded}, "平台不存在"},
        {"empty sha256", {no_digest}, kRefusedNoDigest},
        {"first matching row decides", {other, no_digest, row}, kRefusedNoDigest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // events is shared by all cases and stays empty only because no case emits anything.
        state.platform_list = c.list;
        auto answer = download_platform("alpha", state, window());
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), c.text);
        EXPECT_EQ(server.request_count(), 0u);
        EXPECT_TRUE(events.empty());
        EXPECT_FALSE(fs::exists(state.base_dir));
        EXPECT_EQ(log_text(), "");
    }
}

TEST_F(DownloadPlatformTest, BlankDigestIsLeftToTheDigestCheck) {
    // A blank digest is not empty, so it passes the early refusal. The package is then fetched
    // once and fails the digest comparison, which does not trim.
    row.sha256 = "   ";
    state.platform_list = {row};
    auto answer = download_platform("alpha", state, window());
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), DIGEST_MISMATCH_TEXT);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(DownloadPlatformTest, InstallsAndAnswersOk) {
    state.platform_list = {row};
    auto answer = download_platform("alpha", state, window());
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.value(), R"({"ok":true})");

    // After success only the new files remain: the staging folder .tmp-alpha and the package under
    // temp are gone, the installed version is recorded, the last event reports completion at 100
    // percent, and the platform list is unchanged.
    const fs::path platforms = state.base_dir / "platforms";
    EXPECT_EQ(tree_of(platforms / "alpha"), (Tree{{exe_name, "MZ new"}}));
    EXPECT_FALSE(fs::exists(platforms / ".tmp-alpha"));
    EXPECT_FALSE(fs::exists(state.base_dir / "temp" / "alpha.zip"));
    EXPECT_EQ(load_installed_versions(state.base_dir).at("alpha"), "3.1.0");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), R"(download-progress {"key":"alpha","percent":100,"status":"completed"})");
    EXPECT_EQ(state.platform_list, std::vector<PlatformView>{row});
}

TEST_F(DownloadPlatformTest, PassesTheWorkersTextOnAndKeepsTheList) {
    // The body is not a zip, yet its digest and signature match the row, so the failure comes from
    // extraction and its text is passed on unchanged.
    row = make_row("/broken.zip", "not an archive");
    state.platform_list = {row};
    auto answer = download_platform("alpha", state, window());
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().rfind("解压失败: ", 0), 0u) << answer.error();
    // The package lies under "temp" as "<id>.zip" (kept after a failed extraction).
    EXPECT_EQ(read_file(state.base_dir / "temp" / "alpha.zip"), "not an archive");
    EXPECT_EQ(state.platform_list, std::vector<PlatformView>{row});
}

TEST_F(DownloadPlatformTest, EndsARunningClientFirst) {
    // Runs a program with the platform's exe name inside the platform's folder, and a second copy
    // with the same name elsewhere; only the first may be stopped.
    test::RunningCopy client(state.base_dir / "platforms" / "alpha" / exe_name);
    ASSERT_GT(client.pid(), 0);
    // The same program name, started from outside the platform's folder.
    test::RunningCopy stranger(dir / "elsewhere" / exe_name);
    ASSERT_GT(stranger.pid(), 0);

    state.platform_list = {row};
    const auto start = std::chrono::steady_clock::now();
    auto answer = download_platform("alpha", state, window());
    const auto elapsed = std::chrono::steady_clock::now() - start;

    // The client is polled for up to two seconds because its end may be observed only after
    // download_platform returns.
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(client.pid()); }, std::chrono::seconds(2)));
    EXPECT_TRUE(test::process_alive(stranger.pid()));

    ASSERT_TRUE(answer.ok()) << answer.error();
    // With a running client the install takes at least 1.5 seconds and logs a warning before
    // stopping it. The running program's bytes are then kept in .bak-alpha as the old install.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1500));
    EXPECT_NE(log_text().find("[warn] 平台 alpha 正在运行，更新前先停止\r\n"), std::string::npos) << log_text();
    EXPECT_EQ(read_file(state.base_dir / "platforms" / ".bak-alpha" / exe_name), read_file("/bin/sleep"));
}

TEST_F(DownloadPlatformTest, InstalledButIdleClientIsLeftAlone) {
    // A client that is installed but not running triggers no stop warning; its old file still goes
    // to .bak-alpha.
    write_file(state.base_dir / "platforms" / "alpha" / exe_name, "MZ old");
    state.platform_list = {row};
    ASSERT_TRUE(download_platform("alpha", state, window()).ok());
    EXPECT_EQ(log_text().find("正在运行"), std::string::npos);
    EXPECT_EQ(read_file(state.base_dir / "platforms" / ".bak-alpha" / exe_name), "MZ old");
}

// A vendor that is slow to send the first package: the first install of
// alpha is held in its download while a second one is asked for.
TEST_F(DownloadPlatformTest, OneInstallPerPlatformAtATime) {
    const fs::path platforms = state.base_dir / "platforms";
    write_file(platforms / "alpha" / exe_name, "MZ old");
    const std::string body = make_zip({{exe_name, "MZ new"}});
    std::atomic<int> asked{0};
    // The first request for the slow package waits at the gate for up to 30 seconds, later ones
    // answer at once, and any other target gets a 404.
    server.set_handler([&](const test::RecordedRequest& request) {
        if (request.target != "/slow/alpha.zip") return Reply::text(404, "");
        if (asked++ == 0) gate.wait(30s);
        return Reply::text(200, body);
    });
    row = make_row("/slow/alpha.zip", body);
    state.platform_list = {row};

    auto first = std::async(std::launch::async, [&] { return download_platform("alpha", state, window()); });
    // Opens the gate when the test leaves, even through a failed ASSERT. The first install's
    // request then finishes, so destroying the future, which waits for its thread, does not hang.
    const test::Gate::OpenOnExit let_go{gate};
    // Waits until the first install has sent its request and is therefore inside its download.
    ASSERT_TRUE(test::eventually([&] { return server.request_count() == 1; }, 30s));

    std::vector<std::string> second_events;
    // The second call must return at once with the busy text, without sending a request, emitting
    // an event or touching the platform's folders.
    auto second = download_platform("alpha", state, [&](const std::string& event, const std::string&) {
        second_events.push_back(event);
    });
    ASSERT_FALSE(second.ok()) << "a second install of alpha ran beside the first";
    EXPECT_EQ(second.error(), DOWNLOAD_BUSY_TEXT);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(second_events.empty());
    EXPECT_EQ(tree_of(platforms / "alpha"), (Tree{{exe_name, "MZ old"}}));
    EXPECT_FALSE(fs::exists(platforms / ".bak-alpha"));
    EXPECT_FALSE(fs::exists(platforms / ".tmp-alpha"));

    // Releasing the held reply lets the first install finish.
    gate.open();
    auto installed = first.get();
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(tree_of(platforms / "alpha"), (Tree{{exe_name, "MZ new"}}));
    // The roll-back still has the version from before both calls.
    EXPECT_EQ(tree_of(platforms / ".bak-alpha"), (Tree{{exe_name, "MZ old"}}));

    // However a run ends, the platform is free again afterwards.
    EXPECT_TRUE(download_platform("alpha", state, window()).ok());
    // Both later runs fail with the extraction text rather than the busy text, so a failed run
    // releases the platform too.
    state.platform_list = {make_row("/broken.zip", "not an archive")};
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto failed = download_platform("alpha", state, window());
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().rfind("解压失败: ", 0), 0u) << failed.error();
    }
}

TEST_F(DownloadPlatformTest, DifferentPlatformsInstallSideBySide) {
    const std::map<std::string, std::string> bodies{{"/both/alpha.zip", make_zip({{exe_name, "MZ alpha"}})},
                                                    {"/both/beta.zip", make_zip({{exe_name, "MZ beta"}})}};
    // No package goes out before both have been asked for: installs that
    // waited for each other would never get theirs.
    std::atomic<int> arrived{0};
    server.set_handler([&](const test::RecordedRequest& request) {
        auto body = bodies.find(request.target);
        if (body == bodies.end()) return Reply::text(404, "");
        // The second request to arrive opens the gate for both. A handler left waiting 30 seconds
        // answers 503, which fails its install.
        if (++arrived == 2) gate.open();
        if (!gate.wait(30s)) return Reply::text(503, "");
        return Reply::text(200, body->second);
    });
    PlatformView alpha = make_row("/both/alpha.zip", bodies.at("/both/alpha.zip"));
    PlatformView beta = make_row("/both/beta.zip", bodies.at("/both/beta.zip"));
    // Both rows share the exe name but differ in key, so they install into separate folders.
    beta.key = "beta";
    state.platform_list = {alpha, beta};

    auto installing_alpha = std::async(std::launch::async, [&] { return download_platform("alpha", state, window()); });
    auto installing_beta = std::async(std::launch::async, [&] { return download_platform("beta", state, window()); });
    // get waits for each install in turn; both must succeed.
    for (auto* installing : {&installing_alpha, &installing_beta}) {
        auto answer = installing->get();
        EXPECT_TRUE(answer.ok()) << answer.error();
    }
    const fs::path platforms = state.base_dir / "platforms";
    EXPECT_EQ(tree_of(platforms / "alpha"), (Tree{{exe_name, "MZ alpha"}}));
    EXPECT_EQ(tree_of(platforms / "beta"), (Tree{{exe_name, "MZ beta"}}));
}

}  // namespace
}  // namespace launcher
