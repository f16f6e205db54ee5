// bzip2 entries. A bzip2 stream is a header ("BZh1" to "BZh9"), blocks that
// each begin with the 48-bit mark 0x314159265359 at any bit position and
// decode on their own, and an end mark 0x177245385090 with the CRC of the
// whole stream. A large entry is cut at its block marks and the blocks are
// decoded by idle workers, each block rewritten as a stream of its own for
// libbz2, and written in order.
//
// A mark can also occur by chance inside a block's data. A block cut there
// cannot decode: bzip2 blocks end themselves, so a block that decodes ends
// exactly where the next true mark begins, and the one before a chance mark
// runs out of data. So whatever fails (a chance mark, damage, a block too
// large to hold, a stream that is not the plain form) hands the entry to the
// plain one-after-the-other decoder, which starts again from the beginning
// and writes only what lies beyond the output already written: the result,
// failure text included, is always that of the plain decoder.
#include <bzlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "install/zip/decoders.hpp"

namespace launcher::zip {
namespace {

constexpr const char* TRUNCATED = "unexpected end of compressed data";
constexpr const char* CORRUPT = "corrupt bzip2 stream";
constexpr uint64_t BLOCK_MARK = 0x314159265359;
constexpr uint64_t END_MARK = 0x177245385090;
constexpr uint64_t MARK_MASK = (uint64_t{1} << 48) - 1;
constexpr unsigned MARK_BITS = 48;
constexpr unsigned HEADER_BITS = 32;

// Entries smaller than this are decoded in one piece: they hold few blocks.
constexpr uint64_t PARALLEL_FROM_BYTES = uint64_t{2} << 20;
// A block holds at most 900,000 symbols of at most 20 bits plus its tables,
// under 2.3 MB; a longer stretch between marks is not a block.
constexpr size_t MAX_BLOCK_BYTES = size_t{2560} << 10;
// Compressed blocks held at once, over all blocks of one entry.
constexpr size_t MAX_HELD_INPUT_BYTES = size_t{4} << 20;
// Output a block decoded ahead of its turn may hold before it waits: a
// block's output is mostly below 2 MiB, so a worker seldom waits.
constexpr size_t MAX_AHEAD_OUTPUT_BYTES = size_t{2} << 20;
constexpr size_t OUTPUT_CHUNK_BYTES = size_t{128} << 10;

void* bzip2_alloc(void* memory, int items, int size) {
    if (items < 0 || size < 0) return nullptr;
    return static_cast<DecoderMemory*>(memory)->allocate(static_cast<size_t>(items) * static_cast<size_t>(size));
}
void bzip2_free(void* memory, void* p) { static_cast<DecoderMemory*>(memory)->release(p); }

// Runs libbz2 over the chunks `next_input` gives (empty: none left) into
// `out` (space() and commit(n), as EntryWriter) until the stream ends.
template <class NextInput, class Output>
Result<void> run_bzip2(DecoderMemory& memory, NextInput&& next_input, Output& out) {
    bz_stream s{};
    s.bzalloc = bzip2_alloc;
    s.bzfree = bzip2_free;
    s.opaque = &memory;
    if (::BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return Error{"out of memory"};
    const std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&s, ::BZ2_bzDecompressEnd);
    for (;;) {
        auto chunk = next_input();
        if (!chunk) return Error{chunk.error()};
        if (chunk->empty()) return Error{TRUNCATED};
        s.next_in = const_cast<char*>(reinterpret_cast<const char*>(chunk->data()));
        s.avail_in = static_cast<unsigned>(chunk->size());
        do {
            const auto room = out.space();
            s.next_out = reinterpret_cast<char*>(room.data());
            s.avail_out = static_cast<unsigned>(room.size());
            const int rc = ::BZ2_bzDecompress(&s);
            if (auto r = out.commit(room.size() - s.avail_out); !r) return r;
            if (rc == BZ_STREAM_END) return {};
            if (rc == BZ_MEM_ERROR) return Error{"out of memory"};
            if (rc != BZ_OK) return Error{CORRUPT};
        } while (s.avail_in > 0 || s.avail_out == 0);
    }
}

// Passes output on to an EntryWriter after dropping its first `skip` bytes.
class SkippingOutput {
public:
    SkippingOutput(EntryWriter& out, uint64_t skip) : out_(out), skip_(skip) {}
    std::span<uint8_t> space() { return skip_ > 0 ? std::span<uint8_t>(scratch_) : out_.space(); }
    Result<void> commit(size_t n) {
        if (skip_ == 0) return out_.commit(n);
        const size_t dropped = static_cast<size_t>(std::min<uint64_t>(skip_, n));
        skip_ -= dropped;
        return out_.write(scratch_.data() + dropped, n - dropped);
    }

private:
    EntryWriter& out_;
    uint64_t skip_;
    std::vector<uint8_t> scratch_ = std::vector<uint8_t>(OUTPUT_CHUNK_BYTES);
};

// The plain decoder over the whole entry, writing what lies past `skip`.
Result<void> bunzip2_from(EntryInput& in, EntryWriter& out, DecoderMemory& memory, uint64_t skip) {
    in.restart();
    SkippingOutput output(out, skip);
    return run_bzip2(memory, [&] { return in.next(); }, output);
}

// The entry's writer, noting whether a failure was its own (the recorded
// size passed, a failed write) rather than the decoder's.
struct WatchedOutput {
    EntryWriter& out;
    bool failed = false;
    std::span<uint8_t> space() { return out.space(); }
    Result<void> commit(size_t n) { return watch(out.commit(n)); }
    Result<void> write(const uint8_t* data, size_t n) { return watch(out.write(data, n)); }
    Result<void> watch(Result<void> r) {
        if (!r) failed = true;
        return r;
    }
};

// Appends bits, most significant first, to a byte vector.
class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
    void put(uint64_t value, unsigned bits) {
        while (bits > 0) {
            const unsigned take = std::min(bits, 8u - used_);
            const auto part = static_cast<uint8_t>((value >> (bits - take)) & ((1u << take) - 1));
            if (used_ == 0) out_.push_back(0);
            out_.back() = static_cast<uint8_t>(out_.back() | (part << (8 - used_ - take)));
            used_ = (used_ + take) % 8;
            bits -= take;
        }
    }

private:
    std::vector<uint8_t>& out_;
    unsigned used_ = 0;
};

// One block of an entry, cut out as a stream of its own, and the output it
// has made ahead of its turn.
class Block final : public HelperTask {
public:
    Block(std::vector<uint8_t> stream, uint64_t memory)
        : stream_(std::move(stream)), input_bytes_(stream_.size()), memory_(memory) {}

    bool claim() override { return !claimed_.exchange(true); }
    uint64_t memory() const override { return memory_; }
    size_t input_bytes() const { return input_bytes_; }

    // Decoded by a worker, into bounded chunks the entry's owner takes.
    void run(DecoderMemory& memory) override {
        struct Ahead {
            Block& block;
            std::vector<uint8_t> chunk = std::vector<uint8_t>(OUTPUT_CHUNK_BYTES);
            size_t used = 0;
            std::span<uint8_t> space() { return {chunk.data() + used, chunk.size() - used}; }
            Result<void> commit(size_t n) {
                used += n;
                if (used < chunk.size()) return {};
                return flush();
            }
            Result<void> flush() {
                if (used == 0) return {};
                chunk.resize(used);
                std::unique_lock lock(block.mutex_);
                block.changed_.wait(lock, [&] { return block.ahead_bytes_ < MAX_AHEAD_OUTPUT_BYTES || block.abandoned_; });
                if (block.abandoned_) return Error{"abandoned"};
                block.ahead_bytes_ += chunk.size();
                block.ahead_.push_back(std::move(chunk));
                block.changed_.notify_all();
                chunk = std::vector<uint8_t>(OUTPUT_CHUNK_BYTES);
                used = 0;
                return {};
            }
        };
        Result<void> result;
        try {
            Ahead ahead{*this};
            result = decode(memory, ahead);
            if (result) result = ahead.flush();
        } catch (const std::bad_alloc&) {
            result = Error{"out of memory"};
        }
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
        done_ = true;
        changed_.notify_all();
    }

    // By whoever claimed the block. Its input goes at once: an offer of it
    // may wait in the helpers' queue long after.
    template <class Output>
    Result<void> decode(DecoderMemory& memory, Output& out) {
        bool given = false;
        const std::span<const uint8_t> all(stream_);
        auto result = run_bzip2(memory, [&]() -> Result<std::span<const uint8_t>> {
            if (given) return std::span<const uint8_t>{};
            given = true;
            return all;
        }, out);
        std::vector<uint8_t>().swap(stream_);
        return result;
    }

    // Moves the block's output into `out` as it comes, until it is done.
    Result<void> drain(WatchedOutput& out) {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return !ahead_.empty() || done_; });
            if (ahead_.empty()) return std::move(result_);
            std::vector<uint8_t> chunk = std::move(ahead_.front());
            ahead_.pop_front();
            ahead_bytes_ -= chunk.size();
            changed_.notify_all();
            lock.unlock();
            if (auto r = out.write(chunk.data(), chunk.size()); !r) return r;
            lock.lock();
        }
    }

    // Nobody takes the block any more; a worker decoding it stops.
    void abandon() {
        if (claim()) std::vector<uint8_t>().swap(stream_);
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        changed_.notify_all();
    }

private:
    std::vector<uint8_t> stream_;
    const size_t input_bytes_;
    const uint64_t memory_;
    std::atomic<bool> claimed_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<uint8_t>> ahead_;
    size_t ahead_bytes_ = 0;
    bool done_ = false;
    bool abandoned_ = false;
    Result<void> result_;
};

// Finds the block marks of an entry in order and cuts the blocks out.
class BlockCutter {
public:
    explicit BlockCutter(EntryInput& in) : in_(in) {}

    // Reads the stream header; false when this is not a plain bzip2 stream
    // starting with a block.
    bool start() {
        if (!fill(HEADER_BITS / 8)) return false;
        if (window_[0] != 'B' || window_[1] != 'Z' || window_[2] != 'h' || window_[3] < '1' || window_[3] > '9')
            return false;
        level_ = window_[3];
        const auto mark = next_mark();
        if (!mark || mark->end || mark->bit != HEADER_BITS) return false;
        block_start_ = mark->bit;
        return true;
    }

    char level() const { return level_; }

    // The next block, as a stream of its own, and its CRC; nothing at the
    // end mark (then `finished`) or when the entry is not cut at true marks
    // that can be held (then not `finished`).
    struct Cut {
        std::vector<uint8_t> stream;
        uint32_t crc;
    };
    std::optional<Cut> next() {
        const auto mark = next_mark();
        if (!mark) return std::nullopt;
        Cut cut{stream_of(block_start_, mark->bit), 0};
        cut.crc = static_cast<uint32_t>(bits_at(block_start_ + MARK_BITS, 32));
        if (mark->end) {
            // The stream's CRC, then nothing but the padding of the last byte.
            const auto bytes = static_cast<size_t>((mark->bit + MARK_BITS + 32 + 7) / 8 - window_start_);
            if (fill(bytes + 1) || window_.size() != bytes) return std::nullopt;
            stream_crc_ = static_cast<uint32_t>(bits_at(mark->bit + MARK_BITS, 32));
            finished_ = true;
        }
        block_start_ = mark->bit;
        drop_before(block_start_ / 8);
        return cut;
    }

    bool finished() const { return finished_; }
    uint32_t stream_crc() const { return stream_crc_; }

private:
    struct Mark {
        uint64_t bit;  // from the start of the entry's data
        bool end;
    };

    // Holds at least `bytes` bytes in the window; false when the entry ends first.
    bool fill(size_t bytes) {
        while (window_.size() < bytes && !input_done_) {
            auto chunk = in_.next();
            if (!chunk || chunk->empty()) {
                input_done_ = true;
                break;
            }
            window_.insert(window_.end(), chunk->begin(), chunk->end());
        }
        return window_.size() >= bytes;
    }

    std::optional<Mark> next_mark() {
        for (;;) {
            if (!found_.empty()) {
                const Mark mark = found_.front();
                found_.pop_front();
                return mark;
            }
            if (scanned_ > block_start_ / 8 + MAX_BLOCK_BYTES) return std::nullopt;
            const auto index = static_cast<size_t>(scanned_ - window_start_);
            if (!fill(index + 1)) return std::nullopt;
            register_ = (register_ << 8) | window_[static_cast<size_t>(index)];
            ++scanned_;
            // Marks ending in this byte, the earliest first. The end mark of
            // a stream need not be byte aligned at its end either.
            for (unsigned shift = 8; shift-- > 0;) {
                if (scanned_ * 8 < MARK_BITS + shift) continue;
                const uint64_t bits = (register_ >> shift) & MARK_MASK;
                if (bits == BLOCK_MARK || bits == END_MARK)
                    found_.push_back(Mark{scanned_ * 8 - shift - MARK_BITS, bits == END_MARK});
            }
        }
    }

    uint64_t bits_at(uint64_t bit, unsigned count) {
        uint64_t value = 0;
        for (unsigned i = 0; i < count; ++i, ++bit) {
            const size_t byte = static_cast<size_t>(bit / 8 - window_start_);
            if (byte >= window_.size()) return value << (count - i);
            value = (value << 1) | ((window_[byte] >> (7 - bit % 8)) & 1);
        }
        return value;
    }

    // Bits [from, to) after a stream header, then the end mark and the
    // block's CRC as the stream's CRC.
    std::vector<uint8_t> stream_of(uint64_t from, uint64_t to) {
        std::vector<uint8_t> out{'B', 'Z', 'h', static_cast<uint8_t>(level_)};
        const uint64_t count = to - from;
        out.reserve(4 + count / 8 + 12);
        const unsigned shift = static_cast<unsigned>(from % 8);
        size_t at = static_cast<size_t>(from / 8 - window_start_);
        for (uint64_t whole = count / 8; whole > 0; --whole, ++at) {
            const unsigned hi = window_[at];
            const unsigned lo = shift == 0 ? 0u : window_[at + 1];
            out.push_back(static_cast<uint8_t>((hi << shift) | (lo >> (8 - shift))));
        }
        BitWriter bits(out);
        const auto rest = static_cast<unsigned>(count % 8);
        if (rest > 0) bits.put(bits_at(to - rest, rest), rest);
        bits.put(END_MARK, MARK_BITS);
        bits.put(bits_at(from + MARK_BITS, 32), 32);
        return out;
    }

    void drop_before(uint64_t byte) {
        if (byte <= window_start_) return;
        window_.erase(window_.begin(), window_.begin() + static_cast<ptrdiff_t>(byte - window_start_));
        window_start_ = byte;
    }

    EntryInput& in_;
    std::vector<uint8_t> window_;  // bytes of the entry's data from window_start_
    uint64_t window_start_ = 0;
    uint64_t scanned_ = 0;  // bytes looked at for marks
    uint64_t register_ = 0;
    std::deque<Mark> found_;
    uint64_t block_start_ = 0;
    bool input_done_ = false;
    bool finished_ = false;
    char level_ = '9';
    uint32_t stream_crc_ = 0;
};

uint32_t combine_crc(uint32_t combined, uint32_t block) { return ((combined << 1) | (combined >> 31)) ^ block; }

// The blocks of an entry decoded by this thread and by helpers, in order.
// Answers nothing when the plain decoder must take over.
std::optional<Result<void>> bunzip2_blocks(EntryInput& in, EntryWriter& out, DecoderMemory& memory,
                                           Helpers& helpers) {
    BlockCutter cutter(in);
    if (!cutter.start()) return std::nullopt;
    const uint64_t block_memory = 64 * 1024 + 400000 * static_cast<uint64_t>(cutter.level() - '0');
    WatchedOutput output{out};
    std::deque<std::shared_ptr<Block>> ahead;
    // Whatever ends this call, nobody waits for or decodes a block left behind.
    struct Abandon {
        std::deque<std::shared_ptr<Block>>& blocks;
        Helpers& helpers;
        ~Abandon() {
            helpers.release(&blocks);
            for (auto& block : blocks) block->abandon();
        }
    } abandon{ahead, helpers};
    size_t held = 0;
    uint32_t combined = 0;
    bool cut_all = false;
    const size_t most_ahead = std::max<size_t>(1, helpers.capacity());
    for (;;) {
        while (!cut_all && ahead.size() < most_ahead && held < MAX_HELD_INPUT_BYTES) {
            auto cut = cutter.next();
            if (!cut) {
                if (!cutter.finished()) return std::nullopt;
                cut_all = true;
                break;
            }
            combined = combine_crc(combined, cut->crc);
            auto block = std::make_shared<Block>(std::move(cut->stream), block_memory);
            held += block->input_bytes();
            // Without helpers (another entry has them) no more is cut ahead.
            const bool offered = !ahead.empty() && helpers.offer(block, &ahead);
            ahead.push_back(std::move(block));
            if (cutter.finished()) cut_all = true;
            if (!offered && ahead.size() > 1) break;
        }
        if (ahead.empty()) break;
        const std::shared_ptr<Block> head = ahead.front();
        // The next block in order is decoded here unless a worker has it.
        Result<void> result = head->claim() ? head->decode(memory, output) : head->drain(output);
        if (!result) {
            // The writer's own failures are the plain decoder's too, at the same byte.
            if (output.failed) return result;
            return std::nullopt;
        }
        held -= head->input_bytes();
        ahead.pop_front();
    }
    if (combined != cutter.stream_crc()) return std::nullopt;
    return Result<void>{};
}

}  // namespace

void EntryInput::restart() { pos_ = start_; }

Result<void> bunzip2(EntryInput& in, EntryWriter& out, DecoderMemory& memory, Helpers* helpers) {
    if (helpers && helpers->capacity() > 1 && in.remaining() >= PARALLEL_FROM_BYTES) {
        const uint64_t before = out.produced();
        if (auto done = bunzip2_blocks(in, out, memory, *helpers)) return std::move(*done);
        // Decoded again from the start; what was written stays.
        return bunzip2_from(in, out, memory, out.produced() - before);
    }
    return bunzip2_from(in, out, memory, 0);
}

}  // namespace launcher::zip
