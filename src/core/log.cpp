/*
 * Keeps one append-mode descriptor for the log, shared by all threads behind one mutex. init_log
 * opens the new file before taking the lock, then swaps it in and closes any earlier descriptor.
 * write_log builds the whole line first and writes it while holding the lock, so lines from
 * threads of this process do not interleave.
 */
#include "core/log.hpp"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "os/os.hpp"

namespace launcher {
namespace {

std::mutex g_log_mutex;
int g_log_fd = -1;  // guarded by g_log_mutex

uint64_t now_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before the epoch gives a negative count, which is logged as 0 instead of
    // wrapping around.
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace

std::string format_log_line(uint64_t unix_secs, std::string_view level, std::string_view message) {
    std::string line;
    // The extra 32 bytes cover the brackets, spaces, CR LF and up to twenty digits of seconds. For
    // example, (5, "info", "hi") gives "[5] [info] hi\r\n".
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

void init_log() {
    int fd = -1;
    if (auto dir = os::user_data_dir()) {
        std::error_code ec;
        std::filesystem::create_directories(*dir, ec);
        if (!ec || std::filesystem::is_directory(*dir)) {
            auto file = *dir / "launcher.log";
            // Append-only and shared: other programs may read or delete it meanwhile.
            fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        }
    }
    std::lock_guard lock(g_log_mutex);
    if (g_log_fd >= 0) ::close(g_log_fd);
    g_log_fd = fd;
}

void write_log(std::string_view level, std::string_view message) {
    std::string line;
    try {
        line = format_log_line(now_secs(), level, message);
    } catch (...) {
        // Only allocation can fail here; the entry is dropped so that logging never throws.
        return;
    }
    std::lock_guard lock(g_log_mutex);
    if (g_log_fd < 0) return;
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(g_log_fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        // A failed or zero-length write drops the rest of the line instead of retrying forever.
        if (n <= 0) return;
        data += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace launcher
