// Version parsing and the "is the remote version newer" decision.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "catalog/version.hpp"

namespace launcher {
namespace {

TEST(ParseVersion, ReadsThreeNumbersAfterTrimmingAndPrefix) {
    struct Case {
        std::string text;
        // nullopt marks text that parse_version must refuse.
        std::optional<VersionTriple> expected;
    };
    // Each number must fit in 32 unsigned bits: 4294967295 is kept and 4294967296 refused. Yet
    // twenty leading zeros before 1 still read as 1, so the limit is on the value, not on the
    // digit count. A separator may trail three numbers ("1.2.3.") but not two ("1.2."), and only
    // ASCII digits count.
    const Case cases[] = {
        {"1.2.3", VersionTriple{1, 2, 3}},
        {" V1.02.3 ", VersionTriple{1, 2, 3}},
        {"1-2-3", VersionTriple{1, 2, 3}},
        {"1.2.3.4", VersionTriple{1, 2, 3}},
        {"1.2.3-beta.1", VersionTriple{1, 2, 3}},
        {"1.2.3+build", VersionTriple{1, 2, 3}},
        {"1.2", std::nullopt},
        {"1..2.3", std::nullopt},
        {"1.2.3beta", std::nullopt},
        {"1.2.x", std::nullopt},
        {"4294967296.0.0", std::nullopt},
        {"4294967295.0.00000000000000000001", VersionTriple{4294967295u, 0, 1}},
        {"vV1.0.0", VersionTriple{1, 0, 0}},
        {"\t\n\u3000\u00a0v1.0.0\u2028\r", VersionTriple{1, 0, 0}},
        {"1.0.0\xE3\x80", std::nullopt},  // a cut-off character is no white space
        {"1.2.", std::nullopt},
        {".1.2.3", std::nullopt},
        {"1.2.3.", VersionTriple{1, 2, 3}},
        {"1 .2.3", std::nullopt},
        {"1,2,3", std::nullopt},
        {"+1.2.3", std::nullopt},
        {"1.2.-3", std::nullopt},
        {"", std::nullopt},
        {"v", std::nullopt},
        {"１.2.3", std::nullopt},  // full-width digit
    };
    for (const Case& c : cases) {
        // The brackets make leading or trailing white space in the text visible in a failure
        // message.
        SCOPED_TRACE("text: [" + c.text + "]");
        EXPECT_EQ(parse_version(c.text), c.expected);
    }
}

// Different numbers decide by value. On equal numbers, text with nothing after the triple beats
// text with a suffix, and two suffixed texts are never newer either way ("rc.1" against "beta" is
// false both ways). Otherwise the raw bytes are compared, unsigned, with a prefix being smaller.
// That happens when both triples are plain but written differently ("1.2.3" against "1-2-3", where
// '.' sorts after '-'), or when either side fails to parse ("1.10" against "1.9" is false).
TEST(IsNewerVersion, DecidesByNumbersThenPreReleaseThenBytes) {
    struct Case {
        const char* remote;
        const char* installed;
        bool newer;
    };
    const Case cases[] = {
        {"1.2.10", "1.2.9", true},
        {"1.2.9", "1.2.10", false},
        {"V2.0.0", "1.9.9", true},
        {"1.2.3", "1.2.3-beta", true},
        {"1.2.3-beta", "1.2.3", false},
        {"1.2.3-rc.1", "1.2.3-beta", false},
        {"1.2.3-beta", "1.2.3-rc.1", false},
        {"1.2.3", "1-2-3", true},
        {"1.2.3+build-7", "1.2.3", false},
        {"1.2.3", "1.2.3+build-7", true},
        {"1.2.3.5", "1.2.3.4", false},
        {"1.2.4", " 1.2.3", true},
        {"1.2.3", "1.2.3 ", false},
        {"1.2.3", "1.2.3", false},
        {"1.2", "1.1", true},
        {"1.10", "1.9", false},
        {"2.0.0", "abc", false},
        {"abc", "2.0.0", true},
        {"4294967295.0.0", "4294967294.9.9", true},
        {"1.0.0", "", true},
        {"x", "", true},
        {"", "", false},
        {"", "1.0.0", false},
        {"1.2", "1.2", false},
        {"1.2a", "1.2", true},  // byte comparison: the longer text is greater
        {"\xC3\xA9", "z", true},  // bytes compare unsigned
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("remote [") + c.remote + "] installed [" + c.installed + "]");
        EXPECT_EQ(is_newer_version(c.remote, c.installed), c.newer);
    }
}

}  // namespace
}  // namespace launcher
