/*
 * Tests of the launcher log. They check where init_log puts launcher.log, chosen from APPDATA,
 * XDG_CONFIG_HOME and HOME, and how write_log and format_log_line shape each entry. They also
 * check that a later init_log appends instead of starting over, and that panic writes an entry
 * with its source location before throwing. Each LogTest case points the environment at its own
 * temporary folder before calling init_log.
 */
#include <fstream>
#include <regex>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "core/log_file.hpp"
#include "env_guard.hpp"
#include "temp_dir.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so CR LF endings reach the assertions unchanged. If the file cannot be
// opened, nothing is streamed and the result is an empty string, so the find-based checks fail
// instead of crashing.
std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LogTest : public ::testing::Test {
protected:
    // All three folder-choosing variables are cleared before init_log runs again, so the next test
    // does not inherit a log folder from this one.
    void TearDown() override {
        env_.unset("APPDATA");
        env_.unset("XDG_CONFIG_HOME");
        env_.unset("HOME");
        init_log();  // log off again for the next test
    }
    test::EnvGuard env_;
    test::TempDir dir_;
};

TEST_F(LogTest, EntryWithLineBreakEndsInOneCrLf) {
    env_.set("APPDATA", dir_.path().string());
    init_log();
    write_log("warn", "first line\nsecond line");
    std::string text = read_all(dir_.path() / "tarnvale-launcher" / "launcher.log");
    // The stamp must be a decimal number with no leading zero. The embedded line feed stays bare,
    // so only the end of the entry gets CR LF, and regex_match allows nothing after it.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[[1-9][0-9]*\] \[warn\] first line\nsecond line\r\n)")))
        << text;
}

TEST_F(LogTest, SecondRunAppends) {
    env_.set("APPDATA", dir_.path().string());
    init_log();
    write_log("info", "run one");
    // A second init_log on the same folder must keep the first run's entry in the file.
    init_log();
    write_log("error", "run two");
    std::string text = read_all(dir_.path() / "tarnvale-launcher" / "launcher.log");
    EXPECT_NE(text.find("[info] run one\r\n"), std::string::npos);
    EXPECT_NE(text.find("[error] run two\r\n"), std::string::npos);
    // The first run's text must come before the second's, which shows the file is appended to.
    EXPECT_LT(text.find("run one"), text.find("run two"));
}

TEST_F(LogTest, FolderRuleAndUnusableFolder) {
    struct Case {
        const char* label;
        std::optional<std::string> appdata, xdg, home;
        std::optional<std::string> expected_dir;  // relative to the temp folder
    };
    const std::string base = dir_.path().string();
    const Case cases[] = {
        {"APPDATA wins", base + "/a", base + "/x", base + "/h", "a/tarnvale-launcher"},
        {"XDG_CONFIG_HOME when APPDATA is unset", std::nullopt, base + "/x", base + "/h", "x/tarnvale-launcher"},
        {"HOME last", std::nullopt, std::nullopt, base + "/h", "h/tarnvale-launcher"},
        {"empty APPDATA counts as set (relative to the working folder)", "", base + "/x", base + "/h",
         "tarnvale-launcher"},
        {"a folder that cannot be made gives no log", base + "/blocker/file", std::nullopt, std::nullopt,
         std::nullopt},
    };
    // A regular file named blocker means base/blocker/file can never be created as a folder, which
    // gives the unusable-folder case.
    std::ofstream(dir_.path() / "blocker") << "a file, not a folder";
    char old_cwd[4096];
    ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
    // The empty-APPDATA case resolves against the working folder, so the loop runs from inside the
    // temporary folder and returns to the old one afterwards.
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case sets or unsets all three variables, so no value carries over from the previous
        // case.
        for (auto [name, value] : {std::pair{"APPDATA", c.appdata}, {"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}}) {
            if (value) env_.set(name, *value);
            else env_.unset(name);
        }
        init_log();
        write_log("info", c.label);
        if (c.expected_dir) {
            std::string text = read_all(dir_.path() / *c.expected_dir / "launcher.log");
            EXPECT_NE(text.find(c.label), std::string::npos);
        } else {
            // With no usable folder, write_log must still return normally, and nothing may appear
            // at the blocked path.
            EXPECT_FALSE(fs::exists(dir_.path() / "blocker" / "file"));
        }
    }
    ASSERT_EQ(::chdir(old_cwd), 0);
}

TEST_F(LogTest, PanicIsLoggedWithItsLocation) {
    env_.set("APPDATA", dir_.path().string());
    init_log();
    int line = 0;
    try {
        // __LINE__ + 1 is the line of the panic call, and the entry must name that line as
        // log_test.cpp:<line>:.
        line = __LINE__ + 1;
        panic("lock poisoned");
    } catch (const PanicError& e) {
        EXPECT_EQ(e.message(), "lock poisoned");
    }
    std::string text = read_all(dir_.path() / "tarnvale-launcher" / "launcher.log");
    EXPECT_NE(text.find("[panic] "), std::string::npos) << text;
    EXPECT_NE(text.find("log_test.cpp:" + std::to_string(line) + ":"), std::string::npos) << text;
    // The message follows a line break after the location and ends the entry with CR LF.
    EXPECT_NE(text.find("\nlock poisoned\r\n"), std::string::npos) << text;
}

TEST(LogLine, Format) {
    // Time zero prints as [0], so the positive stamp required earlier comes from the time
    // write_log passes in, not from the formatting. Non-ASCII text passes through byte for byte.
    EXPECT_EQ(format_log_line(0, "info", "x"), "[0] [info] x\r\n");
    EXPECT_EQ(format_log_line(1765000000, "warn", "平台 alpha 正在运行，更新前先停止"),
              "[1765000000] [warn] 平台 alpha 正在运行，更新前先停止\r\n");
}

}  // namespace
}  // namespace launcher
