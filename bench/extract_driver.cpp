// Benchmark driver for bench/extract.sh.
//   extract_driver ARCHIVE FOLDER        extracts with unzip_to_dir
//   extract_driver --pack-zstd OUT DIR   writes DIR's files as a ZIP archive
//                                        of Zstandard entries (no installed
//                                        tool writes that method)
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "install/zip/zip.hpp"

namespace {

namespace fs = std::filesystem;

// Appends v as two bytes, low byte first, the little-endian order every ZIP field uses; bits above
// the lowest 16 are dropped.
void put16(std::string& s, uint64_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, uint64_t v) {
    put16(s, v & 0xFFFF);
    put16(s, (v >> 16) & 0xFFFF);
}

// Writes the archive in one pass: each file's local header and Zstandard data, then the central
// directory gathered in memory, then the end record. It returns 0 when the stream is still good,
// and 1 on a compression error or an entry too large for the 32-bit size fields.
int pack_zstd(const fs::path& out_path, const fs::path& dir) {
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    std::string central;
    uint64_t offset = 0, count = 0;
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
    std::vector<char> in_buf(1 << 20), out_buf(ZSTD_CStreamOutSize());
    std::vector<fs::path> files;
    for (const auto& item : fs::recursive_directory_iterator(dir))
        if (item.is_regular_file()) files.push_back(item.path());
    // Sorting fixes the entry order, so packing the same folder twice gives the same bytes.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        const std::string name = fs::relative(file, dir).generic_string();
        std::ifstream in(file, std::ios::binary);
        std::string packed;
        uint32_t crc = 0;
        uint64_t size = 0;
        // Resetting only the session starts a new frame for each file and keeps the level 3 set
        // above.
        ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
        for (;;) {
            in.read(in_buf.data(), static_cast<std::streamsize>(in_buf.size()));
            const size_t n = static_cast<size_t>(in.gcount());
            crc = static_cast<uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(in_buf.data()), n));
            size += n;
            // A short read marks the end of the file. A file of exactly 2 MiB reads 1 MiB twice
            // and then 0 bytes, and that empty read ends the frame; an empty file ends it on the
            // first read.
            const bool last = n < in_buf.size();
            ZSTD_inBuffer ib{in_buf.data(), n, 0};
            for (;;) {
                ZSTD_outBuffer ob{out_buf.data(), out_buf.size(), 0};
                const size_t left = ZSTD_compressStream2(cctx, &ob, &ib, last ? ZSTD_e_end : ZSTD_e_continue);
                if (ZSTD_isError(left)) return 1;
                packed.append(out_buf.data(), ob.pos);
                // With ZSTD_e_continue the loop stops once the input chunk is consumed. With
                // ZSTD_e_end it stops only when a return value of 0 says the frame is fully
                // flushed.
                if (last ? left == 0 : ib.pos == ib.size) break;
            }
            if (last) break;
        }
        if (size > 0xFFFFFFFEu || packed.size() > 0xFFFFFFFEu) return 1;
        // The fields from version needed through extra length are the same in the local header and
        // the central record, so h is built once and used in both.
        std::string h;
        put16(h, 63);
        put16(h, 0x0800);
        put16(h, 93);
        put32(h, 0x00210000);
        put32(h, crc);
        put32(h, packed.size());
        put32(h, size);
        put16(h, name.size());
        put16(h, 0);
        std::string local;
        put32(local, 0x04034b50);
        local += h + name;
        out << local << packed;
        put32(central, 0x02014b50);
        put16(central, 0x031E);
        central += h;
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, offset);
        central += name;
        offset += local.size() + packed.size();
        ++count;
    }
    std::string end;
    put32(end, 0x06054b50);
    put32(end, 0);
    put16(end, count);
    put16(end, count);
    put32(end, central.size());
    put32(end, offset);
    put16(end, 0);
    out << central << end;
    ZSTD_freeCCtx(cctx);
    return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Four arguments with --pack-zstd select packing; any other count except three prints the
    // usage and exits with 2.
    if (argc == 4 && std::string(argv[1]) == "--pack-zstd") return pack_zstd(argv[2], argv[3]);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE FOLDER | --pack-zstd OUT.zip DIR\n", argv[0]);
        return 2;
    }
    const auto result = launcher::unzip_to_dir(argv[1], argv[2]);
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
