/*
 * Tests of the startup clean-up steps that run on a launcher base folder.
 * remove_stale_update_folder deletes a temp_update folder only once its last-write time is more
 * than 120 seconds before the given now. remove_staging_leftovers deletes folders under platforms
 * whose names start with the exact, case-sensitive prefix .tmp-. restore_interrupted_swaps moves a
 * .bak-<id> folder back to <id> when nothing holds that name. Each test builds its own TempDir
 * tree, and a missing temp_update or platforms folder must not raise an error.
 */
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "core/startup.hpp"
#include "temp_dir.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

TEST(StartupCleanup, TempUpdateFolderGoesOnlyWhenOlderThan120Seconds) {
    struct Case {
        const char* label;
        bool as_folder;
        seconds written_before_now;  // negative: in the future
        bool remains;
    };
    // The boundary is strict: at exactly 120 s the folder stays, and at 121 s it goes. A
    // last-write time after now never counts as old, and a regular file with the same name is left
    // alone whatever its age.
    const Case cases[] = {
        {"120 s old folder stays", true, seconds(120), true},
        {"121 s old folder goes", true, seconds(121), false},
        {"future last-write time stays", true, seconds(-30), true},
        {"a file named temp_update stays", false, seconds(3600), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir base;
        fs::path target = base.path() / "temp_update";
        if (c.as_folder) {
            fs::create_directories(target / "inner");
            // The nested file means only a recursive delete can remove the folder.
            std::ofstream(target / "inner" / "launcher_update.zip") << "data";
        } else {
            std::ofstream(target) << "not a folder";
        }
        // The same now both stamps the folder and is passed in, so the age seen is exactly
        // written_before_now, with no clock drift between the two.
        auto now = fs::file_time_type::clock::now();
        fs::last_write_time(target, now - c.written_before_now);
        remove_stale_update_folder(base.path(), now);
        EXPECT_EQ(fs::exists(target), c.remains);
    }
}

TEST(StartupCleanup, MissingTempUpdateIsNoError) {
    test::TempDir base;
    remove_stale_update_folder(base.path(), fs::file_time_type::clock::now());
    EXPECT_FALSE(fs::exists(base.path() / "temp_update"));
}

TEST(StartupCleanup, OnlyStagingFoldersAreRemovedFromPlatforms) {
    test::TempDir base;
    fs::path platforms = base.path() / "platforms";
    struct Entry {
        const char* name;
        bool folder;
        bool remains;
    };
    // Only folders starting with the exact prefix go, including the bare .tmp-. A regular file
    // .tmp-alpha.zip, upper-case .TMP-alpha, .tmp without the dash, a prefix in the middle
    // (alpha.tmp-1) and .bak- copies all stay.
    const Entry entries[] = {
        {".tmp-alpha", true, false},   {".tmp-", true, false},      {".tmp-alpha.zip", false, true},
        {".TMP-alpha", true, true},    {".bak-alpha", true, true},  {"alpha", true, true},
        {"alpha.tmp-1", true, true},   {".tmp", true, true},
    };
    for (const auto& e : entries) {
        if (e.folder) {
            // Each folder gets a nested file so that a non-recursive delete would fail visibly.
            fs::create_directories(platforms / e.name / "sub");
            std::ofstream(platforms / e.name / "sub" / "file.txt") << "x";
        } else {
            fs::create_directories(platforms);
            std::ofstream(platforms / e.name) << "x";
        }
    }
    remove_staging_leftovers(base.path());
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(fs::exists(platforms / e.name), e.remains);
    }
}

// What an update stopped between its two renames leaves: the previous
// version as ".bak-<id>", no "<id>", the new version in ".tmp-<id>". The
// previous version goes back in place, then the staging folder goes.
TEST(StartupCleanup, PreviousVersionIsPutBackWhenAnUpdateStoppedMidSwap) {
    test::TempDir base;
    const fs::path platforms = base.path() / "platforms";
    // Each folder gets a bin/client.exe with its own text, so after the renames the content shows
    // which version ended up under which name.
    const auto file_in = [&](const std::string& folder, const std::string& content) {
        fs::create_directories(platforms / folder / "bin");
        std::ofstream(platforms / folder / "bin" / "client.exe") << content;
    };
    file_in(".bak-alpha", "alpha previous");   // stopped mid-swap
    file_in(".tmp-alpha", "alpha new");
    file_in(".bak-beta", "beta previous");     // an ordinary roll-back copy
    file_in("beta", "beta current");
    file_in(".bak-.tmp-k", "not a platform");  // ids in the launcher's own names
    file_in(".bak-", "no id");
    // The gamma link points at nothing, so following it would report no gamma. The expectations
    // still require .bak-gamma to stay, meaning an occupied name blocks the restore even when the
    // link dangles.
    fs::create_directories(platforms / ".bak-gamma");
    fs::create_symlink(platforms / "nowhere", platforms / "gamma");  // something is there
    fs::create_directories(base.path() / "outside" / "bin");
    // The delta backup is a link to a folder outside platforms. It must stay a link, and no delta
    // may appear.
    fs::create_directory_symlink(base.path() / "outside", platforms / ".bak-delta");
    // The epsilon backup is a regular file, which must not be restored either.
    std::ofstream(platforms / ".bak-epsilon") << "a file, not a folder";

    // The restore runs before the staging clean-up, so alpha's new version in .tmp-alpha is
    // discarded only after the previous version is back in place.
    restore_interrupted_swaps(base.path());
    remove_staging_leftovers(base.path());

    const auto content = [&](const fs::path& rel) -> std::string {
        std::ifstream in(platforms / rel / "bin" / "client.exe");
        // Reads the whole file. A missing file gives an empty string, which fails the comparison.
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // alpha gets its previous version back; the staged new version is not promoted.
    EXPECT_EQ(content("alpha"), "alpha previous");
    EXPECT_FALSE(fs::exists(platforms / ".bak-alpha"));
    EXPECT_FALSE(fs::exists(platforms / ".tmp-alpha"));
    // beta already has a current folder, so .bak-beta is a roll-back copy, and both keep their
    // content.
    EXPECT_EQ(content("beta"), "beta current");
    EXPECT_EQ(content(".bak-beta"), "beta previous");
    EXPECT_EQ(content(".bak-.tmp-k"), "not a platform");
    // .bak-.tmp-k must not be restored as .tmp-k. symlink_status checks that not even a dangling
    // link was made under that name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(platforms / ".tmp-k")));
    // A .bak- name with no id after it is left as it is.
    EXPECT_EQ(content(".bak-"), "no id");
    EXPECT_TRUE(fs::is_symlink(platforms / "gamma"));
    EXPECT_TRUE(fs::is_directory(platforms / ".bak-gamma"));
    EXPECT_TRUE(fs::is_symlink(platforms / ".bak-delta"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(platforms / "delta")));
    EXPECT_TRUE(fs::is_regular_file(platforms / ".bak-epsilon"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(platforms / "epsilon")));
}

TEST(StartupCleanup, StagingSymlinkIsNotFollowed) {
    test::TempDir base;
    fs::path outside = base.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "keep";
    fs::create_directories(base.path() / "platforms");
    fs::create_directory_symlink(outside, base.path() / "platforms" / ".tmp-link");
    remove_staging_leftovers(base.path());
    // Whatever happens to the .tmp-link entry itself, the file inside the folder it points to must
    // survive.
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST(StartupCleanup, MissingPlatformsFolderIsNoError) {
    test::TempDir base;
    restore_interrupted_swaps(base.path());
    remove_staging_leftovers(base.path());
    // Neither step may throw when platforms does not exist; reaching this line is the pass.
    SUCCEED();
}

}  // namespace
}  // namespace launcher
