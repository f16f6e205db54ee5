// Files where the standard library has no word for the way the launcher
// uses them: a file that is only ever appended to, files and folders
// reached relative to an open folder without following links, read at
// positions and written whole, a whole file read without exceptions, and
// files private to this user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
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

// An open file or folder; closed when dropped. Safe to read from several
// threads at once through read_at.
class Handle {
public:
    Handle() = default;
    ~Handle();
    Handle(Handle&& other) noexcept;
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    bool is_open() const { return fd_ >= 0; }

    // Closes now; 0 or the error number. A failed close is never retried.
    int close();

private:
    friend struct HandleAccess;
    int fd_ = -1;
};

// The functions below answer 0 or the system's error number (the <cerrno>
// values here), which error_text words.

// Opens a file for reading.
int open_for_reading(const std::filesystem::path& file, Handle& out);

// Opens a folder, to reach what lies below it.
int open_folder(const std::filesystem::path& folder, Handle& out);

// Opens the folder `name` inside `folder`; a symbolic link there is not followed but refused.
int open_subfolder(const Handle& folder, const std::string& name, Handle& out);

// Creates the folder `name` inside `folder` (EEXIST when something has the name).
int make_subfolder(const Handle& folder, const std::string& name);

// Creates or truncates the file `name` inside `folder` and opens it for
// writing; a symbolic link there is not followed but refused.
int create_file(const Handle& folder, const std::string& name, Handle& out);

// Removes the file (not a folder) `name` inside `folder`.
int remove_file(const Handle& folder, const std::string& name);

struct FileInfo {
    uint64_t device = 0;
    uint64_t inode = 0;  // with `device`, tells whether two names are one file
    uint64_t size = 0;
    bool regular = false;
};

// Facts of an open file.
int file_info(const Handle& file, FileInfo& out);

// Facts of `name` inside `folder`; of a symbolic link itself, not its target.
int file_info(const Handle& folder, const std::string& name, FileInfo& out);

// One read of up to out.size() bytes at `offset`, retried when interrupted;
// `count` is 0 at the end of the file.
int read_at(const Handle& file, uint64_t offset, std::span<uint8_t> out, size_t& count);

// Writes all of `data`, retrying interrupted and short writes.
int write_all(const Handle& file, std::span<const uint8_t> data);

// Replaces `file` whole with `content`, readable and writable by this user
// alone: written under a temporary name in the same folder and renamed into
// place, so that a reader sees the old file or the new one, and a symbolic
// link planted at the name is replaced, never followed. In a folder that
// others may write, a file of another user at the name may not be replaced;
// that is an error like any other. Error: the system's wording.
Result<void> write_private_file(const std::filesystem::path& file, std::string_view content);

// The content of `file` only when it is a regular file (not a symbolic link)
// of this user with mode 0600, as write_private_file leaves it: a file that
// someone else wrote is never taken for ours. Error: why it was not read.
Result<std::string> read_private_file(const std::filesystem::path& file);

// Replaces `file` whole with `content` through `temp`, a name in the same
// folder that the caller owns: written there (a file there is emptied, a
// symbolic link refused), flushed to disk and renamed over `file`, so that a
// reader, a crash or a power cut finds the old file or the new one, never a
// part of one or an empty one. A file written at `temp` does not outlive a
// failure.
// Error: the system's wording.
Result<void> replace_file(const std::filesystem::path& file, const std::filesystem::path& temp,
                          std::string_view content);

// The whole content of a regular file (a symbolic link to one included), or
// nothing when it cannot be opened or read to its end or is anything else: a
// folder, a named pipe, a device, no permission, an I/O error. Never waits
// for a writer.
std::optional<std::string> read_whole_file(const std::filesystem::path& file);

// Takes an exclusive lock on `file`, without waiting, and holds it until the
// process ends; child processes never inherit it. The file is created empty
// and private to this user when missing; a symbolic link at the name is not
// followed, and a file of another user is never locked. Answers 0 when this
// process holds the lock now, EWOULDBLOCK when another process holds it, and
// another error number when no lock could be had (EPERM for a file of
// another user).
int hold_exclusive_lock(const std::filesystem::path& file);

}  // namespace launcher::os
