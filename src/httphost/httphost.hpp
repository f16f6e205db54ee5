// The loopback service where started platform clients report in.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace launcher {

inline constexpr int64_t RUNNING_ENTRY_TIMEOUT_SECS = 15;
inline constexpr unsigned MAX_HTTP_CONNECTIONS = 64;

struct RunningPlatformEntry {
    std::string platform;
    int32_t pid = 0;
    uint64_t last_heartbeat = 0;
    std::optional<int32_t> port;
};

struct RunningPlatformRegistry {
    std::mutex mutex;
    std::unordered_map<std::string, RunningPlatformEntry> entries;  // "platform:pid"
};

struct HttpHost {
    std::string token;
    std::shared_ptr<RunningPlatformRegistry> registry;
    uint16_t port = 0;
};

HttpHost new_http_host();
uint16_t start_http_host(HttpHost& host);

uint64_t unix_now_secs();
void retain_live_running_entries(std::unordered_map<std::string, RunningPlatformEntry>& entries,
                                 int64_t now);

}  // namespace launcher
