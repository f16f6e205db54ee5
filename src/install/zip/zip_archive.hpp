// Reading the ZIP container: end-of-central-directory records (ZIP64
// included), the central directory and local headers. The file is read with
// pread only; every size and offset is checked against the file before use,
// and nothing is allocated from a size the archive states.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "os/file.hpp"

namespace launcher::zip {

enum Method : uint16_t {
    METHOD_STORED = 0,
    METHOD_DEFLATE = 8,
    METHOD_DEFLATE64 = 9,
    METHOD_BZIP2 = 12,
    METHOD_LZMA = 14,
    METHOD_ZSTANDARD = 93,
    METHOD_XZ = 95,
};

constexpr uint16_t FLAG_ENCRYPTED = 0x0001;
constexpr uint16_t FLAG_LZMA_END_MARKER = 0x0002;
constexpr uint16_t FLAG_UTF8 = 0x0800;

// One central-directory record, sizes and offset already widened by ZIP64.
struct Entry {
    std::string name;  // UTF-8
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc32 = 0;
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    uint64_t local_header_offset = 0;
};

// Where an opened entry's compressed bytes lie in the file.
struct EntryData {
    uint64_t offset = 0;
    uint64_t length = 0;
};

class Archive {
public:
    // Reads and checks the whole central directory once (the archive is
    // refused as a whole when any record is damaged, or when the records
    // that fill the directory's recorded size disagree with the entry count). `file` stays owned by
    // the caller and must outlive the Archive.
    static Result<Archive> open(const os::Handle& file);

    uint64_t entry_count() const { return count_; }
    uint64_t file_size() const { return file_size_; }
    const os::Handle& file() const { return *file_; }

    // Walks the central directory from the first record.
    class Cursor {
    public:
        explicit Cursor(const Archive& archive);
        // The next record; call at most entry_count() times.
        Result<Entry> next();
        // Whether the directory's recorded size is used up.
        bool at_end() const;

    private:
        Result<void> ensure(size_t bytes);
        const Archive* archive_;
        std::vector<uint8_t> buffer_;
        size_t begin_ = 0, end_ = 0;  // unread bytes in buffer_
        uint64_t file_pos_;           // file offset of buffer_[end_]
    };

    // Checks that the entry can be read (not encrypted, known method, sound
    // local header) and locates its data.
    Result<EntryData> open_entry(const Entry& entry) const;

private:
    const os::Handle* file_ = nullptr;
    uint64_t file_size_ = 0;
    uint64_t count_ = 0;
    uint64_t cd_offset_ = 0;
    uint64_t cd_size_ = 0;
};

// Reads exactly `out.size()` bytes at `offset`; "i/o error: …" on a failure
// and "invalid Zip archive: …" when the file ends first.
Result<void> read_at(const os::Handle& file, uint64_t offset, std::span<uint8_t> out);

Error invalid_archive(const char* detail);
Error unsupported_archive(const char* detail);

}  // namespace launcher::zip
