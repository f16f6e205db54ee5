// Decompression of one entry's data, by method, from the archive file into an
// EntryWriter. Everything is streamed in large chunks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "install/zip/entry_writer.hpp"
#include "install/zip/zip_archive.hpp"

namespace launcher::zip {

// Limits on the history a decoder may allocate, whatever the entry's header
// asks for. They cover the largest dictionaries the common tools write.
constexpr uint64_t MAX_LZMA_DICTIONARY_BYTES = uint64_t{1536} << 20;
constexpr uint64_t MAX_XZ_MEMORY_BYTES = uint64_t{2} << 30;
constexpr int MAX_ZSTD_WINDOW_LOG = 31;

// The compressed bytes of one entry, read in chunks of the buffer's size.
class EntryInput {
public:
    // Every worker of an extraction holds one such chunk.
    static constexpr size_t CHUNK_BYTES = size_t{256} << 10;

    EntryInput(const os::Handle& file, EntryData data, std::vector<uint8_t>& buffer)
        : file_(file), start_(data.offset), pos_(data.offset), end_(data.offset + data.length), buffer_(buffer) {}

    // The next chunk (`buffer` grows to at most CHUNK_BYTES); empty once all of the entry's bytes were handed out.
    Result<std::span<const uint8_t>> next();
    // Reads up to out.size() bytes straight into `out`; answers the count.
    Result<size_t> read_into(std::span<uint8_t> out);
    uint64_t remaining() const { return end_ - pos_; }
    // Reads from the first byte again.
    void restart();

private:
    const os::Handle& file_;
    uint64_t start_, pos_, end_;
    std::vector<uint8_t>& buffer_;
};

// Memory for one worker's decoders. Histories and tables are mapped from the
// system rather than taken from malloc, where they would stay resident in its
// per-thread arenas (once malloc has raised its mapping threshold after the
// first big history). Blocks an entry gives back are kept for the next
// entries: up to KEPT_RESIDENT_BYTES of them stay resident, so that a run of
// entries of one method (bzip2's 3.6 MB tables for every entry) neither maps
// nor faults its tables in again; the pages of the rest go back to the system.
class DecoderMemory {
public:
    static constexpr size_t KEPT_RESIDENT_BYTES = size_t{4} << 20;

    DecoderMemory() = default;
    ~DecoderMemory();
    DecoderMemory(const DecoderMemory&) = delete;
    DecoderMemory& operator=(const DecoderMemory&) = delete;

    // Starts an entry whose decoder touches at most `bytes` of its memory.
    void begin_entry(uint64_t bytes) { touched_ = bytes; }
    void* allocate(size_t size);
    void release(void* p);

    // Bytes of the kept blocks that are resident between entries.
    uint64_t kept_resident() const { return kept_resident_; }
    // Gives the pages of every kept block back to the system.
    void trim();

private:
    struct Block {
        void* base;
        size_t bytes;
        size_t resident;  // from the start of the block
    };
    void drop(size_t i);
    std::vector<Block> kept_;
    uint64_t kept_resident_ = 0;
    uint64_t touched_ = UINT64_MAX;
};

// A part of one entry's decoding that another worker may run.
class HelperTask {
public:
    virtual ~HelperTask() = default;
    // Answers true to the one caller that runs the task.
    virtual bool claim() = 0;
    // Runs it with the calling worker's decoder memory.
    virtual void run(DecoderMemory& memory) = 0;
    // Decoder memory it touches at most.
    virtual uint64_t memory() const = 0;
};

// Idle workers of an extraction, lent to the decoder of one entry at a time
// (so that what decodes ahead of its turn stays bounded). An offered task
// may run on one of them, or never: whoever offers it runs it unless claim()
// says a worker has it.
class Helpers {
public:
    virtual ~Helpers() = default;
    // False while another entry, named by `entry`, has the helpers.
    virtual bool offer(std::shared_ptr<HelperTask> task, const void* entry) = 0;
    // The entry needs no more help.
    virtual void release(const void* entry) = 0;
    // Threads that may take part, the offering one included.
    virtual unsigned capacity() const = 0;
};

struct DecodeParams {
    uint16_t method = 0;
    uint16_t flags = 0;
    uint64_t uncompressed_size = 0;
};

// Decodes everything into `out` (which checks the size as it grows). The
// caller then checks the size and the CRC-32.
// `helpers`, when given, may take parts of a large entry.
Result<void> decode_entry(const DecodeParams& params, EntryInput& in, EntryWriter& out, DecoderMemory& memory,
                          Helpers* helpers = nullptr);

// Bytes of an entry's data that decoder_memory() looks at.
constexpr size_t DECODER_HEAD_BYTES = 12 + 1024;  // an XZ stream header and the largest block header

// Memory that decoding the entry touches at most, beyond the fixed buffers:
// the decoder's state and the part of its history the entry can fill (never
// more than the entry's own size). `head` is the start of the entry's data
// (up to DECODER_HEAD_BYTES, fewer when the entry is shorter); a header that
// cannot be read gives an estimate from the size alone.
uint64_t decoder_memory(const DecodeParams& params, std::span<const uint8_t> head);

// Deflate64 has no system library: our own decoder.
Result<void> inflate64(EntryInput& in, EntryWriter& out);
Result<void> bunzip2(EntryInput& in, EntryWriter& out, DecoderMemory& memory, Helpers* helpers);

}  // namespace launcher::zip
