/*
 * Tests of the embedded asset store. find_asset percent-decodes and normalises a request path,
 * then looks it up among Brotli-compressed entries, falling back to /index.html when nothing
 * matches or an entry fails to decompress. content_type_for maps extensions to MIME types.
 * percent_decode_lossy decodes and replaces anything that is not valid UTF-8. brotli_decompress
 * accepts only complete streams with nothing after them. The Fixture compresses its texts with the
 * real encoder, so each lookup goes through real decompression.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "host/assets.hpp"

namespace launcher::host {
namespace {

// size is both input and output: the worst-case bound plus slack goes in, and
// BrotliEncoderCompress sets it to the bytes written, to which the vector is then cut.
std::vector<unsigned char> compress(const std::string& text) {
    size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
    std::vector<unsigned char> out(size);
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// Entries are built from keys.back() and blobs.back().data(). Appending to a deque never moves
// existing elements, so entries added earlier still refer to valid keys and bytes.
struct Fixture {
    std::deque<std::string> keys;
    std::deque<std::vector<unsigned char>> blobs;
    std::vector<AssetEntry> entries;

    Fixture() {
        add("/index.html", compress("PAGE"));
        add("/assets/index-BAOPT6N0.js", compress("SCRIPT"));
        add("/platforms.json", compress("MANIFEST"));
        add("/about.html", compress("ABOUT"));
        add("/docs/index.html", compress("DOCS"));
        add("/\xE4\xB8\xAD.txt", compress("CJK"));
        // These bytes are not a valid Brotli stream; they give the decompression-failure case.
        add("/broken.js", {0x1b, 0x03, 0x00, 0xff, 0xff, 0x00});
    }
    void add(const char* key, std::vector<unsigned char> bytes) {
        keys.emplace_back(key);
        blobs.push_back(std::move(bytes));
        entries.push_back(AssetEntry{keys.back(), blobs.back().data(), blobs.back().size()});
    }
    // The entries refer to this fixture's keys and bytes, so the fixture must outlive any lookup
    // in the returned store.
    AssetStore store() const { return entries; }
};

TEST(AssetLookup, RequestPathsFindTheirFile) {
    Fixture fixture;
    struct Case {
        const char* path;
        const char* content;
    };
    // Empty and / serve the page. Trailing and doubled slashes and /./ are normalised away. An
    // extensionless path also matches <path>.html or <path>/index.html, for example /about gives
    // about.html and /docs gives docs/index.html. A folder without its own index, or anything else
    // unmatched, falls back to the page.
    const Case cases[] = {
        {"", "PAGE"},
        {"/", "PAGE"},
        {"/index.html", "PAGE"},
        {"/assets/index-BAOPT6N0.js", "SCRIPT"},
        {"/assets/index-BAOPT6N0.js/", "SCRIPT"},
        {"/platforms.json", "MANIFEST"},
        {"//platforms.json", "MANIFEST"},
        {"/./platforms.json", "MANIFEST"},
        {"/nothing/here", "PAGE"},
        {"/assets/", "PAGE"},
        {"/about", "ABOUT"},
        {"/docs", "DOCS"},
        {"/docs/", "DOCS"},
        // Percent codes are decoded before the lookup.
        {"/index%2Ehtml", "PAGE"},
        {"/platforms%2ejson", "MANIFEST"},
        {"/%E4%B8%AD.txt", "CJK"},
        {"/%FF", "PAGE"},
        // ".." in any spelling names nothing in the store: never a way out of it.
        {"/..", "PAGE"},
        {"/../platforms.json", "PAGE"},
        {"/assets/../platforms.json", "PAGE"},
        {"/%2e%2e/%2e%2e/etc/passwd", "PAGE"},
        {"/%2E%2E%2Fplatforms.json", "PAGE"},
        {"/..%2f..%2fetc%2fpasswd", "PAGE"},
        // An entry that does not decompress counts as missing.
        {"/broken.js", "PAGE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto asset = find_asset(fixture.store(), c.path);
        // Every case must find something, because the fixture holds the page for the fallback.
        ASSERT_TRUE(asset.has_value());
        EXPECT_EQ(asset->bytes, c.content);
    }
}

TEST(AssetLookup, ServesContentTypesByExtension) {
    Fixture fixture;
    struct Case {
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"/", "text/html"},
        {"/assets/index-BAOPT6N0.js", "text/javascript"},
        {"/platforms.json", "application/json"},
        {"/about", "text/html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto asset = find_asset(fixture.store(), c.path);
        ASSERT_TRUE(asset.has_value());
        EXPECT_EQ(asset->content_type, c.type);
    }
    EXPECT_EQ(content_type_for("/x.unknown"), "application/octet-stream");
    // A bare .js with no name before the dot does not count as an extension.
    EXPECT_EQ(content_type_for("/.js"), "application/octet-stream");
}

// Without /index.html the fallback has nothing to return, so unknown and escaping paths give
// nullopt while an exact key still works. An empty store finds nothing.
TEST(AssetLookup, StoreWithoutThePageAnswersNothingForUnknownPaths) {
    auto manifest = compress("MANIFEST");
    const AssetEntry entries[] = {{"/platforms.json", manifest.data(), manifest.size()}};
    EXPECT_FALSE(find_asset(entries, "/").has_value());
    EXPECT_FALSE(find_asset(entries, "/../platforms.json").has_value());
    EXPECT_TRUE(find_asset(entries, "/platforms.json").has_value());
    EXPECT_FALSE(find_asset(AssetStore{}, "/index.html").has_value());
}

TEST(AssetLookup, PercentDecodingReplacesWhatIsNotUtf8) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Malformed escapes (%zz, a lone %, a trailing %4) stay as literal text, and hex digits may be
    // either case. Decoded bytes that are not UTF-8 become EF BF BD: a truncated sequence gives
    // one replacement, the three bytes of an encoded surrogate give three, and %00 yields a real
    // NUL byte.
    const Case cases[] = {
        {"/a%20b", "/a b"},
        {"%2e%2E", ".."},
        {"a%2Fb", "a/b"},
        {"%zz%4", "%zz%4"},
        {"%", "%"},
        {"%E4%B8%AD", "\xE4\xB8\xAD"},
        {"%FF", "\xEF\xBF\xBD"},
        {"%E4%B8", "\xEF\xBF\xBD"},  // a truncated character is one replacement
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
        {"%00", std::string("\0", 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(percent_decode_lossy(c.in), c.out);
    }
}

TEST(Brotli, DecompressesWholeStreamsOnly) {
    std::string big;
    for (int i = 0; i < 5000; ++i) big += std::to_string(i * 7919 % 10007) + ",";
    // The assertion ensures the text spans more than four BROTLI_CHUNK_BYTES, so decompression
    // must produce several chunks of output.
    ASSERT_GT(big.size(), 4 * BROTLI_CHUNK_BYTES);
    auto packed = compress(big);
    auto out = brotli_decompress(packed.data(), packed.size());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, big);

    // Half a stream is rejected rather than returned as partial text.
    EXPECT_FALSE(brotli_decompress(packed.data(), packed.size() / 2).has_value());  // truncated
    auto trailing = packed;
    // One extra byte after a complete stream is enough for rejection.
    trailing.push_back(0x00);
    EXPECT_FALSE(brotli_decompress(trailing.data(), trailing.size()).has_value());
    const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_FALSE(brotli_decompress(garbage, sizeof garbage).has_value());
}

}  // namespace
}  // namespace launcher::host
