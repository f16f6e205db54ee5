// The platform list command end to end: a manifest from a real local HTTP
// server, the registry and the child table of a real AppState, real
// processes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/executor.hpp"
#include "base/panic.hpp"
#include "catalog/installed.hpp"
#include "catalog/manifest_fetch.hpp"
#include "core/app_state.hpp"
#include "core/commands/commands.hpp"
#include "core/commands/get_platforms.hpp"
#include "http_test_server.hpp"
#include "launcher_folder.hpp"
#include "os/os.hpp"
#include "os/process.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::HttpTestServer;
using test::Reply;

constexpr const char* kManifestPath = "/web/platform/getManifest";

class GetPlatformsTest : public test::LauncherFolderTest {
protected:
    void SetUp() override {
        LauncherFolderTest::SetUp();
        state_.base_dir = base_;
        state_.children = std::make_shared<ChildProcessTable>();
        state_.registry = std::make_shared<RunningPlatformRegistry>();
        server_.start();
    }

    void TearDown() override {
        server_.stop();
        LauncherFolderTest::TearDown();
    }

    // The given addresses, and the cache and the launcher's own manifest in
    // this test's folders, where there are none to begin with.
    ManifestSources sources_for(std::vector<std::string> base_urls) const {
        ManifestSources sources;
        sources.base_urls = std::move(base_urls);
        sources.data_dir = [dir = user_dir_] { return std::optional<fs::path>(dir); };
        sources.launcher_dir = [dir = root_ / "program"] { return std::optional<fs::path>(dir); };
        return sources;
    }

    // A manifest served by the test server as the only address.
    ManifestSources serve_manifest(const std::string& body) {
        server_.route(kManifestPath, Reply::text(200, body));
        return sources_for({server_.url("")});
    }

    // The answer parsed, one object per key.
    static std::map<std::string, nlohmann::json> rows_of(const std::string& answer) {
        std::map<std::string, nlohmann::json> out;
        for (const auto& row : nlohmann::json::parse(answer)) out.emplace(row.at("key").get<std::string>(), row);
        return out;
    }

    void add_entry(const std::string& platform, int32_t pid, int64_t last_heartbeat) {
        std::lock_guard lock(state_.registry->mutex);
        state_.registry->entries[running_entry_key(platform, pid)] =
            RunningPlatformEntry{.platform = platform, .pid = pid, .last_heartbeat = last_heartbeat};
    }

    AppState state_;
    HttpTestServer server_;
};

const char* const kManifest = R"({"code":0,"data":{"version":"1","platforms":{
  "alpha":{"name":"Alpha","exe":"alpha.exe","version":"2.0.0","downloadUrls":["http://x/a.zip"],"sha256":"00"},
  "beta":{"name":"Beta","exe":"beta.exe","version":"1.0.0"},
  "gamma":{"name":"Gamma","exe":"gamma.exe"},
  "launcher":{"version":"9.9.9"},
  "bad/id":{"exe":"x.exe"}
}}})";

TEST_F(GetPlatformsTest, EveryAddressFailingGivesAnEmptyList) {
    // One address answers a body that is no manifest, the other refuses.
    server_.route(kManifestPath, Reply::text(500, "<html>oops</html>"));
    HttpTestServer closed;
    closed.start();
    const std::string refused = closed.url("");
    closed.stop();
    const ManifestSources sources = sources_for({server_.url(""), refused});
    {
        std::lock_guard lock(state_.platform_list_mutex);
        state_.platform_list.push_back(PlatformView{.key = "stale"});
    }

    const Result<std::string> answer = get_platforms(state_, sources);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.value(), "[]");
    std::lock_guard lock(state_.platform_list_mutex);
    EXPECT_TRUE(state_.platform_list.empty());
    EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(GetPlatformsTest, ManifestFromTheServerGivesRowsAndBecomesTheList) {
    const ManifestSources sources = serve_manifest(kManifest);
    make_file("platforms/alpha/alpha.exe");
    make_file("platforms/gamma/bin/gamma.exe");
    write_user_file("installed.json", write_installed_versions({{"alpha", "1.0.0"}, {"beta", "1.0.0"}}));

    const Result<std::string> answer = get_platforms(state_, sources);
    ASSERT_TRUE(answer.ok()) << answer.error();
    const auto rows = rows_of(answer.value());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.at("alpha").at("state"), "update_available");
    EXPECT_EQ(rows.at("alpha").at("installedVersion"), "1.0.0");
    EXPECT_EQ(rows.at("alpha").at("downloadUrl"), "http://x/a.zip");
    EXPECT_EQ(rows.at("beta").at("state"), "not_installed");
    EXPECT_EQ(rows.at("gamma").at("state"), "installed");
    for (const auto& [key, row] : rows) {
        EXPECT_EQ(row.at("pid"), 0) << key;
        EXPECT_EQ(row.at("downloadPercent"), 0) << key;
    }
    // The stored list is exactly what the page was answered.
    std::lock_guard lock(state_.platform_list_mutex);
    EXPECT_EQ(write_platform_views(state_.platform_list), answer.value());
}

TEST_F(GetPlatformsTest, OnlyLiveRegistryEntriesMakeAPlatformConnected) {
    const ManifestSources sources = serve_manifest(kManifest);
    // Ages are counted from the command's own clock, which may tick once
    // while it runs; an attempt that straddles a second proves nothing about
    // the 14-second entry and is made again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        {
            std::lock_guard lock(state_.registry->mutex);
            state_.registry->entries.clear();
        }
        const auto before = static_cast<int64_t>(unix_now_secs());
        add_entry("alpha", 4100, before - RUNNING_ENTRY_TIMEOUT_SECS);      // just gone
        add_entry("beta", 4200, before - (RUNNING_ENTRY_TIMEOUT_SECS - 1)); // still live
        add_entry("Alpha", 4300, before);                                   // another id
        add_entry("ghost", 4400, before);                                   // in no manifest

        const Result<std::string> answer = get_platforms(state_, sources);
        const auto after = static_cast<int64_t>(unix_now_secs());
        ASSERT_TRUE(answer.ok()) << answer.error();
        if (after != before) continue;

        const auto rows = rows_of(answer.value());
        EXPECT_EQ(rows.at("alpha").at("state"), "not_installed");
        EXPECT_EQ(rows.at("alpha").at("pid"), 0);
        EXPECT_EQ(rows.at("beta").at("state"), "connected");
        EXPECT_EQ(rows.at("beta").at("pid"), 4200);
        EXPECT_FALSE(rows.contains("ghost"));
        EXPECT_FALSE(rows.contains("Alpha"));
        // The stale entry is gone for every user of the registry.
        std::lock_guard lock(state_.registry->mutex);
        EXPECT_FALSE(state_.registry->entries.contains(running_entry_key("alpha", 4100)));
        EXPECT_EQ(state_.registry->entries.size(), 3u);
        return;
    }
    GTEST_SKIP() << "the clock ticked during every attempt";
}

TEST_F(GetPlatformsTest, StartedClientsAreConnectedAndReportedPidsWin) {
    const ManifestSources sources = serve_manifest(kManifest);
    // The launcher started alpha and gamma; only gamma reported in.
    std::vector<uint32_t> pids;
    for (const char* id : {"alpha", "gamma"}) {
        const fs::path exe = root_ / "bin" / id;
        fs::create_directories(exe.parent_path());
        fs::copy_file("/bin/sleep", exe);
        auto started = os::start_process(exe, {"600"});
        ASSERT_TRUE(started.ok()) << started.error();
        pids.push_back(started.value().pid());
        std::lock_guard lock(state_.children->mutex);
        state_.children->children[id] = ChildRecord{std::move(started.value())};
    }
    add_entry("gamma", 777, static_cast<int64_t>(unix_now_secs()));

    const Result<std::string> answer = get_platforms(state_, sources);
    for (uint32_t pid : pids) os::kill_process_tree(pid);
    ASSERT_TRUE(answer.ok()) << answer.error();
    const auto rows = rows_of(answer.value());
    EXPECT_EQ(rows.at("alpha").at("state"), "connected");
    EXPECT_EQ(rows.at("alpha").at("pid"), 0);
    EXPECT_EQ(rows.at("gamma").at("state"), "connected");
    EXPECT_EQ(rows.at("gamma").at("pid"), 777);
    EXPECT_EQ(rows.at("beta").at("state"), "not_installed");

    std::lock_guard lock(state_.children->mutex);
    for (auto& [id, record] : state_.children->children) EXPECT_TRUE(record.process.wait_for(std::chrono::seconds(10)));
}

TEST_F(GetPlatformsTest, TwoLiveEntriesOfOnePlatformLendOneOfTheirPids) {
    const ManifestSources sources = serve_manifest(kManifest);
    const auto now = static_cast<int64_t>(unix_now_secs());
    add_entry("alpha", 4100, now);
    add_entry("alpha", 4200, now);

    const Result<std::string> answer = get_platforms(state_, sources);
    ASSERT_TRUE(answer.ok()) << answer.error();
    const auto rows = rows_of(answer.value());
    EXPECT_EQ(rows.at("alpha").at("state"), "connected");
    const int pid = rows.at("alpha").at("pid");
    EXPECT_TRUE(pid == 4100 || pid == 4200) << pid;
}

TEST_F(GetPlatformsTest, AFailedManifestJobChangesNothing) {
    ManifestSources sources = serve_manifest(kManifest);
    // The job breaks after the server has answered, while it files the cache.
    sources.data_dir = []() -> std::optional<fs::path> { panic("manifest job broke"); };
    const auto now = static_cast<int64_t>(unix_now_secs());
    add_entry("alpha", 4100, now - 100);
    {
        std::lock_guard lock(state_.platform_list_mutex);
        state_.platform_list.push_back(PlatformView{.key = "kept"});
    }

    const Result<std::string> answer = get_platforms(state_, sources);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), failed_job_text("manifest job broke"));
    {
        std::lock_guard lock(state_.platform_list_mutex);
        ASSERT_EQ(state_.platform_list.size(), 1u);
        EXPECT_EQ(state_.platform_list[0].key, "kept");
    }
    // Nothing after the job ran: not even the registry was pruned.
    std::lock_guard lock(state_.registry->mutex);
    EXPECT_EQ(state_.registry->entries.size(), 1u);
}

// Every file and folder below `root` with its content, links as their targets.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(entry.path(), root).string();
        if (entry.is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
        } else {
            out[rel] = "/";
        }
    }
    return out;
}

// Names beginning with "." in "platforms" are the launcher's own staging and
// roll-back folders. A manifest id of that form names no platform: it gives
// no row, and the page's commands for it change nothing on disk, also when
// such a row is in the list however it got there.
TEST_F(GetPlatformsTest, IdsInTheLaunchersOwnNameSpaceNameNoPlatform) {
    const ManifestSources sources = serve_manifest(R"({"platforms":{
      ".tmp-k":{"exe":"k.exe","version":"1","downloadUrls":["URL"],"sha256":"00","signature":"AA=="},
      ".bak-zs":{"exe":"zs.exe","version":"1","downloadUrls":["URL"],"sha256":"00","signature":"AA=="},
      "...":{"exe":"d.exe"},
      "zs":{"exe":"zs.exe"}
    }})");
    make_file("platforms/zs/zs.exe");
    make_file("platforms/.bak-zs/zs.exe", 2);        // the roll-back copy of "zs"
    make_file("platforms/.bak-.tmp-k/k.exe", 3);     // as an older build left it
    make_file("platforms/.bak-.bak-zs/zs.exe", 4);
    const auto before = snapshot(base_);

    const Result<std::string> answer = get_platforms(state_, sources);
    ASSERT_TRUE(answer.ok()) << answer.error();
    const auto rows = rows_of(answer.value());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.at("zs").at("state"), "installed");

    const auto refused = [&](const char* id) {
        SCOPED_TRACE(id);
        const Result<std::string> download = download_platform(id, state_, Emitter{});
        ASSERT_FALSE(download.ok());
        EXPECT_EQ(download.error(), "平台不存在");
        const Result<std::string> launch = launch_platform(id, state_, std::chrono::milliseconds(0));
        ASSERT_FALSE(launch.ok());
        EXPECT_EQ(launch.error(), "平台不存在");
        EXPECT_EQ(stop_platform(id, state_, std::chrono::milliseconds(0)), R"({"ok":true})");
    };
    for (const char* id : {".tmp-k", ".bak-zs", "..."}) refused(id);

    {
        std::lock_guard lock(state_.platform_list_mutex);
        for (const char* id : {".tmp-k", ".bak-zs"}) {
            state_.platform_list.push_back(PlatformView{.key = id, .exe_name = std::string(id).substr(5) + ".exe",
                                                        .remote_version = "1", .download_url = server_.url("/p.zip"),
                                                        .download_urls = {server_.url("/p.zip")}, .sha256 = "00"});
        }
    }
    for (const char* id : {".tmp-k", ".bak-zs"}) refused(id);

    EXPECT_EQ(snapshot(base_), before);
    for (const auto& request : server_.requests()) EXPECT_EQ(request.target, kManifestPath);
    std::lock_guard lock(state_.children->mutex);
    EXPECT_TRUE(state_.children->children.empty());
}

}  // namespace
}  // namespace launcher
