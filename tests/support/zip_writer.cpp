// A small ZIP writer for tests: every method the launcher reads, ZIP64
// records, and deliberately broken archives that no real tool would write.
#include "zip_writer.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace ziptest {
namespace {

// Little-endian, as ZIP requires: put16 writes the low byte first, so 0x0403 becomes 03 04, and
// put32 and put64 build on it in the same way.
void put16(std::string& s, uint64_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, uint64_t v) {
    put16(s, v & 0xFFFF);
    put16(s, (v >> 16) & 0xFFFF);
}
void put64(std::string& s, uint64_t v) {
    put32(s, v & 0xFFFFFFFF);
    put32(s, v >> 32);
}

// Negative window bits give raw deflate with no zlib header or trailer, which is what ZIP method
// data holds. The deflateBound-sized buffer lets one Z_FINISH call finish the stream.
std::string deflate_raw(const std::string& data) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("zlib");
    std::string out(deflateBound(&z, data.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string bzip2(const std::string& data) {
    // The output can be up to 1% larger than the input plus 600 bytes. BZ2_bzBuffToBuffCompress
    // writes the real length back into size.
    unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 700);
    std::string out(size, '\0');
    if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                 static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
    out.resize(size);
    return out;
}

// One LZMA_FINISH call has to end the stream within a buffer of 1.5 times the input plus 4096. The
// call also ends s, so each caller passes a freshly set-up encoder.
std::string lzma_run(lzma_stream& s, const std::string& data) {
    std::string out(data.size() + data.size() / 2 + 4096, '\0');
    s.next_in = reinterpret_cast<const uint8_t*>(data.data());
    s.avail_in = data.size();
    s.next_out = reinterpret_cast<uint8_t*>(out.data());
    s.avail_out = out.size();
    if (lzma_code(&s, LZMA_FINISH) != LZMA_STREAM_END) throw std::runtime_error("lzma");
    out.resize(s.total_out);
    lzma_end(&s);
    return out;
}

std::string xz(const std::string& data) {
    lzma_stream s = LZMA_STREAM_INIT;
    // The xz container at preset 1, with a CRC64 check.
    if (lzma_easy_encoder(&s, 1, LZMA_CHECK_CRC64) != LZMA_OK) throw std::runtime_error("xz");
    return lzma_run(s, data);
}

// The ZIP form: version 2 bytes, properties size 2 bytes, 5 bytes of
// properties, raw LZMA1 data ending with an end marker (flag bit 1).
std::string lzma_zip(const std::string& data) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 1);
    // Raw LZMA1 keeps no dictionary size in its stream, so the value set here has to reach the
    // reader through the encoded props.
    options.dict_size = 1 << 20;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint8_t props[5];
    if (lzma_properties_encode(&filters[0], props) != LZMA_OK) throw std::runtime_error("lzma props");
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&s, filters) != LZMA_OK) throw std::runtime_error("lzma");
    std::string out;
    out.push_back(9);
    out.push_back(20);
    // Properties size, little-endian, followed by the 5 property bytes.
    put16(out, 5);
    out.append(reinterpret_cast<const char*>(props), 5);
    return out + lzma_run(s, data);
}

std::string zstd(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd");
    out.resize(n);
    return out;
}

}  // namespace

// crc32_z started from 0 gives the standard CRC-32 that ZIP headers store.
uint32_t crc32_of(const std::string& data) {
    return static_cast<uint32_t>(::crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::string compress(uint16_t method, const std::string& data) {
    switch (method) {
        case STORED: return data;
        case DEFLATE: return deflate_raw(data);
        case BZIP2: return bzip2(data);
        case LZMA: return lzma_zip(data);
        case ZSTD: return zstd(data);
        case XZ: return xz(data);
        default: throw std::runtime_error("no writer for this method");
    }
}

// Extra field tag 0x7075. Its data size counts 1 version byte, 4 CRC bytes and the UTF-8 name. The
// CRC defaults to the one of the raw header name; passing crc writes any other value in its place.
std::string unicode_path_field(const std::string& raw_name, const std::string& utf8_name, std::optional<uint32_t> crc) {
    std::string f;
    put16(f, 0x7075);
    put16(f, 5 + utf8_name.size());
    f.push_back(1);
    put32(f, crc.value_or(crc32_of(raw_name)));
    return f + utf8_name;
}

// Local headers and their data build up in body, central records in central, and the end records
// follow. An Entry's compressed, crc and size, when set, are written as they are, so the headers
// can disagree with the data.
std::string build_zip(const std::vector<Entry>& entries, const ArchiveOptions& options) {
    std::string body, central;
    for (const Entry& e : entries) {
        const std::string packed = e.compressed ? *e.compressed : compress(e.method, e.data);
        const uint32_t crc = e.crc.value_or(crc32_of(e.data));
        const uint64_t usize = e.size.value_or(e.data.size());
        const uint64_t offset = body.size();
        uint16_t flags = e.flags;
        // Bit 1 tells a reader that the LZMA data ends with an end marker. It is set only when
        // lzma_zip produced the data.
        if (e.method == LZMA && !e.compressed) flags |= 0x0002;
        std::string extra = e.extra;
        // ZIP64 extra field with tag 1 and 24 data bytes: uncompressed size, compressed size, then
        // offset. It goes ahead of the caller's extra, and the 32-bit header fields hold
        // 0xFFFFFFFF instead.
        if (e.zip64) {
            std::string z;
            put16(z, 0x0001);
            put16(z, 24);
            put64(z, usize);
            put64(z, packed.size());
            put64(z, offset);
            extra = z + extra;
        }
        // The fields from "version needed" onward are the same in local and central headers, so
        // one lambda writes both.
        const auto common = [&](std::string& h) {
            put16(h, e.zip64 ? 45 : 20);
            put16(h, flags);
            put16(h, e.method);
            put16(h, 0);       // time
            put16(h, 0x21);    // date
            put32(h, crc);
            put32(h, e.zip64 ? 0xFFFFFFFF : packed.size());
            put32(h, e.zip64 ? 0xFFFFFFFF : usize);
            put16(h, e.name.size());
            put16(h, extra.size());
        };
        put32(body, 0x04034b50);
        common(body);
        body += e.name + extra + packed;

        put32(central, 0x02014b50);
        put16(central, 0x031E);
        common(central);
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        put32(central, e.external_attributes);
        put32(central, e.zip64 ? 0xFFFFFFFF : offset);
        central += e.name + extra;
    }
    // The central directory starts right after the last entry's data.
    const uint64_t cd_offset = body.size();
    const uint64_t count = options.count.value_or(entries.size());
    std::string out = body + central;
    // The ZIP64 end record's size field is 44: 2+2 for versions, 4+4 for disks, and 8 each for the
    // two counts, the size and the offset. The locator that follows points back at end64 and gives
    // 1 for the total number of disks.
    if (options.zip64_end) {
        const uint64_t end64 = out.size();
        put32(out, 0x06064b50);
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, count);
        put64(out, count);
        put64(out, central.size());
        put64(out, cd_offset);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, end64);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, options.disk_number);
    put16(out, 0);
    // Without zip64_end, put16 keeps only the low 16 bits of the count, so 70000 entries are
    // written as 4464.
    put16(out, options.zip64_end ? 0xFFFF : count);
    put16(out, options.zip64_end ? 0xFFFF : count);
    put32(out, options.zip64_end ? 0xFFFFFFFF : central.size());
    put32(out, options.zip64_end ? 0xFFFFFFFF : cd_offset);
    put16(out, 0);
    return out;
}

}  // namespace ziptest
