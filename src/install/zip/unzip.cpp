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
#include "os/file.hpp"
#include "os/os.hpp"

namespace launcher {
namespace {

constexpr const char* FAILED = "解压失败: ";

Error failed(const std::string& cause) { return Error{FAILED + cause}; }

// Creates and opens folders below the target folder one component at a time,
// never following a symbolic link, so nothing is ever written outside it
// whatever lies in the target folder already.
class FolderWalker {
public:
    explicit FolderWalker(const os::Handle& root) : root_(root) {}

    // The folder made of parts[0, count), created as needed; answers a
    // handle that stays valid until the next call, or nothing and the error number.
    const os::Handle* open(const std::vector<std::string>& parts, size_t count, int& err) {
        if (count == 0) return &root_;
        if (cached_.is_open() && cached_parts_.size() == count &&
            std::equal(cached_parts_.begin(), cached_parts_.end(), parts.begin()))
            return &cached_;
        cached_.close();
        cached_parts_.clear();
        os::Handle current;
        const os::Handle* parent = &root_;
        for (size_t i = 0; i < count; ++i) {
            os::Handle next;
            err = os::open_subfolder(*parent, parts[i], next);
            if (err == ENOENT) {
                err = os::make_subfolder(*parent, parts[i]);
                if (err != 0 && err != EEXIST) return nullptr;
                err = os::open_subfolder(*parent, parts[i], next);
            }
            if (err != 0) return nullptr;
            current = std::move(next);
            parent = &current;
        }
        cached_ = std::move(current);
        cached_parts_.assign(parts.begin(), parts.begin() + static_cast<ptrdiff_t>(count));
        return &cached_;
    }

private:
    const os::Handle& root_;
    os::Handle cached_;
    std::vector<std::string> cached_parts_;
};

}  // namespace

std::string map_unzip_error(int errnum) { return FAILED + os::error_text(errnum); }

Result<void> unzip_to_dir(const std::filesystem::path& archive, const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error{ec.message()};

    os::Handle file;
    if (const int err = os::open_for_reading(archive, file); err != 0) return failed(os::error_text(err));
    auto opened = zip::Archive::open(file);
    if (!opened) return failed(opened.error());
    const zip::Archive& zip_file = *opened;
    os::FileInfo archive_info;
    if (const int err = os::file_info(file, archive_info); err != 0) return failed(os::error_text(err));

    os::Handle root;
    if (const int err = os::open_folder(dir, root); err != 0) return Error{map_unzip_error(err)};
    FolderWalker folders(root);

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
            if (!folders.open(*parts, parts->size(), err)) return Error{map_unzip_error(err)};
            continue;
        }
        if (parts->empty()) return Error{map_unzip_error(EISDIR)};  // the name is the target folder itself
        int err = 0;
        const os::Handle* parent = folders.open(*parts, parts->size() - 1, err);
        if (!parent) return Error{map_unzip_error(err)};
        const std::string& leaf = parts->back();
        // An entry may name the archive itself (an update unpacked beside its
        // own package): unlink it first so the open handle keeps reading
        // the original bytes instead of a truncated file.
        os::FileInfo existing;
        if (os::file_info(*parent, leaf, existing) == 0 && existing.device == archive_info.device &&
            existing.inode == archive_info.inode)
            os::remove_file(*parent, leaf);
        os::Handle out;
        if (const int open_err = os::create_file(*parent, leaf, out); open_err != 0)
            return Error{map_unzip_error(open_err)};

        zip::EntryInput input(zip_file.file(), *data, input_buffer);
        writer.begin(&out, entry->uncompressed_size);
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
