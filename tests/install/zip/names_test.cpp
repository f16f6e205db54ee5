/*
 * Table-driven checks of entry-name handling. safe_components splits a raw name on either
 * separator, drops empty and "." parts and resolves "..", and gives nullopt for any name that
 * would leave the target. decode_entry_name turns raw name bytes into UTF-8, using code page 437
 * or strict UTF-8 as the flag selects. is_folder_name reads only the trailing separator.
 */
#include <gtest/gtest.h>

#include "install/zip/entry_names.hpp"

namespace launcher::zip {
namespace {

// The cases show the rules. A ".." removes only a part already collected, so "a/.." yields an
// empty list while one ".." too many rejects the name. A drive needs exactly one letter before the
// colon. An embedded NUL also rejects the name.
TEST(SafeComponents, AcceptsOnlyNamesThatStayBelowTheTarget) {
    struct Case {
        std::string name;
        std::optional<std::vector<std::string>> parts;
    };
    using V = std::vector<std::string>;
    const Case cases[] = {
        {"readme.txt", V{"readme.txt"}},
        {"app/main.exe", V{"app", "main.exe"}},
        {"app/", V{"app"}},
        {"dir\\file.txt", V{"dir", "file.txt"}},
        {"a/../b.txt", V{"b.txt"}},
        {"./a/./b", V{"a", "b"}},
        {"a//b\\\\c", V{"a", "b", "c"}},
        {"a/b/../../c", V{"c"}},
        {"a/..", V{}},
        {"ab:c.txt", V{"ab:c.txt"}},  // only a letter and a colon make a drive
        {"..a/b..", V{"..a", "b.."}},
        {"../evil.txt", std::nullopt},
        {"..", std::nullopt},
        {"/abs.txt", std::nullopt},
        {"\\abs.txt", std::nullopt},
        {"\\\\server\\share\\x.txt", std::nullopt},
        {"//server/share/x.txt", std::nullopt},
        {"C:\\x.txt", std::nullopt},
        {"c:x.txt", std::nullopt},
        {"C:", std::nullopt},
        {"a/../../x.txt", std::nullopt},
        {"a\\..\\..\\x.txt", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(safe_components(c.name), c.parts);
    }
}

// In UTF-8 mode each invalid or incomplete unit becomes one U+FFFD per byte. That is why the
// three-byte surrogate gives three replacements and the two-byte truncated sequence gives two.
TEST(EntryNames, DecodesCodePage437AndUtf8) {
    struct Case {
        std::string raw;
        bool utf8;
        std::string expected;
    };
    const Case cases[] = {
        {"plain.txt", false, "plain.txt"},
        {"caf\x82.txt", false, "café.txt"},
        {"\x80\x9b\xb0\xe1\xfd\xff", false, "Ç¢░ß²\u00a0"},
        {"中文.txt", true, "中文.txt"},
        {"bad\xff.txt", true, "bad\uFFFD.txt"},
        {"\xc0\xaf", true, "\uFFFD\uFFFD"},           // overlong slash stays harmless
        {"\xed\xa0\x80", true, "\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"\xe4\xb8", true, "\uFFFD\uFFFD"},           // cut short
    };
    for (const Case& c : cases) {
        // The trace shows the expected text, not the raw bytes.
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(decode_entry_name(c.raw, c.utf8), c.expected);
    }
}

TEST(EntryNames, FolderEntriesEndWithEitherSeparator) {
    EXPECT_TRUE(is_folder_name("app/"));
    EXPECT_TRUE(is_folder_name("app\\"));
    EXPECT_FALSE(is_folder_name("app"));
    // An empty name is not a folder, because it has no last character to test.
    EXPECT_FALSE(is_folder_name(""));
}

}  // namespace
}  // namespace launcher::zip
