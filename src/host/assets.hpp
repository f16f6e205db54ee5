// The embedded asset store: the page's files, Brotli-compressed and compiled
// into the program, and the rule by which a page request finds one of them.
// The store lives in memory only; no request ever reaches the file system.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.hpp"

namespace launcher::host {

struct AssetEntry {
    std::string_view key;  // "/index.html": the path below the page folder with one leading "/"
    const unsigned char* data;
    std::size_t size;
};

using AssetStore = std::span<const AssetEntry>;

// Working buffer size of the decompressor.
inline constexpr std::size_t BROTLI_CHUNK_BYTES = 4096;

// Decompresses a whole Brotli stream; nothing when it is not one.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size);

// Percent-decodes a request path; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view path);

// The keys a request path is looked up by, in order of preference.
std::vector<std::string> asset_lookup_keys(std::string_view request_path);

// The content type a file of the store is served with, by its extension.
std::string content_type_for(std::string_view key);

// The first candidate key that names an entry that decompresses, decompressed
// afresh on every call; nothing when no candidate answers.
std::optional<Asset> find_asset(AssetStore store, std::string_view request_path);

}  // namespace launcher::host
