/*
 * Serves the page's files from a table of Brotli-compressed entries. asset_lookup_keys
 * percent-decodes and normalises a request path into candidate keys. find_asset tries those keys
 * in order, decompresses the first stored entry it finds and labels it with a content type based
 * on the key's extension. The last candidate is always "/index.html", so unknown paths land on the
 * page.
 */
#include "host/assets.hpp"

#include <brotli/decode.h>

#include <memory>

#include "base/utf8.hpp"

namespace launcher::host {

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;

    std::string out;
    unsigned char buffer[BROTLI_CHUNK_BYTES];
    const uint8_t* next_in = data;
    size_t avail_in = size;
    for (;;) {
        uint8_t* next_out = buffer;
        size_t avail_out = sizeof buffer;
        BrotliDecoderResult r =
            BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
        switch (r) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream mean the entry is not what we stored.
                if (avail_in != 0) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode_lossy(std::string_view path) {
    std::string bytes;
    bytes.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // An escape needs two characters after the percent sign; a short or non-hex escape such as
        // "%4" or "%zz" is copied as it stands.
        if (path[i] == '%' && i + 2 < path.size()) {
            int hi = hex_value(path[i + 1]);
            int lo = hex_value(path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(path[i]);
    }

    return decode_utf8_lossy(bytes);
}

std::vector<std::string> asset_lookup_keys(std::string_view request_path) {
    std::string_view path = request_path;
    // Only one trailing slash is dropped, so "/a/" and "/a" give the same keys.
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string decoded = percent_decode_lossy(path);
    std::string_view p = decoded;
    if (p.empty()) {
        p = "index.html";
    } else if (p.front() == '/') {
        p.remove_prefix(1);
    }

    // Empty and "." parts name nothing; ".." is kept as a part of its own, and
    // since no stored key contains one, it can only fall through to the page.
    std::string key;
    std::size_t start = 0;
    // The <= lets the loop read the part after the last slash; start then passes the size and the
    // loop ends. For example, "docs/./a" gives the key "/docs/a" and the candidates "/docs/a",
    // "/docs/a.html", "/docs/a/index.html" and "/index.html".
    while (start <= p.size()) {
        std::size_t end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        std::string_view part = p.substr(start, end - start);
        if (!part.empty() && part != ".") {
            key += '/';
            key.append(part);
        }
        start = end + 1;
    }
    // A path made only of empty or "." parts leaves the root key "/".
    if (key.empty()) key.push_back('/');

    return {key, key + ".html", key + "/index.html", "/index.html"};
}

std::string content_type_for(std::string_view key) {
    struct Type {
        std::string_view extension;
        std::string_view content_type;
    };
    static constexpr Type types[] = {
        {".html", "text/html"},         {".js", "text/javascript"},      {".mjs", "text/javascript"},
        {".css", "text/css"},           {".json", "application/json"},   {".svg", "image/svg+xml"},
        {".png", "image/png"},          {".ico", "image/x-icon"},        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},  {".txt", "text/plain"},
    };
    std::size_t slash = key.rfind('/');
    std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    for (const Type& t : types) {
        // The name must be longer than the extension, so a file named ".js" gets no type. Matching
        // is case-sensitive, so "APP.JS" is served as application/octet-stream.
        if (name.size() > t.extension.size() && name.ends_with(t.extension)) return std::string(t.content_type);
    }
    return "application/octet-stream";
}

std::optional<Asset> find_asset(AssetStore store, std::string_view request_path) {
    // The candidate order sets precedence: the exact key beats its .html and index forms, and all
    // of them beat the page fallback.
    for (const std::string& key : asset_lookup_keys(request_path)) {
        for (const AssetEntry& entry : store) {
            if (entry.key != key) continue;
            if (auto bytes = brotli_decompress(entry.data, entry.size)) {
                return Asset{std::move(*bytes), content_type_for(key)};
            }
            // The break skips any later entry with the same key and moves on to the next candidate
            // key.
            break;  // an entry that does not decompress counts as missing
        }
    }
    return std::nullopt;
}

}  // namespace launcher::host
