// Building the platform list: which entries give rows, the values of each
// row and the state of each platform, against real folders and processes.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "catalog/installed.hpp"
#include "catalog/platform_list.hpp"
#include "launcher_folder.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::LauncherFolderTest;
using test::RunningCopy;

// Every manifest here carries version "1", so only the platform map differs between cases.
PlatformManifest manifest_of(PlatformMap platforms) {
    return PlatformManifest{.version = "1", .platforms = std::move(platforms)};
}

// A std::map sorts rows by key, so the keys listed below come out sorted whatever order the rows
// were built in. A repeated key would keep its first row.
std::map<std::string, PlatformView> by_key(const std::vector<PlatformView>& rows) {
    std::map<std::string, PlatformView> out;
    for (const PlatformView& row : rows) out.emplace(row.key, row);
    return out;
}

// Refused: empty names, "." and "..", either slash, a colon, the characters * ? " < > |, NUL and
// other bytes below 0x20. Spaces, a run of three dots, non-ASCII text and DEL (0x7f) pass.
TEST(IsPlainName, RefusesPathsAndReservedCharacters) {
    struct Case {
        std::string name;
        bool plain;
    };
    const Case cases[] = {
        {"alpha", true},
        {"alpha.exe", true},
        {"抖店.exe", true},
        {"a b", true},
        {"...", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a\\b", false},
        {"a/b", false},
        {"c:", false},
        {"a*", false},
        {"a?", false},
        {"a\"b", false},
        {"<a", false},
        {"a>", false},
        {"a|b", false},
        {std::string("a\0b", 3), false},
        {"a\tb", false},
        {"a\x1f", false},
        {"a\x7f", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_plain_name(c.name), c.plain);
    }
}

class PlatformListTest : public LauncherFolderTest {};

// A default manifest, with no platforms at all, and one with an empty map both give an empty list.
TEST_F(PlatformListTest, NoPlatformsGiveNoRows) {
    EXPECT_TRUE(build_platform_views(PlatformManifest{}, base_, {}).empty());
    EXPECT_TRUE(build_platform_views(PlatformManifest{.version = "1", .platforms = PlatformMap{}}, base_, {}).empty());
}

TEST_F(PlatformListTest, OnlyUsableEntriesGiveRows) {
    // Refused ids include "launcher" written exactly so, while "Launcher" stays. Names that fail
    // is_plain_name are refused, and so is any id starting with a dot, even "...", which
    // is_plain_name accepts. An executable that is not a plain name drops the entry unless the id
    // is built in. An entry with no executable still gives a row.
    const PlatformManifest manifest = manifest_of({
        {"launcher", {}},
        {"Launcher", {}},
        {"a\\b", {}},
        {"a/b", {}},
        {"..", {}},
        {"", {}},
        // The launcher's own names in the platforms folder.
        {".tmp-k", {.exe = "k.exe"}},
        {".bak-zs", {.exe = "zs.exe"}},
        {"...", {}},
        {".hidden", {}},
        {"bad-exe", {.exe = "bin\\client.exe"}},
        {"bad-exe-slash", {.exe = "../client.exe"}},
        // The built-in executable name replaces the manifest's.
        {"doudian", {.exe = "bin\\client.exe"}},
        {"no-exe", {}},
        {"good", {.exe = "good.exe"}},
    });
    // Sorted by key through by_key, so the expected list is in byte order, with the upper-case "L"
    // first.
    const auto rows = by_key(build_platform_views(manifest, base_, {}));
    std::vector<std::string> keys;
    for (const auto& [key, row] : rows) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"Launcher", "doudian", "good", "no-exe"}));
    EXPECT_EQ(rows.at("doudian").exe_name, "doudian-seller.exe");
}

TEST_F(PlatformListTest, RowValuesFollowManifestBuiltinsAndDefaults) {
    // installed.json in the user folder supplies installed_version for "custom" and "weidian" in
    // every case.
    const InstalledVersions installed{{"custom", "0.9.0"}, {"weidian", "1.0.0"}};
    write_user_file("installed.json", write_installed_versions(installed));

    struct Case {
        const char* what;
        std::string id;
        ManifestEntry entry;
        PlatformView expected;  // state not compared here
    };
    // For an unknown id the manifest's values pass through, except that download_url becomes the
    // first element of download_urls ("A", not "C"). A lone download_url becomes a one-element
    // list. A built-in id takes its built-in name and executable and keeps a non-empty manifest
    // colour. When the manifest's colour is empty, a built-in id falls back to its built-in colour
    // and an unknown id to DEFAULT_PLATFORM_COLOR. An absent update type becomes
    // DEFAULT_UPDATE_TYPE, while negative values pass unchanged.
    const Case cases[] = {
        {"unknown id takes the manifest's values",
         "custom",
         {.name = "Custom \"q\"", .exe = "c.exe", .version = "2.0.1", .download_url = "C",
          .download_urls = {"A", "B"}, .sha256 = "abc", .signature = "sig", .size = 1048576,
          .update_type = 1, .color = "#123456"},
         {.key = "custom", .name = "Custom \"q\"", .exe_name = "c.exe", .color = "#123456",
          .remote_version = "2.0.1", .installed_version = "0.9.0", .download_url = "A",
          .download_urls = {"A", "B"}, .sha256 = "abc", .signature = "sig", .size = 1048576,
          .update_type = 1}},
        {"built-in name and exe win, manifest colour wins",
         "weidian",
         {.name = "WD", .exe = "wd.exe", .color = "#000000"},
         {.key = "weidian", .name = "微店", .exe_name = "weidian-seller.exe", .color = "#000000",
          .installed_version = "1.0.0", .update_type = DEFAULT_UPDATE_TYPE}},
        {"empty colour falls to the built-in colour",
         "weidian",
         {.color = ""},
         {.key = "weidian", .name = "微店", .exe_name = "weidian-seller.exe", .color = "#06D6A0",
          .installed_version = "1.0.0", .update_type = DEFAULT_UPDATE_TYPE}},
        {"empty colour of an unknown id falls to the default",
         "other",
         {.color = ""},
         {.key = "other", .color = std::string(DEFAULT_PLATFORM_COLOR), .update_type = DEFAULT_UPDATE_TYPE}},
        {"a lone downloadUrl becomes the list",
         "other",
         {.download_url = "C"},
         {.key = "other", .color = std::string(DEFAULT_PLATFORM_COLOR), .download_url = "C",
          .download_urls = {"C"}, .update_type = DEFAULT_UPDATE_TYPE}},
        {"an empty downloadUrl gives no list",
         "other",
         {.download_url = ""},
         {.key = "other", .color = std::string(DEFAULT_PLATFORM_COLOR), .update_type = DEFAULT_UPDATE_TYPE}},
        {"blank list elements are kept",
         "other",
         {.download_url = "C", .download_urls = {"", "B"}},
         {.key = "other", .color = std::string(DEFAULT_PLATFORM_COLOR), .download_url = "",
          .download_urls = {"", "B"}, .update_type = DEFAULT_UPDATE_TYPE}},
        {"negative size and update type pass unchanged",
         "other",
         {.size = -1, .update_type = -7},
         {.key = "other", .color = std::string(DEFAULT_PLATFORM_COLOR), .size = -1, .update_type = -7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto rows = build_platform_views(manifest_of({{c.id, c.entry}}), base_, {});
        ASSERT_EQ(rows.size(), 1u);
        // The row is copied so its state can be cleared before the whole row is compared. pid and
        // download_percent must start at zero.
        PlatformView row = rows[0];
        EXPECT_EQ(row.pid, 0);
        EXPECT_EQ(row.download_percent, 0);
        row.state.clear();
        EXPECT_EQ(row, c.expected);
    }
}

TEST_F(PlatformListTest, StatesFollowTheRulesInOrder) {
    struct Case {
        const char* what;
        std::string id;
        ManifestEntry entry;
        std::vector<std::string> files;  // below the launcher folder
        std::optional<std::string> installed_version;
        ActivePlatformIds active;
        std::string expected;
    };
    // States are decided in this order. An id in the active set, compared byte for byte, is
    // connected even with no executable on disk. A missing executable name or file gives
    // not_installed, whatever installed.json says. With the executable found, manifest version
    // 1.2.0 against an installed 1.1.9, or against none, gives update_available. No manifest
    // version, or an equal one, gives installed. A built-in id is found under its bin folder by
    // its built-in executable name.
    const Case cases[] = {
        {"active without an executable", "custom", {.exe = "c.exe"}, {}, std::nullopt, {"custom"}, "connected"},
        {"active ids compare byte for byte", "custom", {.exe = "c.exe"}, {}, std::nullopt, {"Custom"},
         "not_installed"},
        {"no executable name", "custom", {}, {"platforms/custom/c.exe"}, "1.0.0", {}, "not_installed"},
        {"executable not found", "custom", {.exe = "c.exe"}, {"platforms/other/c.exe"}, "1.0.0", {},
         "not_installed"},
        {"installed.json alone does not install", "doudian", {.version = "1.0.0"}, {}, "1.0.0", {},
         "not_installed"},
        {"newer manifest version", "custom", {.exe = "c.exe", .version = "1.2.0"}, {"platforms/custom/c.exe"},
         "1.1.9", {}, "update_available"},
        {"no installed version", "custom", {.exe = "c.exe", .version = "1.2.0"}, {"platforms/custom/c.exe"},
         std::nullopt, {}, "update_available"},
        {"no manifest version", "custom", {.exe = "c.exe"}, {"platforms/custom/c.exe"}, "1.1.9", {},
         "installed"},
        {"same version", "custom", {.exe = "c.exe", .version = "1.2.0"}, {"platforms/custom/c.exe"}, "1.2.0",
         {}, "installed"},
        {"built-in executable found by fall-back name", "doudian", {.version = "1.0.0"},
         {"platforms/doudian/bin/doudian-seller.exe"}, "1.0.0", {}, "installed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty launcher folder and rewrites installed.json, empty when
        // the case gives no version, so nothing from an earlier case counts.
        fs::remove_all(base_);
        fs::create_directories(base_);
        for (const std::string& rel : c.files) make_file(rel);
        InstalledVersions installed;
        if (c.installed_version) installed.emplace(c.id, *c.installed_version);
        write_user_file("installed.json", write_installed_versions(installed));

        const auto rows = build_platform_views(manifest_of({{c.id, c.entry}}), base_, c.active);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].state, c.expected);
    }
}

TEST_F(PlatformListTest, ExecutableOfARunningProcessIsConnected) {
    const ManifestEntry entry{.exe = "alpha.exe", .version = "2.0.0"};
    // A real process runs a copy at the path that the manifest's exe name resolves to for id
    // "alpha".
    RunningCopy running(base_ / "platforms" / "alpha" / "alpha.exe");
    ASSERT_GT(running.pid(), 0);
    // Started outside the launcher: not in the active set, yet connected.
    EXPECT_EQ(build_platform_views(manifest_of({{"alpha", entry}}), base_, {}).at(0).state, "connected");

    // Once the process stops, version 2.0.0 with no installed version gives update_available. This
    // also shows that the executable is still found on disk.
    running.stop();
    EXPECT_EQ(build_platform_views(manifest_of({{"alpha", entry}}), base_, {}).at(0).state, "update_available");
}

}  // namespace
}  // namespace launcher
