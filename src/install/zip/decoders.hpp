// Decompression of one entry's data, by method, from the archive file into an
// EntryWriter. Everything is streamed in large chunks.
#pragma once

#include <cstdint>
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
    static constexpr size_t CHUNK_BYTES = size_t{1} << 20;

    EntryInput(const os::Handle& file, EntryData data, std::vector<uint8_t>& buffer)
        : file_(file), pos_(data.offset), end_(data.offset + data.length), buffer_(buffer) {}

    // The next chunk (`buffer` grows to at most CHUNK_BYTES); empty once all of the entry's bytes were handed out.
    Result<std::span<const uint8_t>> next();
    // Reads up to out.size() bytes straight into `out`; answers the count.
    Result<size_t> read_into(std::span<uint8_t> out);
    uint64_t remaining() const { return end_ - pos_; }

private:
    const os::Handle& file_;
    uint64_t pos_, end_;
    std::vector<uint8_t>& buffer_;
};

struct DecodeParams {
    uint16_t method = 0;
    uint16_t flags = 0;
    uint64_t uncompressed_size = 0;
};

// Decodes everything into `out` (which checks the size as it grows). The
// caller then checks the size and the CRC-32.
Result<void> decode_entry(const DecodeParams& params, EntryInput& in, EntryWriter& out);

// Deflate64 has no system library: our own decoder.
Result<void> inflate64(EntryInput& in, EntryWriter& out);

}  // namespace launcher::zip
