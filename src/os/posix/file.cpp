#include "os/file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/os.hpp"

namespace launcher::os {

namespace {

int open_read_only(const std::filesystem::path& file, int extra_flags) {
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

AppendFile::~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool AppendFile::append(std::string_view data) {
    if (fd_ < 0) return false;
    const char* next = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, next, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        next += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

Result<AppendFile> open_append(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Error{error_text(errno)};
    return AppendFile(fd);
}

struct HandleAccess {
    static int fd(const Handle& handle) { return handle.fd_; }
    static void set(Handle& handle, int fd) {
        handle.close();
        handle.fd_ = fd;
    }
};

namespace {

int opened(int fd, Handle& out) {
    if (fd < 0) return errno;
    HandleAccess::set(out, fd);
    return 0;
}

// 0 when the open file is a regular file, else why not: the error of fstat,
// or EINVAL for a file of another kind (a folder, a named pipe, a device).
int regular_file_check(int fd, struct stat& info) {
    if (::fstat(fd, &info) != 0) return errno;
    return S_ISREG(info.st_mode) ? 0 : EINVAL;
}

void fill(const struct stat& st, FileInfo& out) {
    out.device = static_cast<uint64_t>(st.st_dev);
    out.inode = static_cast<uint64_t>(st.st_ino);
    out.size = static_cast<uint64_t>(st.st_size);
    out.regular = S_ISREG(st.st_mode);
}

}  // namespace

Handle::~Handle() { close(); }

Handle::Handle(Handle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

int Handle::close() {
    const int fd = std::exchange(fd_, -1);
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
}

int open_for_reading(const std::filesystem::path& file, Handle& out) {
    return opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC), out);
}

int open_folder(const std::filesystem::path& folder, Handle& out) {
    return opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), out);
}

int open_subfolder(const Handle& folder, const std::string& name, Handle& out) {
    return opened(::openat(HandleAccess::fd(folder), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                  out);
}

int make_subfolder(const Handle& folder, const std::string& name) {
    return ::mkdirat(HandleAccess::fd(folder), name.c_str(), 0777) == 0 ? 0 : errno;
}

int create_file(const Handle& folder, const std::string& name, Handle& out) {
    return opened(::openat(HandleAccess::fd(folder), name.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666),
                  out);
}

int remove_file(const Handle& folder, const std::string& name) {
    return ::unlinkat(HandleAccess::fd(folder), name.c_str(), 0) == 0 ? 0 : errno;
}

int file_info(const Handle& file, FileInfo& out) {
    struct stat st {};
    if (::fstat(HandleAccess::fd(file), &st) != 0) return errno;
    fill(st, out);
    return 0;
}

int file_info(const Handle& folder, const std::string& name, FileInfo& out) {
    struct stat st {};
    if (::fstatat(HandleAccess::fd(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    fill(st, out);
    return 0;
}

int read_at(const Handle& file, uint64_t offset, std::span<uint8_t> out, size_t& count) {
    for (;;) {
        const ssize_t n = ::pread(HandleAccess::fd(file), out.data(), out.size(), static_cast<off_t>(offset));
        if (n >= 0) {
            count = static_cast<size_t>(n);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

int write_all(const Handle& file, std::span<const uint8_t> data) {
    const uint8_t* next = data.data();
    size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(HandleAccess::fd(file), next, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        next += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

namespace {

// The common end of a file replacement: `content` into the new file `fd`,
// flushed to disk, then `temp` renamed over `file`. Without the flush a power
// cut soon after the rename can leave the name on an empty file: the rename
// may reach the disk before the data does. `temp` is removed on failure.
Result<void> finish_replacement(int fd, const std::string& temp, const std::filesystem::path& file,
                                std::string_view content) {
    int err = 0;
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
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temp.c_str(), file.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return Error{error_text(err)};
    }
    return {};
}

}  // namespace

Result<void> write_private_file(const std::filesystem::path& file, std::string_view content) {
    std::string temp = file.string() + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return Error{error_text(errno)};
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return Error{error_text(err)};
    }
    return finish_replacement(fd, temp, file, content);
}

Result<void> replace_file(const std::filesystem::path& file, const std::filesystem::path& temp,
                          std::string_view content) {
    int fd;
    do {
        // Not waiting either: a named pipe at `temp` is refused, not written to.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                    0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Error{error_text(errno)};
    struct stat info {};
    if (const int err = regular_file_check(fd, info); err != 0) {
        ::close(fd);
        return Error{error_text(err)};
    }
    return finish_replacement(fd, temp.string(), file, content);
}

Result<std::string> read_private_file(const std::filesystem::path& file) {
    const int fd = open_read_only(file, O_NOFOLLOW | O_NONBLOCK);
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
    // Opened without waiting: a named pipe at the name would otherwise block
    // the open until some writer came, for good if none ever does.
    const int fd = open_read_only(file, O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::string> text;
    // Only a regular file has an end to read to; a device could be endless.
    if (regular_file_check(fd, info) == 0) text = read_to_end(fd);
    ::close(fd);
    return text;
}

int hold_exclusive_lock(const std::filesystem::path& file) {
    int fd;
    do {
        fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                    S_IRUSR | S_IWUSR);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    struct stat info {};
    int err = regular_file_check(fd, info);
    if (err == 0 && info.st_uid != ::geteuid()) {
        // Another user's file in a shared folder: whoever holds its lock
        // would decide whether this program may run.
        err = EPERM;
    }
    if (err == 0) {
        int rc;
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) err = errno;
    }
    // Held: the descriptor stays open for the rest of the process, and the
    // system lets the lock go when the process ends, however it ends.
    if (err != 0) ::close(fd);
    return err;
}

}  // namespace launcher::os
