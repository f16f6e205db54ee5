// The page as the program carries it: the page build's output, embedded and
// served by the host's lookup rule.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <regex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/builtin_table.hpp"
#include "config/app_config.hpp"
#include "host/bridge.hpp"

namespace launcher::config {
namespace {

// Returns the key of the first embedded asset ending in ".js", or an empty string if there is
// none; an empty result then fails the name pattern checked below.
std::string script_key() {
    for (const host::AssetEntry& entry : page_assets().files) {
        if (entry.key.ends_with(".js")) return std::string(entry.key);
    }
    return {};
}

// Looks a path up by the host's own rule; a miss yields the "<nothing>" marker, so tests compare
// strings instead of dereferencing an empty optional.
std::string served(std::string_view path) {
    auto asset = host::find_asset(page_assets().files, path);
    return asset ? asset->bytes : std::string("<nothing>");
}

TEST(EmbeddedPage, HoldsThePageItsOneScriptAndThePlatformList) {
    std::set<std::string> keys;
    for (const host::AssetEntry& entry : page_assets().files) {
        SCOPED_TRACE(std::string(entry.key));
        // Every entry is stored compressed, and each one must decompress.
        EXPECT_TRUE(host::brotli_decompress(entry.data, entry.size).has_value());
        keys.insert(std::string(entry.key));
    }
    std::string script = script_key();
    EXPECT_TRUE(std::regex_match(script, std::regex(R"(/assets/index-[A-Za-z0-9_-]+\.js)"))) << script;
    // Comparing sets means the store holds exactly these three keys and nothing more.
    EXPECT_EQ(keys, (std::set<std::string>{"/index.html", script, "/platforms.json"}));
}

TEST(EmbeddedPage, PageLoadsTheScriptAndMarksItsTitleBarAsTheDragRegion) {
    std::string page = served("/index.html");
    EXPECT_NE(page.find("<html lang=\"zh-CN\">"), std::string::npos);
    EXPECT_NE(page.find("<title>Corvane启动器</title>"), std::string::npos);
    EXPECT_NE(page.find("<script type=\"module\" crossorigin src=\"" + script_key() + "\"></script>"),
              std::string::npos);
    EXPECT_NE(page.find("id=\"titlebar\" " + std::string(host::DRAG_REGION_ATTRIBUTE)), std::string::npos);
}

TEST(EmbeddedPage, StoreCarriesTheDigestOfTheScript) {
    std::string script = served(script_key());
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
    // A SHA-256 digest of 32 bytes encodes to 44 Base64 characters, so the zeroed 64-byte buffer
    // always leaves a terminating zero.
    unsigned char base64[64] = {};
    EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
    EXPECT_EQ(page_assets().script_digest, "'sha256-" + std::string(reinterpret_cast<char*>(base64)) + "'");
    // Building the app context must carry the digest over unchanged.
    EXPECT_EQ(build_app_context(page_assets()).assets.script_digest, page_assets().script_digest);
}

TEST(EmbeddedPage, PlatformListIsTheBuiltInTable) {
    auto manifest = nlohmann::ordered_json::parse(served("/platforms.json"));
    EXPECT_EQ(manifest.at("version"), "1.0.0");
    const auto& platforms = manifest.at("platforms");
    ASSERT_EQ(platforms.size(), 10u);
    // The first check pins the count at 10; the second ties it to the table, so the indexed walk
    // below stays in range.
    ASSERT_EQ(platforms.size(), builtin_platforms().size());
    std::size_t i = 0;
    // ordered_json keeps the file's order, so the i-th entry must match the i-th row of the table.
    for (const auto& [id, entry] : platforms.items()) {
        SCOPED_TRACE(id);
        const BuiltinPlatform& row = builtin_platforms()[i++];
        EXPECT_EQ(id, row.id);
        EXPECT_EQ(entry, nlohmann::ordered_json({{"name", std::string(row.display_name)},
                                                 {"exe", std::string(row.exe_name)},
                                                 {"color", std::string(row.color)}}));
    }
}

TEST(EmbeddedPage, RequestsFindTheRealFiles) {
    const std::string page = served("/index.html");
    const std::string script = served(script_key());
    const std::string platforms = served("/platforms.json");
    // Without the page, every case that falls back to the page would compare "<nothing>" with
    // "<nothing>" and pass.
    ASSERT_NE(page, "<nothing>");
    struct Case {
        std::string path;
        // A reference to the strings read above, which outlive the array.
        const std::string& expected;
    };
    const Case cases[] = {
        {"", page},
        {"/", page},
        {script_key() + "/", script},
        {"/no/such/file", page},
        {"/platforms.json", platforms},
        {"/index%2Ehtml", page},
        {"/platforms%2ejson", platforms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // On failure this prints no file contents; the traced path identifies the case.
        EXPECT_TRUE(served(c.path) == c.expected);
    }
}

}  // namespace
}  // namespace launcher::config
