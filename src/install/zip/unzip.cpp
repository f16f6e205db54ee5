#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "install/zip/decoders.hpp"
#include "install/zip/entry_names.hpp"
#include "install/zip/entry_writer.hpp"
#include "install/zip/zip.hpp"
#include "install/zip/zip_archive.hpp"
#include "os/os.hpp"

namespace launcher {
namespace {

constexpr const char* FAILED = "解压失败: ";

Error failed(const std::string& cause) { return Error{FAILED + cause}; }

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and reports the failure; close() is never retried.
    int close() {
        const int fd = release();
        return fd >= 0 && ::close(fd) != 0 ? errno : 0;
    }

private:
    int fd_;
};

// Creates and opens folders below the target folder one component at a time,
// never following a symbolic link, so nothing is ever written outside it
// whatever lies in the target folder already.
class FolderWalker {
public:
    explicit FolderWalker(int root) : root_(root) {}

    // The folder made of parts[0, count), created as needed; answers a
    // descriptor that stays valid until the next call, or an errno.
    int open(const std::vector<std::string>& parts, size_t count, int& err) {
        if (count == 0) return root_;
        if (cached_.get() >= 0 && cached_parts_.size() == count &&
            std::equal(cached_parts_.begin(), cached_parts_.end(), parts.begin()))
            return cached_.get();
        cached_.reset();
        cached_parts_.clear();
        Fd current;
        int parent = root_;
        for (size_t i = 0; i < count; ++i) {
            const char* name = parts[i].c_str();
            int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST) {
                    err = errno;
                    return -1;
                }
                fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0) {
                err = errno;
                return -1;
            }
            current.reset(fd);
            parent = fd;
        }
        cached_.reset(current.release());
        cached_parts_.assign(parts.begin(), parts.begin() + static_cast<ptrdiff_t>(count));
        return cached_.get();
    }

private:
    int root_;
    Fd cached_;
    std::vector<std::string> cached_parts_;
};

}  // namespace

std::string map_unzip_error(int errnum) { return FAILED + os::error_text(errnum); }

Result<void> unzip_to_dir(const std::filesystem::path& archive, const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error{ec.message()};

    const Fd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return failed(os::error_text(errno));
    auto opened = zip::Archive::open(file.get());
    if (!opened) return failed(opened.error());
    const zip::Archive& zip_file = *opened;
    struct stat archive_stat {};
    if (::fstat(file.get(), &archive_stat) != 0) return failed(os::error_text(errno));

    const Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return Error{map_unzip_error(errno)};
    FolderWalker folders(root.get());

    std::vector<uint8_t> input_buffer;
    zip::EntryWriter writer;
    zip::Archive::Cursor cursor(zip_file);
    for (uint64_t index = 0; index < zip_file.entry_count(); ++index) {
        auto entry = cursor.next();
        if (!entry) return failed(entry.error());
        auto data = zip_file.open_entry(*entry);
        if (!data) return failed(data.error());
        const auto parts = zip::safe_components(entry->name);
        if (!parts) continue;

        if (zip::is_folder_name(entry->name)) {
            int err = 0;
            if (folders.open(*parts, parts->size(), err) < 0) return Error{map_unzip_error(err)};
            continue;
        }
        if (parts->empty()) return Error{map_unzip_error(EISDIR)};  // the name is the target folder itself
        int err = 0;
        const int parent = folders.open(*parts, parts->size() - 1, err);
        if (parent < 0) return Error{map_unzip_error(err)};
        const char* leaf = parts->back().c_str();
        // An entry may name the archive itself (an update unpacked beside its
        // own package): unlink it first so the open descriptor keeps reading
        // the original bytes instead of a truncated file.
        struct stat existing {};
        if (::fstatat(parent, leaf, &existing, AT_SYMLINK_NOFOLLOW) == 0 && existing.st_dev == archive_stat.st_dev &&
            existing.st_ino == archive_stat.st_ino)
            ::unlinkat(parent, leaf, 0);
        Fd out(::openat(parent, leaf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (out.get() < 0) return Error{map_unzip_error(errno)};

        zip::EntryInput input(zip_file.fd(), *data, input_buffer);
        writer.begin(out.get(), entry->uncompressed_size);
        const zip::DecodeParams params{entry->method, entry->flags, entry->uncompressed_size};
        if (auto r = zip::decode_entry(params, input, writer); !r) {
            writer.abandon();
            return failed(r.error());
        }
        auto crc = writer.finish();
        if (!crc) return failed(crc.error());
        if (writer.produced() != entry->uncompressed_size)
            return failed("decompressed data is shorter than the recorded size");
        if (*crc != entry->crc32) return failed("Invalid checksum");
        if (const int close_err = out.close(); close_err != 0) return Error{map_unzip_error(close_err)};
    }
    return {};
}

}  // namespace launcher
