#include "os/os.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace launcher::os {

namespace {

int open_for_reading(const std::filesystem::path& file, int extra_flags) {
    int fd;
    do {
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | extra_flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Everything left to read, or nothing when a read fails (a folder, an I/O error).
std::optional<std::string> read_to_end(int fd) {
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

std::filesystem::path null_device() { return "/dev/null"; }

bool silence_standard_error() {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::dup2(fd, STDERR_FILENO) >= 0;
    ::close(fd);
    return ok;
}

Result<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error{ec.message()};
    return path;
}

std::filesystem::path temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    if (dir && *dir) return dir;
    return "/tmp";
}

std::filesystem::path user_runtime_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        struct stat info {};
        if (::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
            (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
            return runtime;
        }
    }
    return temp_dir();
}

Result<void> write_private_file(const std::filesystem::path& file, std::string_view content) {
    std::string temp = file.string() + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return Error{error_text(errno)};
    int err = 0;
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) err = errno;
    while (err == 0 && !content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
        } else if (n == 0) {
            err = EIO;
        } else {
            content.remove_prefix(static_cast<size_t>(n));
        }
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temp.c_str(), file.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return Error{error_text(err)};
    }
    return {};
}

Result<std::string> read_private_file(const std::filesystem::path& file) {
    const int fd = open_for_reading(file, O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return Error{error_text(errno)};
    // Checked and read through one descriptor: the file read is the file checked.
    struct stat info {};
    std::optional<std::string> refusal;
    if (::fstat(fd, &info) != 0) {
        refusal = error_text(errno);
    } else if (!S_ISREG(info.st_mode)) {
        refusal = "not a regular file";
    } else if (info.st_uid != ::geteuid()) {
        refusal = "owned by another user";
    } else if ((info.st_mode & 07777) != (S_IRUSR | S_IWUSR)) {
        refusal = "not private to its owner";
    }
    std::optional<std::string> text;
    if (!refusal) text = read_to_end(fd);
    ::close(fd);
    if (refusal) return Error{*refusal};
    if (!text) return Error{error_text(EIO)};
    return *text;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
    const int fd = open_for_reading(file, 0);
    if (fd < 0) return std::nullopt;
    auto text = read_to_end(fd);
    ::close(fd);
    return text;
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
    return errno == ETXTBSY;
}

std::string error_text(int errnum) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in buffer.
    const char* text = ::strerror_r(errnum, buffer, sizeof buffer);
    return text ? std::string(text) : std::string("Unknown error ") + std::to_string(errnum);
}

}  // namespace launcher::os
