/*
 * Thin POSIX wrappers for process-wide facts: standard descriptors, program and folder paths,
 * environment variables, file busy checks, random bytes and errno text. Failures come back as
 * Result errors carrying error_text, as empty optionals, or as fallback paths.
 */
#include "os/os.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace launcher::os {

std::filesystem::path null_device() { return "/dev/null"; }

void keep_standard_streams_open() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        // Only a descriptor that fcntl reports as EBADF is reopened; any other outcome leaves it
        // alone.
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number is the missing one.
        int opened = ::open("/dev/null", O_RDWR);
        // open takes the lowest free number, so when it lands on fd the stream stays pointed at
        // /dev/null; any other number was not the gap and is closed again.
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

Result<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error{ec.message()};
    return path;
}

std::filesystem::path temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    if (dir && *dir) return dir;
    return "/tmp";
}

std::filesystem::path user_runtime_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        struct stat info {};
        // The folder is used only if it is absolute, a directory, owned by the effective user and
        // not writable by group or others; otherwise the temp directory stands in.
        if (::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
            (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
            return runtime;
        }
    }
    return temp_dir();
}

std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

Result<void> set_env(const char* name, const std::string& value) {
    if (::setenv(name, value.c_str(), 1) != 0) return Error{error_text(errno)};
    return {};
}

Result<void> unset_env(const char* name) {
    if (::unsetenv(name) != 0) return Error{error_text(errno)};
    return {};
}

std::optional<std::filesystem::path> user_data_dir() {
    for (const char* name : {"APPDATA", "XDG_CONFIG_HOME", "HOME"}) {
        if (auto value = get_env(name)) return std::filesystem::path(*value) / "tarnvale-launcher";
    }
    return std::nullopt;
}

bool is_file_in_use(const std::filesystem::path& file) {
    int fd;
    do {
        fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    // ETXTBSY means the file is being run as a program; every other open failure is reported as
    // not in use.
    return errno == ETXTBSY;
}

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

bool random_bytes(std::span<unsigned char> out) {
    size_t filled = 0;
    while (filled < out.size()) {
        // getrandom may fill less than was asked, so the loop carries on from where it stopped
        // until the whole span is full.
        const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<size_t>(n);
    }
    return true;
}

std::string error_text(int errnum) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in buffer.
    const char* text = ::strerror_r(errnum, buffer, sizeof buffer);
    return text ? std::string(text) : std::string("Unknown error ") + std::to_string(errnum);
}

}  // namespace launcher::os
