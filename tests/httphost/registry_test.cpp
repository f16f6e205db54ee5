// Token making, entry expiry and the purge thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/log.hpp"
#include "core/log_file.hpp"
#include "env_guard.hpp"
#include "httphost/httphost.hpp"
#include "loopback_client.hpp"

namespace launcher {
namespace {

// Each host gets its own 32-character lowercase hex token, its own registry, and no port until
// started.
TEST(NewHttpHost, FreshTokenEmptyRegistryNoPort) {
    const HttpHost a = new_http_host();
    const HttpHost b = new_http_host();
    for (const HttpHost* host : {&a, &b}) {
        ASSERT_EQ(host->token.size(), 32u);
        EXPECT_EQ(host->token.find_first_not_of("0123456789abcdef"), std::string::npos)
            << host->token;
        ASSERT_NE(host->registry, nullptr);
        EXPECT_TRUE(host->registry->entries.empty());
        EXPECT_EQ(host->port, 0);
        EXPECT_EQ(get_http_port(*host), 0);
    }
    EXPECT_NE(a.token, b.token);
    // Both halves differ on their own, so neither half of the token is shared between hosts.
    EXPECT_NE(a.token.substr(0, 16), b.token.substr(0, 16));
    EXPECT_NE(a.token.substr(16), b.token.substr(16));
    EXPECT_NE(a.registry, b.registry);
}

// An entry stays while now minus last_heartbeat is under 15: 14 s old stays, 15 s is dropped, and
// any heartbeat in the future stays.
TEST(RetainLiveRunningEntries, AgeRule) {
    const int64_t now = 1'700'000'000;
    struct Case {
        const char* key;
        int64_t last_heartbeat;
        bool stays;
    };
    const Case cases[] = {
        {"fresh", now, true},
        {"14s", now - 14, true},
        {"15s", now - 15, false},
        {"16s", now - 16, false},
        {"future", now + 1000, true},
        {"epoch", 0, false},
        {"far future", INT64_MAX, true},
    };
    std::unordered_map<std::string, RunningPlatformEntry> entries;
    // The fields are platform, pid, last_heartbeat and port, with port left empty.
    for (const Case& c : cases) entries[c.key] = RunningPlatformEntry{"p", 1, c.last_heartbeat, {}};
    retain_live_running_entries(entries, now);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(entries.count(c.key), c.stays ? 1u : 0u);
    }
}

TEST(RunningPlatformEntryJson, CompactWithNullPort) {
    // Keys come in a fixed order with no spaces, and an empty port is written as null.
    EXPECT_EQ(write_running_platform_entry({"shop", -1, 1700000000, std::nullopt}),
              R"({"platform":"shop","pid":-1,"last_heartbeat":1700000000,"port":null})");
    EXPECT_EQ(write_running_platform_entry({"", 0, 0, 48000}),
              R"({"platform":"","pid":0,"last_heartbeat":0,"port":48000})");
    // The key is platform, a colon, then pid, with a negative pid kept as written.
    EXPECT_EQ(running_entry_key("shop", -1), "shop:-1");
    EXPECT_EQ(running_entry_key("", 0), ":0");
}

TEST(UnixNowSecs, FollowsTheSystemClock) {
    const auto expected = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    const auto now = static_cast<int64_t>(unix_now_secs());
    // One second of slack covers a second boundary passing between the two readings.
    EXPECT_LE(std::abs(now - expected), 1);
}

// The manual clock does not move, so each entry's age stays exactly as set: 14 s, 15 s and minus
// 60 s.
TEST(PurgeThread, DropsEntriesFifteenSecondsOldOnItsPass) {
    test::TempDir folder;
    test::ManualClock clock;
    HttpHost host = new_http_host();
    const auto now = static_cast<int64_t>(clock.get());
    {
        std::lock_guard lock(host.registry->mutex);
        host.registry->entries["young:1"] = {"young", 1, now - 14, {}};
        host.registry->entries["old:2"] = {"old", 2, now - 15, {}};
        host.registry->entries["future:3"] = {"future", 3, now + 60, {}};
    }
    HttpServiceOptions options;
    options.ports = {};
    options.port_file_dir = folder.path();
    options.clock = clock.function();
    options.purge_interval = std::chrono::milliseconds(20);
    ASSERT_NE(start_http_host(host, options), 0);

    // Polls for the 15 s entry to vanish; the 10 s deadline only guards against a pass that never
    // runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard lock(host.registry->mutex);
            if (!host.registry->entries.contains("old:2")) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no purge pass ran";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // After more passes, the young and future entries are still there, so repeated passes drop
    // nothing else.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // a few more passes
    std::lock_guard lock(host.registry->mutex);
    EXPECT_TRUE(host.registry->entries.contains("young:1"));
    EXPECT_TRUE(host.registry->entries.contains("future:3"));
    EXPECT_EQ(host.registry->entries.size(), 2u);
}

// The purge thread waits a whole interval before its first pass, so a client
// that registered just before the launcher started is not dropped at once.
// Every pass reads the clock first; no request is made here, so the first
// reading is the first pass.
TEST(PurgeThread, RemovesNothingBeforeItsFirstInterval) {
    // The default interval is PURGE_INTERVAL_SECS, which is 10 s.
    EXPECT_EQ(HttpServiceOptions{}.purge_interval, std::chrono::seconds(PURGE_INTERVAL_SECS));
    EXPECT_EQ(PURGE_INTERVAL_SECS, 10);

    test::TempDir folder;
    HttpHost host = new_http_host();
    const int64_t now = 1'700'000'000;
    {
        std::lock_guard lock(host.registry->mutex);
        // An entry an hour old, which any pass would drop.
        host.registry->entries["stale:1"] = {"stale", 1, now - 3600, {}};
    }
    // Shared through a shared_ptr because the clock lambda is copied into options and called from
    // the purge thread.
    struct FirstPass {
        std::mutex mutex;
        std::condition_variable came;
        std::optional<std::chrono::steady_clock::time_point> at;
        bool entry_was_there = false;
    };
    auto first = std::make_shared<FirstPass>();
    auto registry = host.registry;
    HttpServiceOptions options;
    options.ports = {};
    options.port_file_dir = folder.path();
    options.purge_interval = std::chrono::milliseconds(300);
    // The first call records when it happened and whether the stale entry was still there, before
    // that pass can drop it.
    options.clock = [first, registry, now]() -> uint64_t {
        std::lock_guard lock(first->mutex);
        if (!first->at) {
            first->at = std::chrono::steady_clock::now();
            std::lock_guard registry_lock(registry->mutex);
            first->entry_was_there = registry->entries.contains("stale:1");
            first->came.notify_all();
        }
        return static_cast<uint64_t>(now);
    };
    // Taken before the start, so the measured delay can only come out shorter than the real one.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_NE(start_http_host(host, options), 0);
    {
        std::lock_guard lock(host.registry->mutex);
        // Right after start the stale entry is still present.
        EXPECT_TRUE(host.registry->entries.contains("stale:1"));
    }

    std::unique_lock lock(first->mutex);
    ASSERT_TRUE(first->came.wait_for(lock, std::chrono::seconds(20), [&] { return first->at.has_value(); }))
        << "no purge pass ran";
    EXPECT_TRUE(first->entry_was_there);
    // A lower bound only: a busy machine can make the pass later, never earlier.
    EXPECT_GE(*first->at - started, options.purge_interval);
}

// port_file_dir names a folder that does not exist, so writing the port file fails while the
// service keeps running.
TEST(PortFile, WriteFailureIsLoggedAndTheServiceRuns) {
    test::TempDir folder;
    // Held by pointer so it can be reset before the final init_log.
    auto env = std::make_unique<test::EnvGuard>();
    env->set("APPDATA", folder.path().string());
    init_log();

    HttpHost host = new_http_host();
    HttpServiceOptions options;
    options.ports = {};
    options.port_file_dir = folder.path() / "missing";
    const uint16_t port = start_http_host(host, options);
    ASSERT_NE(port, 0);
    const std::string answer =
        test::exchange(port, test::make_request("GET", "/status", std::string_view(host.token)));
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");

    std::ifstream in(folder.path() / "tarnvale-launcher" / "launcher.log", std::ios::binary);
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("[warn] [httphost] 写入端口文件失败: No such file or directory\r\n"),
              std::string::npos)
        << log.str();
    // The token is a secret: it never reaches the log.
    EXPECT_EQ(log.str().find(host.token), std::string::npos);

    // APPDATA is restored first, then logging is set up again so later tests do not write into
    // this test's folder.
    env.reset();
    init_log();
}

}  // namespace
}  // namespace launcher
