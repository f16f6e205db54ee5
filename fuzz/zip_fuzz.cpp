// Fuzzes unzip_to_dir. The first byte picks how the rest is used: as a whole
// archive file, or as the compressed data of one entry wrapped in a sound
// container, which takes every decoder (our Deflate64 one above all) past
// the container checks at once.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "install/zip/zip.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& work_dir() {
    static const fs::path dir = [] {
        // A memory-backed folder when there is one: the disk would set the pace.
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        fs::path d = base / ("zip-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

void put16(std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

std::string wrap(const uint8_t* data, size_t size) {
    static const uint16_t methods[] = {0, 8, 9, 12, 14, 93, 95};
    if (size < 7) return {};
    const uint16_t method = methods[data[0] % 7];
    const uint16_t flags = data[1] & 0x0802;  // UTF-8 names, LZMA end marker
    const uint32_t usize = data[2] | (data[3] << 8) | (data[4] << 16);
    const uint32_t crc = data[5] | (data[6] << 8);
    const std::string name = "dir/entry.bin";
    const std::string packed(reinterpret_cast<const char*>(data + 7), size - 7);
    std::string header;
    put16(header, 20);
    put16(header, flags);
    put16(header, method);
    put32(header, 0);
    put32(header, crc);
    put32(header, static_cast<uint32_t>(packed.size()));
    put32(header, usize);
    put16(header, static_cast<uint32_t>(name.size()));
    put16(header, 0);
    std::string out;
    put32(out, 0x04034b50);
    out += header + name + packed;
    const uint32_t cd_offset = static_cast<uint32_t>(out.size());
    std::string central;
    put32(central, 0x02014b50);
    put16(central, 20);
    central += header;
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, 0);
    central += name;
    out += central;
    put32(out, 0x06054b50);
    put32(out, 0);
    put16(out, 1);
    put16(out, 1);
    put32(out, static_cast<uint32_t>(central.size()));
    put32(out, cd_offset);
    put16(out, 0);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string archive = (data[0] & 1) ? wrap(data + 1, size - 1)
                                              : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    const fs::path file = work_dir() / "input.zip";
    const fs::path out = work_dir() / "out";
    {
        std::ofstream f(file, std::ios::binary | std::ios::trunc);
        f.write(archive.data(), static_cast<std::streamsize>(archive.size()));
    }
    (void)launcher::unzip_to_dir(file, out);
    std::error_code ec;
    fs::remove_all(out, ec);
    return 0;
}
