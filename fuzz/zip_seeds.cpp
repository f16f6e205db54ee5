// Writes the seed inputs of zip_fuzz into a folder: small archives of every
// shape the reader handles, made with the tests' own ZIP writer, so that the
// fuzzer starts past the container checks and inside each decoder.
//
//   zip_seeds <folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ziptest;

// zip_fuzz reads its first byte as the mode: even, the rest is an archive
// file; odd, the rest is one entry's compressed data behind a small header.
constexpr char WHOLE_ARCHIVE = 0;
constexpr char ONE_ENTRY = 1;
// The methods in the order zip_fuzz picks them by its second byte.
constexpr uint16_t FUZZ_METHODS[] = {STORED, DEFLATE, DEFLATE64, BZIP2, LZMA, ZSTD, XZ};
constexpr uint32_t UNIX_SYMLINK = 0120777u << 16;
constexpr uint32_t UNIX_FILE = 0100644u << 16;

Entry entry(std::string name, std::string data, uint16_t method = STORED) {
    Entry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.method = method;
    return e;
}

// Short text with repeats, but none of 258 bytes: a Deflate stream of it
// is a Deflate64 stream of the same data (they differ only in length code
// 285 and in distances beyond 32 KiB).
std::string text() {
    std::string s;
    for (int i = 0; i < 12; ++i) s += "launcher package " + std::to_string(i * 37) + " platform\n";
    return s;
}

bool write(const fs::path& path, char mode, const std::string& body) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.put(mode);
    f.write(body.data(), static_cast<std::streamsize>(body.size()));
    return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string data = text();
    std::vector<std::pair<std::string, std::string>> archives;
    bool ok = true;

    for (size_t i = 0; i < std::size(FUZZ_METHODS); ++i) {
        const uint16_t method = FUZZ_METHODS[i];
        // No writer makes Deflate64; the Deflate stream above is one.
        Entry e = entry("dir/entry.bin", data, method);
        e.compressed = compress(method == DEFLATE64 ? DEFLATE : method, data);
        if (method == LZMA) e.flags = 0x0002;  // end marker
        archives.emplace_back("method-" + std::to_string(method), build_zip({entry("dir/", ""), e}));

        // The same data for the one-entry mode: method, flags, size (3 bytes)
        // and the low half of the CRC-32, then the compressed bytes.
        const uint32_t crc = crc32_of(data);
        std::string head;
        head.push_back(static_cast<char>(i));
        head.push_back(static_cast<char>(e.flags));
        for (int b = 0; b < 3; ++b) head.push_back(static_cast<char>((data.size() >> (8 * b)) & 0xFF));
        head.push_back(static_cast<char>(crc & 0xFF));
        head.push_back(static_cast<char>((crc >> 8) & 0xFF));
        ok &= write(dir / ("entry-method-" + std::to_string(method)), ONE_ENTRY, head + *e.compressed);
    }

    archives.emplace_back("unsafe-names",
                          build_zip({entry("../evil.txt", "x"), entry("/abs.txt", "x"), entry("\\abs.txt", "x"),
                                     entry("C:\\x.txt", "x"), entry("a/../../x.txt", "x"),
                                     entry("\\\\server\\share\\s.txt", "x"), entry("a/../b.txt", "b"),
                                     entry("dir\\file.txt", "backslash"), entry(std::string("nul\0byte", 8), "x")}));
    Entry link = entry("link", "../outside/target");
    link.external_attributes = UNIX_SYMLINK;
    Entry through = entry("link/inside.txt", "through the link", DEFLATE);
    through.external_attributes = UNIX_FILE;
    archives.emplace_back("symlink", build_zip({link, through}));
    archives.emplace_back("duplicates", build_zip({entry("same.txt", "first"), entry("same.txt", data, DEFLATE),
                                                   entry("same.txt/", ""), entry("folder/", ""),
                                                   entry("folder", "file over a folder")}));
    Entry wide = entry("zip64.bin", data, DEFLATE);
    wide.zip64 = true;
    Entry wide_stored = entry("zip64-stored.bin", "stored", STORED);
    wide_stored.zip64 = true;
    ArchiveOptions zip64_end;
    zip64_end.zip64_end = true;
    archives.emplace_back("zip64", build_zip({wide, wide_stored}, zip64_end));
    Entry named = entry("raw-name.txt", "unicode path");
    named.extra = unicode_path_field("raw-name.txt", "ünïcode.txt");
    Entry utf8 = entry("中文.txt", "utf8");
    utf8.flags = 0x0800;
    archives.emplace_back("names", build_zip({entry("caf\x82.txt", "cp437"), utf8, named}));
    archives.emplace_back("empty", build_zip({}));

    for (const auto& [name, archive] : archives) ok &= write(dir / name, WHOLE_ARCHIVE, archive);
    if (!ok) {
        std::fprintf(stderr, "cannot write the seeds into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
