// Test-side helpers: a small ZIP writer (for what no installed tool writes,
// and for deliberately broken archives), temporary folders and running the
// real zip/7zz tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ziptest {

namespace fs = std::filesystem;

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

void write_file(const fs::path& path, const std::string& data);
std::string read_file(const fs::path& path);
// Runs a shell command line in `dir`; its exit status.
int run_in(const fs::path& dir, const std::string& command);
// Data that compresses a little, with long repeats, deterministic.
std::string sample_data(size_t size, uint32_t seed);
// Relative path -> content ("/" suffix for folders) of everything below `dir`.
std::vector<std::pair<std::string, std::string>> tree(const fs::path& dir);

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

}  // namespace ziptest
