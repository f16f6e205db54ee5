#include <chrono>
#include <fstream>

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
            std::ofstream(target / "inner" / "launcher_update.zip") << "data";
        } else {
            std::ofstream(target) << "not a folder";
        }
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
    const Entry entries[] = {
        {".tmp-alpha", true, false},   {".tmp-", true, false},      {".tmp-alpha.zip", false, true},
        {".TMP-alpha", true, true},    {".bak-alpha", true, true},  {"alpha", true, true},
        {"alpha.tmp-1", true, true},   {".tmp", true, true},
    };
    for (const auto& e : entries) {
        if (e.folder) {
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

TEST(StartupCleanup, StagingSymlinkIsNotFollowed) {
    test::TempDir base;
    fs::path outside = base.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "keep";
    fs::create_directories(base.path() / "platforms");
    fs::create_directory_symlink(outside, base.path() / "platforms" / ".tmp-link");
    remove_staging_leftovers(base.path());
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST(StartupCleanup, MissingPlatformsFolderIsNoError) {
    test::TempDir base;
    remove_staging_leftovers(base.path());
    SUCCEED();
}

}  // namespace
}  // namespace launcher
