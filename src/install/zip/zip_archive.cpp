#include "install/zip/zip_archive.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "install/zip/entry_names.hpp"
#include "os/os.hpp"

namespace launcher::zip {
namespace {

constexpr uint32_t SIG_LOCAL = 0x04034b50;
constexpr uint32_t SIG_CENTRAL = 0x02014b50;
constexpr uint32_t SIG_END = 0x06054b50;
constexpr uint32_t SIG_END64 = 0x06064b50;
constexpr uint32_t SIG_END64_LOCATOR = 0x07064b50;

constexpr size_t END_SIZE = 22;
constexpr size_t END64_LOCATOR_SIZE = 20;
constexpr size_t END64_SIZE = 56;
constexpr size_t CENTRAL_SIZE = 46;
constexpr size_t LOCAL_SIZE = 30;
constexpr size_t MAX_COMMENT = 0xFFFF;
// The end record's 16-bit entry count wraps for larger archives that were
// written without ZIP64 records.
constexpr uint64_t END_COUNT_RANGE = uint64_t{1} << 16;
// Large enough for the biggest possible central record (46 + 3 × 65535).
constexpr size_t CURSOR_BUFFER_BYTES = 256 * 1024;

constexpr uint16_t EXTRA_ZIP64 = 0x0001;
constexpr uint16_t EXTRA_UNICODE_PATH = 0x7075;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

Error multi_disk() { return unsupported_archive("Support for multi-disk files is not implemented"); }

// Pulls the widened values out of a ZIP64 extra field, in the order the
// format lists them, for exactly the fields that the record saturated.
Result<void> apply_zip64(std::span<const uint8_t> data, bool want_usize, bool want_csize, bool want_offset,
                         bool want_disk, Entry& e, uint32_t& disk) {
    size_t pos = 0;
    const auto take64 = [&](uint64_t& v) -> bool {
        if (pos + 8 > data.size()) return false;
        v = le64(data.data() + pos);
        pos += 8;
        return true;
    };
    if (want_usize && !take64(e.uncompressed_size)) return invalid_archive("Invalid ZIP64 extra field");
    if (want_csize && !take64(e.compressed_size)) return invalid_archive("Invalid ZIP64 extra field");
    if (want_offset && !take64(e.local_header_offset)) return invalid_archive("Invalid ZIP64 extra field");
    if (want_disk) {
        if (pos + 4 > data.size()) return invalid_archive("Invalid ZIP64 extra field");
        disk = le32(data.data() + pos);
    }
    return {};
}

}  // namespace

Error invalid_archive(const char* detail) { return Error{std::string("invalid Zip archive: ") + detail}; }
Error unsupported_archive(const char* detail) {
    return Error{std::string("unsupported Zip archive: ") + detail};
}

Result<void> read_at(const os::Handle& file, uint64_t offset, std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        size_t n = 0;
        if (const int err = os::read_at(file, offset + done, out.subspan(done), n); err != 0)
            return Error{"i/o error: " + os::error_text(err)};
        if (n == 0) return invalid_archive("Unexpected end of file");
        done += n;
    }
    return {};
}

Result<Archive> Archive::open(const os::Handle& file) {
    os::FileInfo info;
    if (const int err = os::file_info(file, info); err != 0) return Error{"i/o error: " + os::error_text(err)};
    if (!info.regular) return invalid_archive("Not a regular file");
    Archive a;
    a.file_ = &file;
    a.file_size_ = info.size;
    if (a.file_size_ < END_SIZE) return invalid_archive("Could not find central directory end");

    // The end record sits in the last 22 + 65535 bytes. Prefer a record whose
    // comment reaches exactly to the end of the file, so that a signature
    // inside a comment is not taken for the real one.
    const uint64_t tail_size = std::min<uint64_t>(a.file_size_, END_SIZE + MAX_COMMENT);
    const uint64_t tail_start = a.file_size_ - tail_size;
    std::vector<uint8_t> tail(tail_size);
    if (auto r = read_at(file, tail_start, tail); !r) return Error{r.error()};
    int64_t found = -1;
    for (int pass = 0; pass < 2 && found < 0; ++pass) {
        for (int64_t i = static_cast<int64_t>(tail_size - END_SIZE); i >= 0; --i) {
            const uint8_t* p = tail.data() + i;
            if (le32(p) != SIG_END) continue;
            const uint64_t end = static_cast<uint64_t>(i) + END_SIZE + le16(p + 20);
            if (pass == 0 ? end == tail_size : end <= tail_size) {
                found = i;
                break;
            }
        }
    }
    if (found < 0) return invalid_archive("Could not find central directory end");
    const uint8_t* end = tail.data() + found;
    const uint64_t end_pos = tail_start + static_cast<uint64_t>(found);

    uint32_t disk = le16(end + 4), cd_disk = le16(end + 6);
    uint64_t disk_entries = le16(end + 8);
    a.count_ = le16(end + 10);
    a.cd_size_ = le32(end + 12);
    a.cd_offset_ = le32(end + 16);
    uint64_t cd_limit = end_pos;  // the central directory must end before this
    bool has_end64 = false;

    // A ZIP64 locator right before the end record points at the ZIP64 end
    // record, whose values replace the 16- and 32-bit ones.
    if (end_pos >= END64_LOCATOR_SIZE) {
        uint8_t loc[END64_LOCATOR_SIZE];
        if (auto r = read_at(file, end_pos - END64_LOCATOR_SIZE, loc); !r) return Error{r.error()};
        if (le32(loc) == SIG_END64_LOCATOR) {
            if (le32(loc + 4) != 0 || le32(loc + 16) > 1) return multi_disk();
            const uint64_t pos64 = le64(loc + 8);
            if (pos64 > end_pos - END64_LOCATOR_SIZE || end_pos - END64_LOCATOR_SIZE - pos64 < END64_SIZE)
                return invalid_archive("Invalid ZIP64 end of central directory locator");
            uint8_t rec[END64_SIZE];
            if (auto r = read_at(file, pos64, rec); !r) return Error{r.error()};
            if (le32(rec) != SIG_END64) return invalid_archive("Invalid ZIP64 end of central directory record");
            disk = le32(rec + 16);
            cd_disk = le32(rec + 20);
            disk_entries = le64(rec + 24);
            a.count_ = le64(rec + 32);
            a.cd_size_ = le64(rec + 40);
            a.cd_offset_ = le64(rec + 48);
            cd_limit = pos64;
            has_end64 = true;
        }
    }
    if (disk != 0 || cd_disk != 0 || disk_entries != a.count_) return multi_disk();
    if (a.cd_offset_ > cd_limit || a.cd_size_ > cd_limit - a.cd_offset_)
        return invalid_archive("Invalid central directory size or offset");

    // The records are those that fill the directory's recorded size. Check
    // every one now, and that no two entries share their bytes: overlapping
    // entries are how an archive makes its output grow far beyond its own
    // size. Each span is the least any honest entry occupies. The count must
    // agree with the records, else entries would go unread without a word;
    // without ZIP64 records only its low 16 bits fit in the end record,
    // which is how writers leave larger archives.
    const uint64_t stated_count = a.count_;
    a.count_ = 0;
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    Cursor cursor(a);
    while (!cursor.at_end()) {
        auto e = cursor.next();
        if (!e) return Error{e.error()};
        if (e->local_header_offset > a.cd_offset_ || a.cd_offset_ - e->local_header_offset < LOCAL_SIZE ||
            e->compressed_size > a.cd_offset_ - e->local_header_offset - LOCAL_SIZE)
            return invalid_archive("Entry data lies outside the archive");
        spans.emplace_back(e->local_header_offset, e->local_header_offset + LOCAL_SIZE + e->compressed_size);
        ++a.count_;
    }
    if (a.count_ != stated_count && (has_end64 || a.count_ % END_COUNT_RANGE != stated_count))
        return invalid_archive("Invalid number of entries");
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].first < spans[i - 1].second) return invalid_archive("Overlapping entries");
    }
    return a;
}

Archive::Cursor::Cursor(const Archive& archive)
        : archive_(&archive),
      // Every record lies inside the directory, so its size is always enough.
      buffer_(static_cast<size_t>(std::min<uint64_t>(CURSOR_BUFFER_BYTES, archive.cd_size_))),
      file_pos_(archive.cd_offset_) {}

Result<void> Archive::Cursor::ensure(size_t bytes) {
    if (end_ - begin_ >= bytes) return {};
    const uint64_t cd_end = archive_->cd_offset_ + archive_->cd_size_;
    if (bytes - (end_ - begin_) > cd_end - file_pos_) return invalid_archive("Truncated central directory");
    std::copy(buffer_.begin() + static_cast<ptrdiff_t>(begin_), buffer_.begin() + static_cast<ptrdiff_t>(end_),
              buffer_.begin());
    end_ -= begin_;
    begin_ = 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_.size() - end_, cd_end - file_pos_));
    if (auto r = read_at(*archive_->file_, file_pos_, std::span(buffer_.data() + end_, want)); !r) return r;
    end_ += want;
    file_pos_ += want;
    return {};
}

bool Archive::Cursor::at_end() const {
    return begin_ == end_ && file_pos_ == archive_->cd_offset_ + archive_->cd_size_;
}

Result<Entry> Archive::Cursor::next() {
    if (auto r = ensure(CENTRAL_SIZE); !r) return Error{r.error()};
    const uint8_t* h = buffer_.data() + begin_;
    if (le32(h) != SIG_CENTRAL) return invalid_archive("Invalid central directory header");
    const size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    const size_t record = CENTRAL_SIZE + name_len + extra_len + comment_len;
    if (auto r = ensure(record); !r) return Error{r.error()};
    h = buffer_.data() + begin_;

    Entry e;
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc32 = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.uncompressed_size = le32(h + 24);
    uint32_t disk = le16(h + 34);
    e.local_header_offset = le32(h + 42);
    const std::string_view raw_name(reinterpret_cast<const char*>(h + CENTRAL_SIZE), name_len);
    const std::span<const uint8_t> extra(h + CENTRAL_SIZE + name_len, extra_len);
    const bool want_usize = e.uncompressed_size == 0xFFFFFFFF, want_csize = e.compressed_size == 0xFFFFFFFF,
               want_offset = e.local_header_offset == 0xFFFFFFFF, want_disk = disk == 0xFFFF;

    bool have_unicode = false;
    std::string unicode_name;
    // Extra fields; trailing bytes too short for a field header are ignored.
    for (size_t pos = 0; pos + 4 <= extra.size();) {
        const uint16_t id = le16(extra.data() + pos);
        const size_t size = le16(extra.data() + pos + 2);
        if (pos + 4 + size > extra.size()) break;
        const std::span<const uint8_t> data = extra.subspan(pos + 4, size);
        if (id == EXTRA_ZIP64) {
            if (auto r = apply_zip64(data, want_usize, want_csize, want_offset, want_disk, e, disk); !r)
                return Error{r.error()};
        } else if (id == EXTRA_UNICODE_PATH) {
            if (size < 5) return invalid_archive("Invalid Unicode Path extra field");
            if (data[0] == 1) {
                const auto crc = static_cast<uint32_t>(
                    ::crc32_z(0, reinterpret_cast<const Bytef*>(raw_name.data()), raw_name.size()));
                if (crc != le32(data.data() + 1)) return invalid_archive("Unicode Path does not match the file name");
                have_unicode = true;
                unicode_name.assign(reinterpret_cast<const char*>(data.data() + 5), size - 5);
            }
        }
        pos += 4 + size;
    }
    if (disk != 0) return multi_disk();
    e.name = have_unicode ? decode_entry_name(unicode_name, true) : decode_entry_name(raw_name, e.flags & FLAG_UTF8);
    begin_ += record;
    return e;
}

Result<EntryData> Archive::open_entry(const Entry& e) const {
    if (e.flags & FLAG_ENCRYPTED) return unsupported_archive("Password required to decrypt file");
    switch (e.method) {
        case METHOD_STORED:
        case METHOD_DEFLATE:
        case METHOD_DEFLATE64:
        case METHOD_BZIP2:
        case METHOD_LZMA:
        case METHOD_ZSTANDARD:
        case METHOD_XZ:
            break;
        default:
            return unsupported_archive("Compression method not supported");
    }
    // Checked against the central directory when the archive was opened.
    uint8_t h[LOCAL_SIZE];
    if (auto r = read_at(*file_, e.local_header_offset, h); !r) return Error{r.error()};
    if (le32(h) != SIG_LOCAL) return invalid_archive("Invalid local file header");
    EntryData d;
    d.offset = e.local_header_offset + LOCAL_SIZE + le16(h + 26) + le16(h + 28);
    d.length = e.compressed_size;
    if (d.offset > cd_offset_ || d.length > cd_offset_ - d.offset)
        return invalid_archive("Entry data lies outside the archive");
    return d;
}

}  // namespace launcher::zip
