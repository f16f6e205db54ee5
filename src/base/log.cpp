#include "base/log.hpp"

#include <chrono>
#include <mutex>

namespace launcher {
namespace {

std::mutex g_log_mutex;
LogSink g_log_sink;  // guarded by g_log_mutex; entries are written under it, whole

uint64_t now_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace

std::string format_log_line(uint64_t unix_secs, std::string_view level, std::string_view message) {
    std::string line;
    line.reserve(message.size() + level.size() + 32);
    line += '[';
    line += std::to_string(unix_secs);
    line += "] [";
    line += level;
    line += "] ";
    line += message;
    line += "\r\n";
    return line;
}

void set_log_sink(LogSink sink) {
    std::lock_guard lock(g_log_mutex);
    std::swap(g_log_sink, sink);
    // The old sink (and the file it holds) goes when `sink` leaves scope.
}

void write_log(std::string_view level, std::string_view message) {
    std::string line;
    try {
        line = format_log_line(now_secs(), level, message);
    } catch (...) {
        return;
    }
    std::lock_guard lock(g_log_mutex);
    if (!g_log_sink) return;
    try {
        g_log_sink(line);
    } catch (...) {
        // Logging never throws into its caller.
    }
}

}  // namespace launcher
