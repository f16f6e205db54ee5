// Build step: writes the launcher's icon as PNG files at the given sizes, drawn
// from the window icon's own pixels, so the desktop and the window show one
// picture and no rendered copy lives in the source tree.
//
//   launcher_render_icons <icon theme folder> <icon name> <size>...
//
// Each size n becomes <icon theme folder>/<n>x<n>/apps/<icon name>.png.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "config/window_icon.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int SOURCE = launcher::config::WINDOW_ICON_SIZE;

// Shrinks the RGBA source to size x size. Every target pixel averages the
// source area it covers (fractional edges weighted), with colours weighted by
// their alpha so the transparent surround does not darken the disc's rim.
std::vector<unsigned char> shrink(std::span<const unsigned char> source, int size) {
    // At full size the file holds the window icon byte for byte.
    if (size == SOURCE) return {source.begin(), source.end()};
    std::vector<unsigned char> out(static_cast<std::size_t>(size) * size * 4);
    const double scale = static_cast<double>(SOURCE) / size;
    for (int oy = 0; oy < size; ++oy) {
        const double y0 = oy * scale, y1 = (oy + 1) * scale;
        for (int ox = 0; ox < size; ++ox) {
            const double x0 = ox * scale, x1 = (ox + 1) * scale;
            double sum[4] = {0, 0, 0, 0};
            for (int sy = static_cast<int>(y0); sy < y1 && sy < SOURCE; ++sy) {
                const double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
                for (int sx = static_cast<int>(x0); sx < x1 && sx < SOURCE; ++sx) {
                    const double w = wy * (std::min<double>(sx + 1, x1) - std::max<double>(sx, x0));
                    const unsigned char* p = &source[(static_cast<std::size_t>(sy) * SOURCE + sx) * 4];
                    const double a = w * p[3];
                    sum[0] += a * p[0];
                    sum[1] += a * p[1];
                    sum[2] += a * p[2];
                    sum[3] += a;
                }
            }
            unsigned char* q = &out[(static_cast<std::size_t>(oy) * size + ox) * 4];
            for (int c = 0; c < 3; ++c) {
                q[c] = sum[3] > 0 ? static_cast<unsigned char>(std::lround(sum[c] / sum[3])) : 0;
            }
            q[3] = static_cast<unsigned char>(std::lround(sum[3] / (scale * scale)));
        }
    }
    return out;
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    put_u32(out, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// An 8-bit RGBA PNG, no interlacing, every row unfiltered.
bool encode_png(const std::vector<unsigned char>& rgba, int size, std::string& png) {
    std::string raw;
    const std::size_t row = static_cast<std::size_t>(size) * 4;
    for (int y = 0; y < size; ++y) {
        raw.push_back('\0');
        raw.append(reinterpret_cast<const char*>(&rgba[y * row]), row);
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK)
        return false;
    packed.resize(packed_size);

    std::string header;
    put_u32(header, static_cast<std::uint32_t>(size));
    put_u32(header, static_cast<std::uint32_t>(size));
    header += std::string("\x08\x06\x00\x00\x00", 5);  // depth 8, RGBA, deflate, no filter set, no interlace
    png = "\x89PNG\r\n\x1a\n";
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", "");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: " << argv[0] << " <icon theme folder> <icon name> <size>...\n";
        return 2;
    }
    const fs::path theme = argv[1];
    const std::string name = argv[2];
    const auto source = launcher::config::window_icon_rgba();
    if (source.size() != static_cast<std::size_t>(SOURCE) * SOURCE * 4) {
        std::cerr << "the window icon has " << source.size() << " bytes\n";
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        char* end = nullptr;
        long size = std::strtol(argv[i], &end, 10);
        if (*argv[i] == '\0' || *end != '\0' || size < 1 || size > SOURCE) {
            std::cerr << "not an icon size from 1 to " << SOURCE << ": " << argv[i] << "\n";
            return 2;
        }
        const int n = static_cast<int>(size);
        std::string png;
        if (!encode_png(shrink(source, n), n, png)) {
            std::cerr << "could not compress the " << n << " pixel icon\n";
            return 1;
        }
        const fs::path folder = theme / (std::to_string(n) + "x" + std::to_string(n)) / "apps";
        std::error_code ec;
        fs::create_directories(folder, ec);
        const fs::path file = folder / (name + ".png");
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << png;
        out.close();
        if (ec || !out) {
            std::cerr << "could not write " << file << "\n";
            return 1;
        }
    }
    return 0;
}
