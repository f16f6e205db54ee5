// A small ZIP writer for tests: every method the launcher reads (for what no
// installed tool writes), ZIP64 records, and deliberately broken archives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ziptest {

enum : uint16_t { STORED = 0, DEFLATE = 8, DEFLATE64 = 9, BZIP2 = 12, LZMA = 14, ZSTD = 93, XZ = 95 };

struct Entry {
    std::string name;  // raw bytes as stored
    std::string data;  // uncompressed
    uint16_t method = STORED;
    uint16_t flags = 0;
    std::optional<std::string> compressed;  // used as is instead of compressing `data`
    std::optional<uint32_t> crc;            // stored instead of the real CRC-32
    std::optional<uint64_t> size;           // stored instead of the real size
    std::string extra;                      // extra fields, in both headers
    bool zip64 = false;                     // sizes and offset through a ZIP64 extra field
    uint32_t external_attributes = 0;       // Unix mode in the high 16 bits
};

struct ArchiveOptions {
    bool zip64_end = false;        // ZIP64 end record and locator
    uint16_t disk_number = 0;      // in the end record
    std::optional<uint64_t> count; // entry count stated in the end record
};

std::string compress(uint16_t method, const std::string& data);
std::string build_zip(const std::vector<Entry>& entries, const ArchiveOptions& options = {});
// An Info-ZIP Unicode Path extra field for a raw name.
std::string unicode_path_field(const std::string& raw_name, const std::string& utf8_name,
                               std::optional<uint32_t> crc = std::nullopt);
uint32_t crc32_of(const std::string& data);

}  // namespace ziptest
