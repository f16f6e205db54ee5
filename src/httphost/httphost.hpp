// The loopback service where started platform clients report in: the access
// token, the port file clients read it from, the listener with its threads,
// and the registry of clients heard from recently.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace launcher {

// An entry counts as gone once its last report is this many seconds old.
inline constexpr int64_t RUNNING_ENTRY_TIMEOUT_SECS = 15;
// Connections served at the same time; one more gets BUSY_HTTP_RESPONSE.
inline constexpr unsigned MAX_HTTP_CONNECTIONS = 64;
// Tried in this order; when all are taken the system picks a port.
inline constexpr std::array<uint16_t, 5> HTTP_HOST_PORTS{48901, 48902, 48903, 48904, 48905};
inline constexpr int64_t PURGE_INTERVAL_SECS = 10;
inline constexpr int HTTP_LISTEN_BACKLOG = 128;
// A connection that sends nothing for this long gets the bare 400.
inline constexpr int HTTP_READ_TIMEOUT_SECS = 5;
// The whole request must have come this long after the connection was
// accepted; what came by then is answered, and the answer must be taken by
// then too. A client's request and answer pass within milliseconds, so only
// a peer that trickles its bytes, each within the read time-out, or that
// leaves a large answer unread meets it, and such a peer would otherwise
// keep its place among MAX_HTTP_CONNECTIONS for as long as it liked.
inline constexpr int HTTP_REQUEST_DEADLINE_SECS = 10;

// Written into the temporary folder; clients learn port and token from it.
inline constexpr std::string_view PORT_FILE_NAME = "tarnvale-launcher-port";

// Sent, without reading the request, to a connection beyond the limit.
inline constexpr std::string_view BUSY_HTTP_RESPONSE =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";

struct RunningPlatformEntry {
    std::string platform;         // as reported; may be empty
    int32_t pid = 0;              // as reported; 0 when none was usable
    int64_t last_heartbeat = 0;   // whole seconds since 1970 of the last report
    std::optional<int32_t> port;  // as reported; stored and listed only
};

struct RunningPlatformRegistry {
    std::mutex mutex;
    std::unordered_map<std::string, RunningPlatformEntry> entries;  // "platform:pid"
};

struct HttpHost {
    std::string token;  // 32 lower-case hex digits, new for every run
    std::shared_ptr<RunningPlatformRegistry> registry;
    uint16_t port = 0;  // 0 until bound; stays 0 when nothing could be bound
};

// How the service runs. The defaults are the launcher's; tests use their own
// ports (an empty list means "let the system choose"), folder and clock.
struct HttpServiceOptions {
    std::vector<uint16_t> ports{HTTP_HOST_PORTS.begin(), HTTP_HOST_PORTS.end()};
    // Folder of the port file; empty means the user's runtime folder.
    std::filesystem::path port_file_dir;
    // Whole seconds since 1970; empty means unix_now_secs.
    std::function<uint64_t()> clock;
    std::chrono::milliseconds read_timeout{HTTP_READ_TIMEOUT_SECS * 1000};
    std::chrono::milliseconds request_deadline{HTTP_REQUEST_DEADLINE_SECS * 1000};
    std::chrono::milliseconds purge_interval{PURGE_INTERVAL_SECS * 1000};
    // How long a connection thread waits for a next connection before it ends.
    std::chrono::milliseconds connection_thread_idle{30'000};
};

// A fresh token, an empty registry, port 0. Binds and starts nothing.
HttpHost new_http_host();

// Binds the listener, stores the port into the host, writes the port file and
// starts the accept and purge threads, which live for the rest of the process.
// Answers the port, 0 when nothing could be bound (then no file, no threads).
uint16_t start_http_host(HttpHost& host);
uint16_t start_http_host(HttpHost& host, const HttpServiceOptions& options);

// The port start_http_host left in the host (0 when it bound nothing).
uint16_t get_http_port(const HttpHost& host);

// Whole seconds since 1970 by the system clock; 0 when the clock is before 1970.
uint64_t unix_now_secs();

// Removes every entry whose age (now minus last report, signed) is
// RUNNING_ENTRY_TIMEOUT_SECS or more; entries from the future stay.
// The caller holds the registry's lock.
void retain_live_running_entries(std::unordered_map<std::string, RunningPlatformEntry>& entries,
                                 int64_t now);

// One pass of the purge thread: prunes the registry under its lock.
void purge_stale_running_entries_once(RunningPlatformRegistry& registry, int64_t now);

// Builds the registry key of a report: "platform:pid".
std::string running_entry_key(std::string_view platform, int32_t pid);

// The compact JSON of one entry: {"platform":..,"pid":..,"last_heartbeat":..,"port":..|null}.
std::string write_running_platform_entry(const RunningPlatformEntry& entry);

// The port file's whole content: {"port":N,"token":"..."} without spaces or line end.
std::string port_file_content(uint16_t port, std::string_view token);

}  // namespace launcher
