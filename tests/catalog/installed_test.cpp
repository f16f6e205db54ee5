// The per-user data folder and the "installed.json" record.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalog/data_dir.hpp"
#include "catalog/installed.hpp"
#include "env_guard.hpp"
#include "named_pipe.hpp"
#include "os/os.hpp"
#include "syscall_fault.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;

namespace launcher {
namespace {

// Lookup order for the data folder: APPDATA first, then XDG_CONFIG_HOME, then HOME.
constexpr const char* kEnvNames[] = {"APPDATA", "XDG_CONFIG_HOME", "HOME"};

// A fresh folder per test, with the three data-folder variables saved and
// restored around it.
class InstalledTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saves the three variables before any test changes them, so the guard can put them back
        // afterwards.
        for (const char* name : kEnvNames) env_.keep(name);
        root_ = dir_.path();
        base_ = root_ / "launcher";
        fs::create_directories(base_);
        // Pointing APPDATA into the test folder makes the per-user record land in user_dir_ unless
        // a test changes the variables.
        set_env("APPDATA", (root_ / "appdata").string());
        user_dir_ = root_ / "appdata" / "tarnvale-launcher";
    }

    // An empty optional unsets the variable, which is not the same as setting it to an empty
    // string.
    static void set_env(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    static void write(const fs::path& file, const std::string& content) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }

    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The per-user record, which is read first and is the only file that is ever written.
    fs::path user_file() const { return user_dir_ / "installed.json"; }
    // The copy in the launcher folder, which is read only when the per-user file is missing or
    // unreadable.
    fs::path launcher_file() const { return base_ / "installed.json"; }

    test::EnvGuard env_;
    test::TempDir dir_;
    fs::path root_;
    fs::path base_;
    fs::path user_dir_;
};

TEST_F(InstalledTest, DataDirFollowsTheVariablesInOrder) {
    struct Case {
        const char* label;
        std::optional<std::string> appdata, xdg, home;
        std::optional<std::string> expected;  // relative to the test folder
    };
    const Case cases[] = {
        {"APPDATA wins", "a", "x", "h", "a/tarnvale-launcher"},
        {"XDG_CONFIG_HOME without APPDATA", std::nullopt, "x", "h", "x/tarnvale-launcher"},
        {"HOME last", std::nullopt, std::nullopt, "h", "h/tarnvale-launcher"},
        {"empty APPDATA counts as set", "", "x", "h", "tarnvale-launcher"},
        {"none set", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    // The empty-variable case creates a relative folder: do it in the test folder.
    struct CwdGuard {
        // Restores the working directory even if an assertion returns from the test early.
        fs::path saved = fs::current_path();
        ~CwdGuard() { fs::current_path(saved); }
    } cwd_guard;
    fs::current_path(root_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto abs = [&](const std::optional<std::string>& v) {
            // Non-empty values are made absolute under the test folder. An empty value stays
            // empty, so the variable is set but empty.
            return v && !v->empty() ? std::optional<std::string>((root_ / *v).string()) : v;
        };
        set_env("APPDATA", abs(c.appdata));
        set_env("XDG_CONFIG_HOME", abs(c.xdg));
        set_env("HOME", abs(c.home));
        const auto dir = data_dir();
        if (!c.expected) {
            EXPECT_FALSE(dir);
            continue;
        }
        ASSERT_TRUE(dir);
        // An empty APPDATA yields the bare relative path, which the earlier chdir places inside
        // the test folder.
        const fs::path want = c.appdata && c.appdata->empty() ? fs::path(*c.expected) : root_ / *c.expected;
        EXPECT_EQ(*dir, want);
        // data_dir creates the folder as well as naming it.
        EXPECT_TRUE(fs::is_directory(root_ / *c.expected));
    }
}

TEST_F(InstalledTest, RecordWritesTheIndentedFormAndKeepsTheLaterVersion) {
    // A base folder with no record at all loads as an empty map.
    EXPECT_TRUE(load_installed_versions(base_).empty());

    ASSERT_TRUE(record_installed_version(base_, "taobao", "1.0.0").ok());
    // The written form has two-space indentation and no trailing newline.
    EXPECT_EQ(read(user_file()), "{\n  \"taobao\": \"1.0.0\"\n}");

    ASSERT_TRUE(record_installed_version(base_, "taobao", "版本\"2\"").ok());
    EXPECT_EQ(read(user_file()), "{\n  \"taobao\": \"版本\\\"2\\\"\"\n}");
    // An empty version is a valid value.
    ASSERT_TRUE(record_installed_version(base_, "pdd", "").ok());

    const InstalledVersions expected{{"taobao", "版本\"2\""}, {"pdd", ""}};
    EXPECT_EQ(load_installed_versions(base_), expected);
    // A successful write leaves no temporary file behind.
    EXPECT_FALSE(fs::exists(user_dir_ / "installed.json.tmp"));
}

TEST_F(InstalledTest, LauncherFolderCopyIsReadUntilThePerUserFileExists) {
    const std::string copy = R"({"taobao":"1.0.0"})";
    write(launcher_file(), copy);
    EXPECT_EQ(load_installed_versions(base_), (InstalledVersions{{"taobao", "1.0.0"}}));

    ASSERT_TRUE(record_installed_version(base_, "pdd", "2.0.0").ok());
    // The first record starts from the copy's entries, so taobao from the copy sits beside the new
    // pdd.
    EXPECT_EQ(*parse_installed_versions(read(user_file())),
              (InstalledVersions{{"taobao", "1.0.0"}, {"pdd", "2.0.0"}}));
    EXPECT_EQ(read(launcher_file()), copy);  // never written

    // Once the per-user file exists, later changes to the copy are ignored.
    write(launcher_file(), R"({"jd":"9"})");
    EXPECT_EQ(load_installed_versions(base_), (InstalledVersions{{"taobao", "1.0.0"}, {"pdd", "2.0.0"}}));
}

TEST_F(InstalledTest, UnparsablePerUserFileIsAnEmptyRecordAndHidesTheCopy) {
    struct Case {
        const char* label;
        std::string content;
    };
    const Case cases[] = {
        {"version as a number", R"({"taobao":1})"},
        {"version null", R"({"taobao":null})"},
        {"byte-order mark", "\xEF\xBB\xBF{\"taobao\":\"1\"}"},
        {"text after the object", R"({"taobao":"1"} x)"},
        {"an array", R"(["taobao"])"},
        {"null", "null"},
        {"empty file", ""},
    };
    // The copy holds jd. An unparsable per-user file must not fall back to it, unlike an
    // unreadable one.
    write(launcher_file(), R"({"jd":"9"})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        write(user_file(), c.content);
        EXPECT_TRUE(load_installed_versions(base_).empty());
        ASSERT_TRUE(record_installed_version(base_, "pdd", "2").ok());
        // Recording over an unparsable file starts from an empty record, so only the new entry
        // remains.
        EXPECT_EQ(read(user_file()), "{\n  \"pdd\": \"2\"\n}");
    }
}

TEST_F(InstalledTest, UnreadablePerUserFileFallsBackToTheCopy) {
    write(launcher_file(), R"({"jd":"9"})");

    // Bytes that are not valid UTF-8 make the file unreadable rather than unparsable, so the copy
    // is used.
    write(user_file(), "{\"taobao\":\"\xFF\"}");  // not UTF-8
    EXPECT_EQ(load_installed_versions(base_), (InstalledVersions{{"jd", "9"}}));

    fs::remove(user_file());
    fs::create_directories(user_file());  // a folder cannot be read as a file
    EXPECT_EQ(load_installed_versions(base_), (InstalledVersions{{"jd", "9"}}));

    // The copy must also parse strictly: a number as a version makes it count as nothing.
    write(launcher_file(), R"({"jd":9})");  // an unparsable copy counts as nothing
    EXPECT_TRUE(load_installed_versions(base_).empty());
}

// Something other than a file at either name reads as unreadable at once,
// as a folder does: a named pipe would otherwise hold every refresh.
TEST_F(InstalledTest, ANamedPipeOrADeviceCountsAsUnreadable) {
    struct Case {
        const char* label;
        bool at_user_file;  // else at the launcher-folder copy
        bool device;        // a link to /dev/null; else a named pipe
        InstalledVersions expected;
    };
    const Case cases[] = {
        {"pipe as the per-user file", true, false, {{"jd", "9"}}},
        {"device as the per-user file", true, true, {{"jd", "9"}}},
        {"pipe as the copy", false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts with an empty per-user folder and no copy, so no case inherits files
        // from the one before.
        fs::remove_all(user_dir_);
        fs::create_directories(user_dir_);
        fs::remove(launcher_file());
        const fs::path odd = c.at_user_file ? user_file() : launcher_file();
        // The copy exists only in the cases where the per-user file is the odd one, and then it
        // should be what the load returns.
        if (c.at_user_file) write(launcher_file(), R"({"jd":"9"})");
        std::optional<test::NamedPipe> pipe;
        if (c.device) {
            fs::create_symlink("/dev/null", odd);
        } else {
            pipe.emplace(odd);
        }
        // A value the load cannot produce, so a load that never ran is caught by the comparison.
        InstalledVersions loaded{{"not", "loaded"}};
        const auto load = [&] { loaded = load_installed_versions(base_); };
        if (pipe) {
            // The load runs through the pipe helper, and the expectation is that the helper
            // reports it returned.
            EXPECT_TRUE(pipe->returns(load));
        } else {
            load();
        }
        EXPECT_EQ(loaded, c.expected);
    }
}

TEST_F(InstalledTest, RepeatedMemberKeepsTheLaterValue) {
    // Leading whitespace and a trailing CR LF are accepted. For a repeated key the last value
    // wins, so a is 2.
    write(user_file(), " {\"a\":\"1\",\"b\":\"x\",\"a\":\"2\"}\r\n");
    EXPECT_EQ(load_installed_versions(base_), (InstalledVersions{{"a", "2"}, {"b", "x"}}));
}

TEST_F(InstalledTest, WithoutDataFolderRecordingFailsAndLoadingUsesTheCopy) {
    // With all three variables unset, data_dir finds no folder.
    for (const char* name : kEnvNames) ::unsetenv(name);
    write(launcher_file(), R"({"jd":"9"})");
    EXPECT_EQ(load_installed_versions(base_), (InstalledVersions{{"jd", "9"}}));
    const auto r = record_installed_version(base_, "pdd", "1");
    ASSERT_FALSE(r.ok());
    // Recording fails with this fixed message and leaves the copy unchanged.
    EXPECT_EQ(r.error(), "无法定位应用数据目录");
    EXPECT_EQ(read(launcher_file()), R"({"jd":"9"})");
}

TEST_F(InstalledTest, FailedWriteKeepsThePreviousRecord) {
    ASSERT_TRUE(record_installed_version(base_, "taobao", "1.0.0").ok());
    const std::string before = read(user_file());

    // Something in the way of the new file: the write fails before the old
    // record is touched, whoever runs the test.
    fs::create_directories(user_dir_ / "installed.json.tmp" / "occupied");
    const auto r = record_installed_version(base_, "pdd", "2.0.0");
    ASSERT_FALSE(r.ok());
    // The message names the record's final path, not the temporary one, followed by the system
    // error text.
    EXPECT_EQ(r.error(), "写入安装记录失败 (" + user_file().string() + "): Is a directory");
    EXPECT_EQ(read(user_file()), before);
    // The earlier record is still there and still loads.
    EXPECT_EQ(load_installed_versions(base_), (InstalledVersions{{"taobao", "1.0.0"}}));
}

// The new record reaches the disk before it takes the name: a power cut
// leaves the old record or the new one, never an empty file. A flush that
// fails is a failed write.
TEST_F(InstalledTest, RecordThatCannotBeFlushedLeavesThePreviousOne) {
    ASSERT_TRUE(record_installed_version(base_, "taobao", "1.0.0").ok());
    const std::string before = read(user_file());
    std::optional<std::string> failure;
    // The fsync fault is set up on a separate thread so that only this record call sees it. If the
    // fault cannot be set up, the thread returns, failure stays empty, and the check below fails.
    std::thread([&] {
        if (!test::fail_syscall_on_this_thread(SYS_fsync, EIO)) return;
        const auto r = record_installed_version(base_, "pdd", "2.0.0");
        failure = r.ok() ? "recorded" : r.error();
    }).join();
    EXPECT_EQ(failure, "写入安装记录失败 (" + user_file().string() + "): " + os::error_text(EIO));
    EXPECT_EQ(read(user_file()), before);
    // A failed flush also removes the temporary file.
    EXPECT_FALSE(fs::exists(user_dir_ / "installed.json.tmp"));
}

TEST_F(InstalledTest, FailedRenameLeavesNoTemporaryFile) {
    // A folder named like the record: unreadable (so the copy is read) and
    // not replaceable by a file.
    write(launcher_file(), R"({"jd":"9"})");
    // A non-empty folder at the record's name makes the final rename fail after the temporary file
    // has been written.
    fs::create_directories(user_file() / "occupied");
    const auto r = record_installed_version(base_, "pdd", "2.0.0");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("写入安装记录失败 (" + user_file().string() + "): ")) << r.error();
    // The temporary file is removed even when the failure comes at the rename step.
    EXPECT_FALSE(fs::exists(user_dir_ / "installed.json.tmp"));
}

// Four writers each record their own key 25 times while a reader loads without pause. A load that
// is missing the seed entry would mean it read a partial or empty file.
TEST_F(InstalledTest, ConcurrentRecordsKeepEveryEntryAndLoadsNeverSeeHalfAFile) {
    ASSERT_TRUE(record_installed_version(base_, "seed", "0").ok());
    constexpr int kWriters = 4;
    constexpr int kRounds = 25;
    std::atomic<bool> go{false};
    std::atomic<bool> writers_done{false};
    std::atomic<int> torn_loads{0};

    std::thread reader([&] {
        while (!go.load()) std::this_thread::yield();
        while (!writers_done.load()) {
            if (load_installed_versions(base_).count("seed") == 0) ++torn_loads;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            while (!go.load()) std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round) {
                EXPECT_TRUE(record_installed_version(base_, "p" + std::to_string(w), std::to_string(round)).ok());
            }
        });
    }
    go = true;
    for (auto& t : writers) t.join();
    writers_done = true;
    reader.join();

    const InstalledVersions versions = load_installed_versions(base_);
    // The seed plus one key per writer: five entries.
    EXPECT_EQ(versions.size(), 1u + kWriters);
    // Every writer's key ends at its last round, 24, so no write was lost between threads.
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(versions.at("p" + std::to_string(w)), std::to_string(kRounds - 1));
    EXPECT_EQ(torn_loads.load(), 0);
}

}  // namespace
}  // namespace launcher
