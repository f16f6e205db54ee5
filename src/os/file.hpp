// Files as the launcher writes them where the standard library has no word
// for the way: a file that is only ever appended to.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace launcher::os {

// A file opened for appending, shared with other programs that may read or
// delete it meanwhile. Closed when dropped.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Appends all of `data`, retrying interrupted writes; stops at the first
    // failure, false then.
    bool append(std::string_view data);

private:
    friend Result<AppendFile> open_append(const std::filesystem::path&);
    explicit AppendFile(int fd) : fd_(fd) {}

    int fd_ = -1;
};

// Opens `file` for appending, creating it when missing.
// Error: the system's wording.
Result<AppendFile> open_append(const std::filesystem::path& file);

}  // namespace launcher::os
