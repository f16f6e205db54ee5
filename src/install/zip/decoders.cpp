#include "install/zip/decoders.hpp"

#include <lzma.h>
#include <zlib.h>
// For ZSTD_createDCtx_advanced, which takes the allocator.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "os/memory.hpp"

namespace launcher::zip {
namespace {

constexpr size_t LZMA_PROPS_SIZE_ZIP = 5;
constexpr size_t LZMA_HEADER_BYTES = 4 + LZMA_PROPS_SIZE_ZIP;
constexpr const char* TRUNCATED = "unexpected end of compressed data";

void* lzma_block_alloc(void* memory, size_t items, size_t size) {
    if (size != 0 && items > SIZE_MAX / size) return nullptr;
    return static_cast<DecoderMemory*>(memory)->allocate(items * size);
}
void lzma_block_free(void* memory, void* p) { static_cast<DecoderMemory*>(memory)->release(p); }
void* zstd_alloc(void* memory, size_t size) { return static_cast<DecoderMemory*>(memory)->allocate(size); }
void zstd_free(void* memory, void* p) { static_cast<DecoderMemory*>(memory)->release(p); }

Result<void> store(EntryInput& in, EntryWriter& out) {
    while (in.remaining() > 0) {
        auto n = in.read_into(out.space());
        if (!n) return Error{n.error()};
        if (auto r = out.commit(*n); !r) return r;
    }
    return {};
}

Result<void> inflate(EntryInput& in, EntryWriter& out) {
    z_stream z{};
    if (::inflateInit2(&z, -MAX_WBITS) != Z_OK) return Error{"out of memory"};
    const std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, ::inflateEnd);
    for (;;) {
        auto chunk = in.next();
        if (!chunk) return Error{chunk.error()};
        if (chunk->empty()) return Error{TRUNCATED};
        z.next_in = const_cast<Bytef*>(chunk->data());
        z.avail_in = static_cast<uInt>(chunk->size());
        do {
            const auto room = out.space();
            z.next_out = room.data();
            z.avail_out = static_cast<uInt>(room.size());
            const int rc = ::inflate(&z, Z_NO_FLUSH);
            if (auto r = out.commit(room.size() - z.avail_out); !r) return r;
            if (rc == Z_STREAM_END) return {};
            if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT)
                return Error{std::string("corrupt deflate stream") + (z.msg ? std::string(": ") + z.msg : "")};
            if (rc == Z_MEM_ERROR) return Error{"out of memory"};
        } while (z.avail_in > 0 || z.avail_out == 0);
    }
}

const char* lzma_text(lzma_ret rc) {
    switch (rc) {
        case LZMA_MEM_ERROR: return "out of memory";
        case LZMA_MEMLIMIT_ERROR: return "unsupported Zip archive: dictionary too large";
        case LZMA_FORMAT_ERROR: return "corrupt XZ stream: not in the XZ format";
        case LZMA_OPTIONS_ERROR: return "unsupported Zip archive: unsupported LZMA options";
        case LZMA_BUF_ERROR: return TRUNCATED;
        default: return "corrupt LZMA data";
    }
}

// Runs an initialised liblzma decoder over the rest of the input; `first`
// holds input already taken from `in`.
Result<void> run_lzma(lzma_stream& s, std::span<const uint8_t> first, EntryInput& in, EntryWriter& out) {
    s.next_in = first.data();
    s.avail_in = first.size();
    bool input_done = false;
    for (;;) {
        if (s.avail_in == 0 && !input_done) {
            auto next = in.next();
            if (!next) return Error{next.error()};
            input_done = next->empty();
            s.next_in = next->data();
            s.avail_in = next->size();
        }
        const size_t before = s.avail_in;
        const auto room = out.space();
        s.next_out = room.data();
        s.avail_out = room.size();
        const lzma_ret rc = ::lzma_code(&s, input_done ? LZMA_FINISH : LZMA_RUN);
        const size_t made = room.size() - s.avail_out;
        if (auto r = out.commit(made); !r) return r;
        if (rc == LZMA_STREAM_END) return {};
        if (rc != LZMA_OK) return Error{lzma_text(rc)};
        if (input_done && made == 0 && before == s.avail_in) return Error{TRUNCATED};
    }
}

Result<void> unlzma(const DecodeParams& p, EntryInput& in, EntryWriter& out, DecoderMemory& memory) {
    // The ZIP form of LZMA: version (2 bytes), size of the properties
    // (2 bytes, always 5), the properties, then raw LZMA data.
    auto chunk = in.next();
    if (!chunk) return Error{chunk.error()};
    if (chunk->size() < LZMA_HEADER_BYTES) return Error{TRUNCATED};
    const uint8_t* h = chunk->data();
    if ((h[2] | (h[3] << 8)) != LZMA_PROPS_SIZE_ZIP) return Error{"corrupt LZMA data: bad properties header"};
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (::lzma_properties_decode(&filters[0], nullptr, h + 4, LZMA_PROPS_SIZE_ZIP) != LZMA_OK)
        return Error{"corrupt LZMA data: bad properties"};
    const std::unique_ptr<void, void (*)(void*)> options(filters[0].options, std::free);
    auto* o = static_cast<lzma_options_lzma*>(filters[0].options);
    // The dictionary never needs to exceed the data it serves.
    const uint64_t wanted = std::max<uint64_t>(LZMA_DICT_SIZE_MIN, std::min<uint64_t>(o->dict_size, p.uncompressed_size));
    if (wanted > MAX_LZMA_DICTIONARY_BYTES) return unsupported_archive("LZMA dictionary too large");
    o->dict_size = static_cast<uint32_t>(wanted);
    // The size is known from the archive; an end marker may follow it.
    filters[0].id = LZMA_FILTER_LZMA1EXT;
    o->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    o->ext_size_low = static_cast<uint32_t>(p.uncompressed_size);
    o->ext_size_high = static_cast<uint32_t>(p.uncompressed_size >> 32);
    const lzma_allocator allocator{lzma_block_alloc, lzma_block_free, &memory};
    lzma_stream s = LZMA_STREAM_INIT;
    s.allocator = &allocator;
    if (const lzma_ret rc = ::lzma_raw_decoder(&s, filters); rc != LZMA_OK) return Error{lzma_text(rc)};
    const std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&s, ::lzma_end);
    if (p.uncompressed_size == 0) return {};
    return run_lzma(s, chunk->subspan(LZMA_HEADER_BYTES), in, out);
}

Result<void> unxz(EntryInput& in, EntryWriter& out, DecoderMemory& memory) {
    const lzma_allocator allocator{lzma_block_alloc, lzma_block_free, &memory};
    lzma_stream s = LZMA_STREAM_INIT;
    s.allocator = &allocator;
    if (const lzma_ret rc = ::lzma_stream_decoder(&s, MAX_XZ_MEMORY_BYTES, 0); rc != LZMA_OK)
        return Error{lzma_text(rc)};
    const std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&s, ::lzma_end);
    return run_lzma(s, {}, in, out);
}

Result<void> unzstd(EntryInput& in, EntryWriter& out, DecoderMemory& memory) {
    const std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> d(
        ::ZSTD_createDCtx_advanced(ZSTD_customMem{zstd_alloc, zstd_free, &memory}), ::ZSTD_freeDCtx);
    if (!d) return Error{"out of memory"};
    ::ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, MAX_ZSTD_WINDOW_LOG);
    size_t pending = 1;  // 0 once a frame has ended exactly
    for (;;) {
        auto chunk = in.next();
        if (!chunk) return Error{chunk.error()};
        if (chunk->empty()) {
            if (pending != 0) return Error{TRUNCATED};
            return {};
        }
        ZSTD_inBuffer ib{chunk->data(), chunk->size(), 0};
        for (;;) {
            const auto room = out.space();
            ZSTD_outBuffer ob{room.data(), room.size(), 0};
            const size_t consumed_before = ib.pos;
            const size_t rc = ::ZSTD_decompressStream(d.get(), &ob, &ib);
            if (::ZSTD_isError(rc))
                return Error{std::string("corrupt Zstandard stream: ") + ::ZSTD_getErrorName(rc)};
            // A call that moved nothing (after a frame filled the buffer
            // exactly) answers a hint for a next frame, not the state.
            if (ob.pos > 0 || ib.pos > consumed_before) pending = rc;
            if (auto r = out.commit(ob.pos); !r) return r;
            if (ib.pos == ib.size && ob.pos < ob.size) break;
        }
    }
}

constexpr uint64_t KiB = 1024;

// liblzma's own count for a filter chain with the history it can fill taken
// at most as large as the entry.
uint64_t lzma_chain_memory(const lzma_filter* filters, uint64_t size) {
    uint64_t total = ::lzma_raw_decoder_memusage(filters);
    if (total == UINT64_MAX) return size;
    for (const lzma_filter* f = filters; f->id != LZMA_VLI_UNKNOWN; ++f) {
        if ((f->id == LZMA_FILTER_LZMA1 || f->id == LZMA_FILTER_LZMA2) && f->options) {
            const uint64_t dict = static_cast<const lzma_options_lzma*>(f->options)->dict_size;
            if (dict > size && total > dict) total -= dict - size;
        }
    }
    return total;
}

uint64_t lzma_memory(uint64_t size, std::span<const uint8_t> head) {
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (head.size() < LZMA_HEADER_BYTES ||
        ::lzma_properties_decode(&filters[0], nullptr, head.data() + 4, LZMA_PROPS_SIZE_ZIP) != LZMA_OK)
        return size + 64 * KiB;
    const uint64_t total = lzma_chain_memory(filters, size);
    std::free(filters[0].options);
    return total;
}

uint64_t xz_memory(uint64_t size, std::span<const uint8_t> head) {
    lzma_stream_flags flags{};
    if (head.size() < LZMA_STREAM_HEADER_SIZE + 1 ||
        ::lzma_stream_header_decode(&flags, head.data()) != LZMA_OK)
        return size + 64 * KiB;
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 1;
    block.check = flags.check;
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(head[LZMA_STREAM_HEADER_SIZE]);
    if (head[LZMA_STREAM_HEADER_SIZE] == 0 || head.size() < LZMA_STREAM_HEADER_SIZE + block.header_size ||
        ::lzma_block_header_decode(&block, nullptr, head.data() + LZMA_STREAM_HEADER_SIZE) != LZMA_OK)
        return size + 64 * KiB;
    const uint64_t total = lzma_chain_memory(filters, size);
    for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) std::free(filters[i].options);
    return total;
}

uint64_t zstd_memory(uint64_t size, std::span<const uint8_t> head) {
    // Context, input block and output block besides the window.
    constexpr uint64_t STATE = 512 * KiB;
    // The frame header's window descriptor (RFC 8878, 3.1.1.1.2); a frame of
    // a single segment keeps all of its content, at most the entry's size.
    uint64_t window = size;
    if (head.size() >= 6 && (head[4] & 0x20) == 0) {
        const unsigned exponent = head[5] >> 3;
        const uint64_t base = uint64_t{1} << (10 + exponent);
        window = std::min(window, base + base / 8 * (head[5] & 7));
    }
    return STATE + window;
}

}  // namespace

namespace {

struct BlockHeader {
    size_t bytes;     // of the whole block, header included
    size_t mapped;    // 1 when mapped, 0 from malloc
    size_t resident;  // at most, from the start, before this entry
    size_t large;     // from the start, asked to be in large pages for this entry
};
constexpr size_t MAPPED_FROM_BYTES = size_t{64} << 10;
// An entry that fills this much of a block (an LZMA or XZ history) reads it
// in large pages: decoding the tree's 30 MB libraries took a quarter less
// time. Only the part the entry fills is asked for, so that no large page
// holds memory the entry would not have touched anyway.
constexpr size_t LARGE_PAGES_FROM_BYTES = size_t{8} << 20;
constexpr size_t KEPT_BLOCKS = 3;

}  // namespace

DecoderMemory::~DecoderMemory() {
    for (const Block& block : kept_) os::unmap_memory(block.base, block.bytes);
}

void DecoderMemory::drop(size_t i) {
    kept_resident_ -= kept_[i].resident;
    os::unmap_memory(kept_[i].base, kept_[i].bytes);
    kept_.erase(kept_.begin() + static_cast<ptrdiff_t>(i));
}

void DecoderMemory::trim() {
    for (Block& block : kept_) {
        if (block.resident > 0) os::discard_memory(block.base, block.resident);
        block.resident = 0;
    }
    kept_resident_ = 0;
}

void* DecoderMemory::allocate(size_t size) {
    if (size > SIZE_MAX / 2) return nullptr;
    size_t bytes = size + sizeof(BlockHeader);
    void* base = nullptr;
    size_t resident = 0;
    bool mapped = bytes >= MAPPED_FROM_BYTES;
    if (!mapped) {
        base = std::malloc(bytes);
    } else {
        size_t best = kept_.size(), outgrown = kept_.size();
        for (size_t i = 0; i < kept_.size(); ++i) {
            if (kept_[i].bytes >= bytes) {
                if (best == kept_.size() || kept_[i].bytes < kept_[best].bytes) best = i;
            } else if (outgrown == kept_.size() || kept_[i].bytes > kept_[outgrown].bytes) {
                outgrown = i;
            }
        }
        if (best != kept_.size()) {
            base = kept_[best].base;
            bytes = kept_[best].bytes;
            resident = kept_[best].resident;
            kept_resident_ -= resident;
            kept_.erase(kept_.begin() + static_cast<ptrdiff_t>(best));
        } else {
            // The largest kept block too small for this one most likely held
            // the same table of the previous, smaller entry: it would only
            // stay resident beside its successor.
            if (outgrown != kept_.size()) drop(outgrown);
            base = os::map_memory(bytes);
        }
    }
    if (base == nullptr) return nullptr;
    size_t large = 0;
    if (mapped) {
        const uint64_t filled = std::min<uint64_t>(touched_, bytes - sizeof(BlockHeader)) + sizeof(BlockHeader);
        if (filled >= LARGE_PAGES_FROM_BYTES) {
            large = static_cast<size_t>(filled);
            os::prefer_large_pages(base, large);
        }
    }
    auto* header = static_cast<BlockHeader*>(base);
    *header = BlockHeader{bytes, mapped, resident, large};
    return header + 1;
}

void DecoderMemory::release(void* p) {
    if (p == nullptr) return;
    auto* header = static_cast<BlockHeader*>(p) - 1;
    if (!header->mapped) return std::free(header);
    // A later, smaller entry that gets this block must fault in small pages.
    if (header->large > 0) os::prefer_small_pages(header, header->large);
    if (kept_.size() >= KEPT_BLOCKS) {
        os::unmap_memory(header, header->bytes);
        return;
    }
    // Decoders fill their tables and histories from the start, and never
    // beyond what the entry touches.
    const size_t page = os::page_size();
    const uint64_t touched = std::min<uint64_t>(touched_, header->bytes - sizeof(BlockHeader)) + sizeof(BlockHeader);
    const size_t used = static_cast<size_t>((std::max<uint64_t>(header->resident, touched) + page - 1) / page * page);
    Block block{header, header->bytes, std::min(used, header->bytes)};
    const size_t allowed = KEPT_RESIDENT_BYTES - std::min<uint64_t>(KEPT_RESIDENT_BYTES, kept_resident_);
    if (block.resident > allowed) {
        const size_t keep = allowed / page * page;
        os::discard_memory(static_cast<uint8_t*>(block.base) + keep, block.resident - keep);
        block.resident = keep;
    }
    kept_resident_ += block.resident;
    kept_.push_back(block);
}

uint64_t decoder_memory(const DecodeParams& p, std::span<const uint8_t> head) {
    const uint64_t size = p.uncompressed_size;
    switch (p.method) {
        case METHOD_STORED: return 0;
        case METHOD_DEFLATE: return 64 * KiB;
        case METHOD_DEFLATE64: return 64 * KiB + std::clamp<uint64_t>(size, 64 * KiB, 1024 * KiB) + 64 * KiB;
        case METHOD_BZIP2: {
            // Four bytes per byte of a block; "BZh1" to "BZh9" give the block size.
            const uint64_t level = head.size() >= 4 && head[3] >= '1' && head[3] <= '9' ? head[3] - '0' : 9;
            return 64 * KiB + 4 * std::min<uint64_t>(size, level * 100000);
        }
        case METHOD_LZMA: return lzma_memory(size, head);
        case METHOD_ZSTANDARD: return zstd_memory(size, head);
        case METHOD_XZ: return xz_memory(size, head);
        default: return 0;
    }
}

Result<std::span<const uint8_t>> EntryInput::next() {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(CHUNK_BYTES, end_ - pos_));
    if (n == 0) return std::span<const uint8_t>{};
    if (buffer_.size() < n) buffer_.resize(n);
    if (auto r = read_at(file_, pos_, std::span(buffer_.data(), n)); !r) return Error{r.error()};
    pos_ += n;
    return std::span<const uint8_t>(buffer_.data(), n);
}

Result<size_t> EntryInput::read_into(std::span<uint8_t> out) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), end_ - pos_));
    if (auto r = read_at(file_, pos_, out.first(n)); !r) return Error{r.error()};
    pos_ += n;
    return n;
}

Result<void> decode_entry(const DecodeParams& p, EntryInput& in, EntryWriter& out, DecoderMemory& memory,
                          Helpers* helpers) {
    switch (p.method) {
        case METHOD_STORED: return store(in, out);
        case METHOD_DEFLATE: return inflate(in, out);
        case METHOD_DEFLATE64: return inflate64(in, out);
        case METHOD_BZIP2: return bunzip2(in, out, memory, helpers);
        case METHOD_LZMA: return unlzma(p, in, out, memory);
        case METHOD_ZSTANDARD: return unzstd(in, out, memory);
        case METHOD_XZ: return unxz(in, out, memory);
        default: return unsupported_archive("Compression method not supported");
    }
}

}  // namespace launcher::zip
