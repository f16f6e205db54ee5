// Deflate64 ("enhanced deflate"): Deflate with a 64 KiB window, length code
// 285 standing for 3 + 16 extra bits, and distance codes 30 and 31 with 14
// extra bits each. No system library decodes it, so this is our own decoder,
// laid out like zlib's fast path: a 64-bit bit buffer refilled eight bytes at
// a time, and Huffman tables with a multi-bit primary lookup plus subtables
// for the few longer codes.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "install/zip/decoders.hpp"

namespace launcher::zip {
namespace {

// Every failure inside Decoder is thrown as one of these, and inflate64 turns its text into an
// Error, so the decoding loops need no result checks.
struct Failure {
    std::string text;
};

// Prefixes format errors; read and write failures are thrown with the reader's or writer's own
// text instead.
[[noreturn]] void corrupt(const char* what) { throw Failure{std::string("corrupt deflate64 stream: ") + what}; }

constexpr const char* TRUNCATED = "unexpected end of compressed data";

// Table entry: bits 0-3 code length (for a subtable link, the primary bits),
// bits 4-7 flags, bits 8-12 extra bits (for a link, the subtable's bits),
// bits 16-31 the value (literal, base length or distance, subtable start).
constexpr uint32_t LITERAL = 0x10, END_OF_BLOCK = 0x20, SUBTABLE = 0x40, INVALID = 0x80;

// Width of the first lookup for each alphabet. A longer code is resolved by a second lookup in a
// subtable.
constexpr unsigned LITLEN_PRIMARY = 10, DIST_PRIMARY = 8, CODELEN_PRIMARY = 7;
constexpr unsigned MAX_CODE_BITS = 15;
// Symbols 286 and 287 of the 288 literal/length symbols decode as INVALID. All 32 distance symbols
// are used by Deflate64.
constexpr size_t LITLEN_SYMBOLS = 288, DIST_SYMBOLS = 32, CODELEN_SYMBOLS = 19;

constexpr size_t WINDOW_BYTES = 65536;
// Length code 285 gives up to 3 + 65535 bytes. The buffer keeps this much room past limit_,
// because a match may start just below it.
constexpr size_t MAX_MATCH = 3 + 65535;
// Bounds for flush_bytes_: a 10 KB entry still gets a 64 KiB stretch, and a 5 MB one gets 1 MiB.
constexpr size_t MIN_FLUSH_BYTES = size_t{64} << 10;
constexpr size_t MAX_FLUSH_BYTES = size_t{1} << 20;
constexpr size_t COPY_SLACK = 64;  // match copies may run a few bytes past their end

// Indexed by symbol minus 257. Index 28 (symbol 285) is 3 with 16 extra bits, in place of
// Deflate's fixed 258.
constexpr uint16_t LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// The last two entries serve distance codes 30 and 31. Code 31 with all 14 extra bits set gives
// 49153 + 16383 = 65536, the whole window.
constexpr uint16_t DIST_BASE[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint8_t DIST_EXTRA[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which a dynamic header sends the 3-bit lengths of the code-length alphabet. Symbols
// that are not sent keep length 0.
constexpr uint8_t CODELEN_ORDER[CODELEN_SYMBOLS] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The primary lookup fills entry[0, 1 << primary), and build() appends equal-sized subtables after
// it.
template <size_t Capacity>
struct Table {
    uint32_t entry[Capacity];
    unsigned primary = 0;

    // Canonical Huffman code from code lengths; `info` gives each symbol's
    // entry without its length. An incomplete code is accepted only when it
    // is a single one-bit code (`allow_single`), as zlib does.
    void build(const uint8_t* lengths, size_t n, const uint32_t* info, unsigned primary_bits, bool allow_single) {
        primary = primary_bits;
        unsigned count[MAX_CODE_BITS + 1] = {};
        for (size_t s = 0; s < n; ++s) ++count[lengths[s]];
        // Length 0 marks an unused symbol, which takes no code space.
        count[0] = 0;
        unsigned max_len = 0;
        // `left` counts the unassigned codes at the current length and doubles with each bit.
        // Lengths {1,2,2} give 2-1=1, then 2-2=0, a complete code. Lengths {1,1,1} give 2-3=-1,
        // which is over-subscribed.
        int left = 1;
        for (unsigned len = 1; len <= MAX_CODE_BITS; ++len) {
            left = 2 * left - static_cast<int>(count[len]);
            if (left < 0) corrupt("over-subscribed code");
            if (count[len]) max_len = len;
        }
        // The only incomplete code accepted is one symbol with a 1-bit code; the other half of its
        // table stays INVALID. An all-zero set passes only when allow_single is set.
        if (left > 0 && max_len != 0 && !(allow_single && max_len == 1)) corrupt("incomplete code");
        if (max_len == 0 && !allow_single) corrupt("empty code");

        const size_t primary_size = size_t{1} << primary;
        // All subtables of one table share the width of its longest code. A 15-bit literal/length
        // code gives 5 bits, so each primary prefix gets 32 entries.
        const unsigned sub_bits = max_len > primary ? max_len - primary : 0;
        for (size_t i = 0; i < primary_size; ++i) entry[i] = INVALID;
        // Zero marks a prefix that has no subtable yet, since every real start is at least
        // primary_size.
        uint16_t sub_start[1u << LITLEN_PRIMARY] = {};
        size_t next_free = primary_size;

        unsigned next_code[MAX_CODE_BITS + 2] = {};
        // Canonical order: the first code of each length follows the last code of the shorter
        // length, shifted left by one bit.
        for (unsigned len = 1, code = 0; len <= MAX_CODE_BITS; ++len) {
            code = (code + count[len - 1]) << 1;
            next_code[len] = code;
        }
        for (size_t s = 0; s < n; ++s) {
            const unsigned len = lengths[s];
            if (len == 0) continue;
            const unsigned code = next_code[len]++;
            unsigned reversed = 0;
            // Deflate packs Huffman codes starting from their top bit, but the bit buffer is read
            // from the low end, so the table is indexed by the bit-reversed code.
            for (unsigned b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
            if (len <= primary) {
                const uint32_t e = info[s] | len;
                // A short code fills every slot whose low len bits match. An 8-bit code in a
                // 10-bit table fills 4 slots, 256 apart.
                for (size_t i = reversed; i < primary_size; i += size_t{1} << len) entry[i] = e;
                continue;
            }
            const unsigned prefix = reversed & (primary_size - 1);
            if (sub_start[prefix] == 0) {
                if (next_free + (size_t{1} << sub_bits) > Capacity) corrupt("code table overflow");
                sub_start[prefix] = static_cast<uint16_t>(next_free);
                // In a link entry, the low bits hold the primary width, which decode() drops
                // before the second lookup.
                entry[prefix] = SUBTABLE | primary | (sub_bits << 8) | (static_cast<uint32_t>(next_free) << 16);
                for (size_t i = 0; i < (size_t{1} << sub_bits); ++i) entry[next_free + i] = INVALID;
                next_free += size_t{1} << sub_bits;
            }
            const unsigned sub_len = len - primary;
            const uint32_t e = info[s] | sub_len;
            // The subtable is indexed by the bits after the primary ones. A code shorter than
            // sub_bits fills every (1 << sub_len)-th slot.
            for (size_t i = reversed >> primary; i < (size_t{1} << sub_bits); i += size_t{1} << sub_len)
                entry[sub_start[prefix] + i] = e;
        }
    }
};

// Room for every subtable a code of its alphabet can need.
using LitLenTable = Table<(1u << LITLEN_PRIMARY) + LITLEN_SYMBOLS * (1u << (MAX_CODE_BITS - LITLEN_PRIMARY))>;
using DistTable = Table<(1u << DIST_PRIMARY) + DIST_SYMBOLS * (1u << (MAX_CODE_BITS - DIST_PRIMARY))>;
using CodeLenTable = Table<(1u << CODELEN_PRIMARY)>;

// Per-symbol entries without a code length. Length symbols carry no flag, so codes() treats any
// entry that has no LITERAL, END_OF_BLOCK or INVALID bit as a length.
struct SymbolInfo {
    uint32_t litlen[LITLEN_SYMBOLS];
    uint32_t dist[DIST_SYMBOLS];
    uint32_t codelen[CODELEN_SYMBOLS];
    SymbolInfo() {
        for (uint32_t s = 0; s < 256; ++s) litlen[s] = LITERAL | (s << 16);
        litlen[256] = END_OF_BLOCK;
        for (uint32_t s = 257; s < 286; ++s)
            litlen[s] = (uint32_t{LENGTH_BASE[s - 257]} << 16) | (uint32_t{LENGTH_EXTRA[s - 257]} << 8);
        // The fixed code gives these two symbols codes, but they stand for no length, so decoding
        // one is reported as corrupt.
        litlen[286] = litlen[287] = INVALID;
        for (uint32_t s = 0; s < DIST_SYMBOLS; ++s) dist[s] = (uint32_t{DIST_BASE[s]} << 16) | (uint32_t{DIST_EXTRA[s]} << 8);
        for (uint32_t s = 0; s < CODELEN_SYMBOLS; ++s) codelen[s] = s << 16;
    }
};

static_assert(std::endian::native == std::endian::little, "the bit reader loads little-endian words");

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Decodes one entry's stream from start to end. Its five tables take about 117 KB (two of 10240
// entries, two of 4352, one of 128), and inflate64 builds it on the heap.
class Decoder {
public:
    Decoder(EntryInput& in, EntryWriter& out)
        : input_(in),
          output_(out),
          // Output gathers between flushes in a stretch sized by the entry
          // (bounded either way), followed by room for the longest match.
          flush_bytes_(static_cast<size_t>(std::clamp<uint64_t>(out.expected_size(), MIN_FLUSH_BYTES, MAX_FLUSH_BYTES))),
          window_(new uint8_t[WINDOW_BYTES + flush_bytes_ + MAX_MATCH + COPY_SLACK]) {
        // out_ is where the next byte goes, and flushed_ is the first byte not yet written. Both
        // start at the base, so early matches cannot reach before the first output byte.
        out_ = flushed_ = window_.get();
        // When out_ reaches limit_, the buffer is flushed and the last WINDOW_BYTES slide to the
        // front.
        limit_ = window_.get() + WINDOW_BYTES + flush_bytes_;
    }

    void run() {
        static const SymbolInfo info;
        bool last;
        do {
            // A block header is 3 bits, read from the low end: BFINAL, then the 2-bit type.
            refill();
            last = bits(1);
            const unsigned type = static_cast<unsigned>(bits(2));
            if (type == 0) {
                stored();
            } else if (type == 1) {
                fixed_tables(info);
                codes();
            } else if (type == 2) {
                dynamic_tables(info);
                codes();
            } else {
                corrupt("invalid block type");
            }
            // A block that used zero padding bits as data means the stream is truncated.
            check_not_past_end();
        } while (!last);
        // No match follows the last block, so no window is kept.
        flush(false);
    }

private:
    // Bit input. Bits above bitcnt_ may hold copies of bytes not yet
    // consumed; every reader masks them off.
    void refill() {
        // Eight bytes are ORed in above the held bits, but in_ advances only by the whole bytes
        // that fit. With 10 bits held, it advances (63-10)>>3 = 6 bytes, and 10 + 48 = 58 = 10 |
        // 56.
        if (in_end_ - in_ >= 8) {
            bitbuf_ |= load64(in_) << bitcnt_;
            in_ += (63 - bitcnt_) >> 3;
            bitcnt_ |= 56;
        } else {
            refill_slow();
        }
    }

    void refill_slow() {
        check_not_past_end();
        // Clears the uncounted copies, because this path ORs bytes in one at a time.
        bitbuf_ &= bitcnt_ == 0 ? 0 : ~uint64_t{0} >> (64 - bitcnt_);
        while (bitcnt_ < 56) {
            // Input may end in the middle of a refill. Zero bytes fill the buffer, counted in
            // padding_, with at most 16 of them.
            if (in_ == in_end_ && !pull()) {
                // Past the end: zeros, counted, so that using them is caught.
                if (++padding_ > 16) throw Failure{TRUNCATED};
                bitcnt_ += 8;
                continue;
            }
            bitbuf_ |= uint64_t{*in_++} << bitcnt_;
            bitcnt_ += 8;
        }
    }

    bool pull() {
        // Once padding has started, no chunk is read again, since zeros already sit above the real
        // bytes.
        if (padding_ > 0) return false;
        auto chunk = input_.next();
        if (!chunk) throw Failure{chunk.error()};
        if (chunk->empty()) return false;
        in_ = chunk->data();
        in_end_ = in_ + chunk->size();
        return true;
    }

    void check_not_past_end() const {
        // Padding sits at the top of the buffer, so holding fewer than padding_*8 bits means some
        // of it was consumed.
        if (bitcnt_ < padding_ * 8) throw Failure{TRUNCATED};
    }

    // n must not exceed bitcnt_. Callers refill before each group of reads, and a group is at most
    // 31 bits: a 15-bit code plus 16 extra bits.
    uint64_t bits(unsigned n) {
        const uint64_t v = bitbuf_ & ((uint64_t{1} << n) - 1);
        drop(n);
        return v;
    }
    void drop(unsigned n) {
        bitbuf_ >>= n;
        bitcnt_ -= n;
    }

    template <class T>
    uint32_t decode(const T& table) {
        uint32_t e = table.entry[bitbuf_ & ((1u << table.primary) - 1)];
        if (e & SUBTABLE) {
            drop(table.primary);
            e = table.entry[(e >> 16) + (bitbuf_ & ((1u << ((e >> 8) & 31)) - 1))];
        }
        // An INVALID entry has length 0, so nothing is dropped and the caller reports the error.
        drop(e & 15);
        return e;
    }

    void flush(bool keep_window) {
        if (out_ > flushed_) {
            if (auto r = output_.write(flushed_, static_cast<size_t>(out_ - flushed_)); !r) throw Failure{r.error()};
        }
        if (keep_window) {
            // Needs WINDOW_BYTES of output before out_, which holds whenever out_ has reached
            // limit_.
            std::memmove(window_.get(), out_ - WINDOW_BYTES, WINDOW_BYTES);
            out_ = window_.get() + WINDOW_BYTES;
        }
        flushed_ = out_;
    }

    void stored() {
        // Stored data starts on a byte boundary, so from here bitcnt_ stays a multiple of 8.
        drop(bitcnt_ & 7);
        refill();
        const auto len = static_cast<size_t>(bits(16));
        if (bits(16) != (~len & 0xFFFF)) corrupt("invalid stored block lengths");
        check_not_past_end();
        if (out_ >= limit_) flush(true);
        size_t left = len;
        // Bytes already in the bit buffer come first. The raw copy then resumes at in_, which
        // refill() left on the first byte it had not counted.
        while (left > 0 && bitcnt_ >= 8) {
            if (bitcnt_ <= padding_ * 8) throw Failure{TRUNCATED};
            *out_++ = static_cast<uint8_t>(bits(8));
            --left;
        }
        if (left == 0) return;
        // bitcnt_ is 0 here, being a multiple of 8 below 8. This also clears any copies left by
        // the fast refill.
        bitbuf_ = 0;
        while (left > 0) {
            if (in_ == in_end_ && !pull()) throw Failure{TRUNCATED};
            const size_t n = std::min(left, static_cast<size_t>(in_end_ - in_));
            std::memcpy(out_, in_, n);
            out_ += n;
            in_ += n;
            left -= n;
        }
    }

    void fixed_tables(const SymbolInfo& info) {
        // The fixed tables are built on first use and reused by later fixed blocks.
        if (!fixed_built_) {
            uint8_t lengths[LITLEN_SYMBOLS];
            // The fixed Deflate lengths. Distances get 32 five-bit codes, so codes 30 and 31 can
            // be reached.
            for (size_t s = 0; s < LITLEN_SYMBOLS; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
            fixed_litlen_.build(lengths, LITLEN_SYMBOLS, info.litlen, LITLEN_PRIMARY, false);
            uint8_t dist_lengths[DIST_SYMBOLS];
            std::memset(dist_lengths, 5, sizeof dist_lengths);
            fixed_dist_.build(dist_lengths, DIST_SYMBOLS, info.dist, DIST_PRIMARY, false);
            fixed_built_ = true;
        }
        litlen_ = &fixed_litlen_;
        dist_ = &fixed_dist_;
    }

    void dynamic_tables(const SymbolInfo& info) {
        refill();
        // Gives 257-288 literal/length lengths, 1-32 distance lengths and 4-19 code-length
        // lengths.
        const size_t nlit = bits(5) + 257, ndist = bits(5) + 1, ncode = bits(4) + 4;
        uint8_t code_lengths[CODELEN_SYMBOLS] = {};
        for (size_t i = 0; i < ncode; ++i) {
            refill();
            code_lengths[CODELEN_ORDER[i]] = static_cast<uint8_t>(bits(3));
        }
        codelen_.build(code_lengths, CODELEN_SYMBOLS, info.codelen, CODELEN_PRIMARY, false);

        // One array serves both alphabets, because a repeat may run from the literal/length
        // lengths into the distance lengths.
        uint8_t lengths[LITLEN_SYMBOLS + DIST_SYMBOLS] = {};
        const size_t total = nlit + ndist;
        for (size_t i = 0; i < total;) {
            // One refill covers a code of at most 7 bits plus its up to 7 extra bits.
            refill();
            const uint32_t e = decode(codelen_);
            if (e & INVALID) corrupt("invalid code lengths set");
            const unsigned sym = e >> 16;
            if (sym < 16) {
                lengths[i++] = static_cast<uint8_t>(sym);
                continue;
            }
            uint8_t value = 0;
            size_t repeat;
            // Code 16 repeats the previous length 3-6 times, 17 writes 3-10 zeros, and 18 writes
            // 11-138 zeros.
            if (sym == 16) {
                if (i == 0) corrupt("invalid bit length repeat");
                value = lengths[i - 1];
                repeat = 3 + bits(2);
            } else if (sym == 17) {
                repeat = 3 + bits(3);
            } else {
                repeat = 11 + bits(7);
            }
            if (i + repeat > total) corrupt("invalid bit length repeat");
            std::memset(lengths + i, value, repeat);
            i += repeat;
        }
        if (lengths[256] == 0) corrupt("missing end-of-block code");
        check_not_past_end();
        // A single one-bit code passes for both tables, and an empty distance set passes for
        // literal-only blocks.
        dyn_litlen_.build(lengths, nlit, info.litlen, LITLEN_PRIMARY, true);
        dyn_dist_.build(lengths + nlit, ndist, info.dist, DIST_PRIMARY, true);
        litlen_ = &dyn_litlen_;
        dist_ = &dyn_dist_;
    }

    void codes() {
        const LitLenTable& lit = *litlen_;
        const DistTable& dist = *dist_;
        for (;;) {
            // Checked before each symbol, so at most one literal or match lands past limit_.
            if (out_ >= limit_) {
                check_not_past_end();
                flush(true);
            }
            refill();
            uint32_t e = decode(lit);
            if (e & LITERAL) {
                *out_++ = static_cast<uint8_t>(e >> 16);
                continue;
            }
            if (e & (END_OF_BLOCK | INVALID)) {
                if (e & INVALID) corrupt("invalid literal/length code");
                return;
            }
            const size_t length = (e >> 16) + bits((e >> 8) & 31);
            refill();
            e = decode(dist);
            if (e & INVALID) corrupt("invalid distance code");
            const size_t distance = (e >> 16) + bits((e >> 8) & 31);
            // Once the first slide has happened, out_ sits at least WINDOW_BYTES in, so every
            // distance up to 65536 passes.
            if (distance > static_cast<size_t>(out_ - window_.get())) corrupt("invalid distance too far back");
            copy_match(distance, length);
        }
    }

    void copy_match(size_t distance, size_t length) {
        uint8_t* dst = out_;
        const uint8_t* src = out_ - distance;
        uint8_t* const end = out_ + length;
        // Each chunk reads only bytes already written, so the pattern repeats correctly. The last
        // chunk may overrun end by up to 15 bytes into COPY_SLACK, and those bytes are overwritten
        // later.
        if (distance >= 16) {
            do {
                std::memcpy(dst, src, 16);
                dst += 16;
                src += 16;
            } while (dst < end);
        } else if (distance >= 8) {
            do {
                std::memcpy(dst, src, 8);
                dst += 8;
                src += 8;
            } while (dst < end);
        } else if (distance == 1) {
            std::memset(dst, *src, length);
        } else {
            // Short distances overlap within a chunk, so bytes are copied one at a time. Distance
            // 3 with length 7 after "abc" gives "abcabca".
            for (size_t i = 0; i < length; ++i) dst[i] = src[i];
        }
        out_ = end;
    }

    EntryInput& input_;
    EntryWriter& output_;
    const uint8_t* in_ = nullptr;
    const uint8_t* in_end_ = nullptr;
    uint64_t bitbuf_ = 0;
    unsigned bitcnt_ = 0;
    unsigned padding_ = 0;  // zero bytes fed past the end of the input

    size_t flush_bytes_;
    std::unique_ptr<uint8_t[]> window_;
    uint8_t* out_;
    uint8_t* flushed_;
    uint8_t* limit_;

    // litlen_ and dist_ point at the fixed or dynamic tables, as chosen by the current block's
    // type.
    bool fixed_built_ = false;
    LitLenTable fixed_litlen_, dyn_litlen_;
    DistTable fixed_dist_, dyn_dist_;
    CodeLenTable codelen_;
    const LitLenTable* litlen_ = nullptr;
    const DistTable* dist_ = nullptr;
};

}  // namespace

// Each Failure becomes an Error with its text, and a failed allocation of the decoder or its
// buffer becomes "out of memory".
Result<void> inflate64(EntryInput& in, EntryWriter& out) {
    try {
        auto decoder = std::make_unique<Decoder>(in, out);
        decoder->run();
    } catch (const Failure& f) {
        return Error{f.text};
    } catch (const std::bad_alloc&) {
        return Error{"out of memory"};
    }
    return {};
}

}  // namespace launcher::zip
