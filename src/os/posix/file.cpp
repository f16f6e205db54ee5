#include "os/file.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "os/os.hpp"

namespace launcher::os {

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

}  // namespace launcher::os
