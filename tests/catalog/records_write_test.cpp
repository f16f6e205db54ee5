// Writers of the manifest cache, the update-check result and the platform rows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/records.hpp"

namespace launcher {
namespace {

// The cache layout is pinned exactly: two-space indentation, keys in a fixed order, no trailing
// commas, and one download URL per line. Fields that were never set, such as exe, downloadUrl,
// sha256 and color here, are still written, with the value null.
TEST(ManifestWrite, MatchesTheCacheLayoutByteForByte) {
    PlatformManifest m;
    m.version = "1.0.0";
    ManifestEntry demo;
    demo.name = "Demo";
    demo.version = "2.0.1";
    demo.download_urls = {"first address", "second address"};
    demo.size = 1048576;
    demo.update_type = 2;
    m.platforms = PlatformMap{{"demo", demo}};

    EXPECT_EQ(write_platform_manifest(m),
              "{\n"
              "  \"version\": \"1.0.0\",\n"
              "  \"platforms\": {\n"
              "    \"demo\": {\n"
              "      \"name\": \"Demo\",\n"
              "      \"exe\": null,\n"
              "      \"version\": \"2.0.1\",\n"
              "      \"downloadUrl\": null,\n"
              "      \"downloadUrls\": [\n"
              "        \"first address\",\n"
              "        \"second address\"\n"
              "      ],\n"
              "      \"sha256\": null,\n"
              "      \"signature\": null,\n"
              "      \"size\": 1048576,\n"
              "      \"updateType\": 2,\n"
              "      \"color\": null\n"
              "    }\n"
              "  }\n"
              "}");
}

// Absent and empty are kept apart. A manifest with nothing set writes both version and platforms
// as null. An empty map writes "{}", and an empty version string writes "". An entry with nothing
// set writes null for every field except downloadUrls, which comes out as an empty array.
TEST(ManifestWrite, WritesAbsentAndEmptyValues) {
    struct Case {
        const char* label;
        PlatformManifest manifest;
        std::string expected;
    };
    const Case cases[] = {
        {"nothing present", PlatformManifest{}, "{\n  \"version\": null,\n  \"platforms\": null\n}"},
        {"empty platforms", PlatformManifest{std::nullopt, PlatformMap{}},
         "{\n  \"version\": null,\n  \"platforms\": {}\n}"},
        {"entry with nothing present", PlatformManifest{"", PlatformMap{{"a", ManifestEntry{}}}},
         "{\n"
         "  \"version\": \"\",\n"
         "  \"platforms\": {\n"
         "    \"a\": {\n"
         "      \"name\": null,\n"
         "      \"exe\": null,\n"
         "      \"version\": null,\n"
         "      \"downloadUrl\": null,\n"
         "      \"downloadUrls\": [],\n"
         "      \"sha256\": null,\n"
         "      \"signature\": null,\n"
         "      \"size\": null,\n"
         "      \"updateType\": null,\n"
         "      \"color\": null\n"
         "    }\n"
         "  }\n"
         "}"},
    };
    // The cases share one assertion line, so SCOPED_TRACE adds each case's label to any failure it
    // reports.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(write_platform_manifest(c.manifest), c.expected);
    }
}

// This round trip uses text the writer must escape. It has quotes in the version and name,
// non-ASCII text, the bytes 0x01 and 0x1f in an id, and tab, newline, carriage return, backspace,
// form feed and DEL in a name. It also has a backslash and an empty string in the URL list, an
// empty id, and the extreme values of size and updateType. Reading the output must give an equal
// manifest, so the writer's escaping has to be exactly what the reader undoes.
TEST(ManifestWrite, ReadingTheWrittenTextGivesTheSameManifest) {
    PlatformManifest m;
    m.version = "v\"9\"";
    // The values given to each entry line up with the written keys in order: name, exe, version,
    // downloadUrl, downloadUrls, sha256, signature, size, updateType, color.
    m.platforms = PlatformMap{
        {"taobao", ManifestEntry{"淘宝 \"店\"", "taobao.exe", "1.2.3", "http://a/b?c=d&e", {"x", "", "y\\z"},
                                 "ab", "c/d==", INT64_MIN, INT32_MIN, "#FF4400"}},
        {"ctl\x01\x1f", ManifestEntry{"tab\there\nline\r\b\f\x7f", std::nullopt, std::nullopt, std::nullopt,
                                      {}, std::nullopt, std::nullopt, INT64_MAX, INT32_MAX, std::nullopt}},
        {"empty", ManifestEntry{}},
        {"", ManifestEntry{}},
    };
    const std::string text = write_platform_manifest(m);
    const auto back = read_platform_manifest(text);
    // ASSERT stops the test before back is dereferenced if reading failed, and it prints the
    // written text so the failure shows what could not be read.
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, m);
}

// "id=version" for each platform, in the manifest's own order.
std::vector<std::string> listing(const PlatformManifest& m) {
    std::vector<std::string> out;
    // An absent platform map lists nothing, the same as an empty one.
    if (!m.platforms) return out;
    // A missing version shows as "-", so an entry read from "{}" lists as "id=-".
    for (const auto& [id, entry] : *m.platforms) out.push_back(id + "=" + entry.version.value_or("-"));
    return out;
}

// The cards stand in the vendor's order, live and from the cache: reading
// keeps the document's order and so does the cache written from it. Ten ids
// are enough for any hash order to differ from the document's.
TEST(ManifestWrite, TheCacheKeepsTheDocumentOrder) {
    struct Case {
        const char* label;
        std::string json;
        std::vector<std::string> listing;
    };
    // In the repeated-id case, zeta comes first, fourth and seventh with versions 1, 2 and 3, and
    // mid comes third and sixth. The listing still starts "zeta=3" and keeps mid in third place.
    // So a later duplicate replaces the value but keeps the position where the id first appeared.
    // In the array form, an entry is read by position, and its third element is the version.
    const Case cases[] = {
        {"three ids, neither sorted nor reversed",
         R"({"platforms":{"zeta":{"version":"1"},"alpha":{"version":"2"},"mid":{"version":"3"}}})",
         {"zeta=1", "alpha=2", "mid=3"}},
        {"ten ids as a vendor lists them",
         R"({"platforms":{"doudian":{},"kuaishou":{},"weidian":{},"taobao":{},"xhs":{},)"
         R"("jd":{},"pdd":{},"alibaba":{},"youzan":{},"channels":{}}})",
         {"doudian=-", "kuaishou=-", "weidian=-", "taobao=-", "xhs=-", "jd=-", "pdd=-", "alibaba=-", "youzan=-",
          "channels=-"}},
        {"ten ids in reverse",
         R"({"platforms":{"p9":{},"p8":{},"p7":{},"p6":{},"p5":{},"p4":{},"p3":{},"p2":{},"p1":{},"p0":{}}})",
         {"p9=-", "p8=-", "p7=-", "p6=-", "p5=-", "p4=-", "p3=-", "p2=-", "p1=-", "p0=-"}},
        {"a repeated id keeps the later entry where the id first came",
         R"({"platforms":{"zeta":{"version":"1"},"alpha":{},"mid":{},"zeta":{"version":"2"},"beta":{},)"
         R"("mid":{"version":"4"},"zeta":{"version":"3"}}})",
         {"zeta=3", "alpha=-", "mid=4", "beta=-"}},
        {"entries in the array form",
         R"({"platforms":{"b":[null,null,"1",null,[],null,null,null,null,null],"a":{},)"
         R"("c":[null,null,"3",null,[],null,null,null,null,null]}})",
         {"b=1", "a=-", "c=3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto read = read_platform_manifest(c.json);
        ASSERT_TRUE(read);
        EXPECT_EQ(listing(*read), c.listing);
        const std::string cache = write_platform_manifest(*read);
        const auto back = read_platform_manifest(cache);
        ASSERT_TRUE(back) << cache;
        EXPECT_EQ(listing(*back), c.listing) << cache;
        EXPECT_EQ(*back, *read);
    }
}

// Unlike the indented manifest cache, this record is written on one line with no spaces. The
// default record has updateType 3, every text field empty and fileSize 0. Negative numbers are
// written as they are. A newline and quotes in the release notes come out as \n and \", while the
// Chinese text is written without escapes.
TEST(UpdateInfoWrite, WritesTheDefaultRecordAndEscapes) {
    EXPECT_EQ(write_update_info(UpdateInfo{}),
              R"({"hasUpdate":false,"version":"","updateType":3,"downloadUrl":"","sha256":"","signature":"","fileSize":0,"releaseNotes":""})");

    UpdateInfo info;
    info.has_update = true;
    info.version = "1.2.0";
    info.update_type = -7;
    info.download_url = "https://h/p.zip";
    info.sha256 = "ab";
    info.signature = "s+/=";
    info.file_size = -1;
    info.release_notes = "修复\n\"引号\"";
    EXPECT_EQ(write_update_info(info),
              R"({"hasUpdate":true,"version":"1.2.0","updateType":-7,"downloadUrl":"https://h/p.zip","sha256":"ab","signature":"s+/=","fileSize":-1,"releaseNotes":"修复\n\"引号\""})");
}

// write_platform_view appends to the string it is given rather than replacing it, which the
// "prefix" check shows. Fields left unset, here installedVersion, signature, pid and
// downloadPercent, are written as "" or 0.
TEST(PlatformViewWrite, MatchesTheRowLayoutByteForByte) {
    PlatformView row;
    row.key = "demo";
    row.name = "Demo";
    row.exe_name = "demo.exe";
    row.color = "#7C3AED";
    row.remote_version = "2.0.1";
    row.download_url = "first address";
    row.download_urls = {"first address"};
    row.sha256 = "package digest";
    row.size = 0;
    row.update_type = 3;
    row.state = "not_installed";

    const std::string expected =
        R"({"key":"demo","name":"Demo","exeName":"demo.exe","color":"#7C3AED","remoteVersion":"2.0.1","installedVersion":"","downloadUrl":"first address","downloadUrls":["first address"],"sha256":"package digest","signature":"","size":0,"updateType":3,"state":"not_installed","pid":0,"downloadPercent":0})";
    std::string out = "prefix";
    write_platform_view(out, row);
    EXPECT_EQ(out, "prefix" + expected);

    PlatformView other;
    other.key = "b";
    other.name = "拼多多 \"x\\y\"";
    other.size = -5;
    other.pid = 4242;
    other.download_urls = {"u1", "u2"};
    const std::string other_expected =
        R"({"key":"b","name":"拼多多 \"x\\y\"","exeName":"","color":"","remoteVersion":"","installedVersion":"","downloadUrl":"","downloadUrls":["u1","u2"],"sha256":"","signature":"","size":-5,"updateType":0,"state":"","pid":4242,"downloadPercent":0})";

    // Rows are joined by commas inside brackets, with nothing after the last row, so an empty list
    // gives "[]".
    EXPECT_EQ(write_platform_views({}), "[]");
    EXPECT_EQ(write_platform_views({row}), "[" + expected + "]");
    EXPECT_EQ(write_platform_views({row, other}), "[" + expected + "," + other_expected + "]");
}

// Assigning a new vector to list destroys the element that was cloned. The copy's key, URL list
// and sha256 must still read as before afterwards.
TEST(PlatformViewWrite, CloneOutlivesTheListItCameFrom) {
    std::vector<PlatformView> list(1);
    list[0].key = "a";
    list[0].download_urls = {"u"};
    list[0].sha256 = "h";
    const PlatformView copy = clone_platform_view(list[0]);
    list = {PlatformView{}};
    EXPECT_EQ(copy.key, "a");
    EXPECT_EQ(copy.download_urls, std::vector<std::string>{"u"});
    EXPECT_EQ(copy.sha256, "h");
}

}  // namespace
}  // namespace launcher
