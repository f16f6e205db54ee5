/*
 * Checks the link rule case by case: link_allowed decides from the whole address whether it may be
 * opened, and open_link refuses any other address with an error whose text equals
 * link_refused_text of that address and contains the address itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/host.hpp"
#include "host/link_rule.hpp"

namespace launcher::host {
namespace {

TEST(LinkRule, OpensOnlyWebMailAndPhoneAddressesWithContent) {
    struct Case {
        std::string address;
        bool allowed;
    };
    // Per these rows, the scheme must be lowercase https, http, mailto or tel, and what follows
    // must begin with two word characters. One is too few, and a leading dot, space or plus fails.
    // A trailing newline still passes, but one in the middle does not.
    const Case cases[] = {
        {"https://ab", true},
        {"http://ab", true},
        {"mailto:a@b.c", true},
        {"mailto:ab", true},
        {"tel:12", true},
        {"https://www.example.com/videos?id=1", true},
        {"https://_x", true},
        {"https://\xE4\xBE\x8B\xE5\xAD\x90.cn", true},  // a letter of another script is a word character
        {"https://ab\n", true},
        {"https://a", false},
        {"https://", false},
        {"http://", false},
        {"mailto:", false},
        {"mailto:a", false},
        {"tel:+49", false},
        {"https://.example.com", false},
        {"https:// ab", false},
        {"https://a\nb", false},
        {"HTTPS://example.com", false},
        {"file:///etc/passwd", false},
        {"/home/user/file.txt", false},
        {"C:\\Windows\\notepad.exe", false},
        {"ftp://example.org/file", false},
        {"javascript:alert(1)", false},
        {"httpx://example.com", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(link_allowed(c.address), c.allowed);
    }
}

TEST(LinkRule, RefusedAddressIsAnErrorThatNamesIt) {
    Result<void> r = open_link("ftp://example.org/file");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), link_refused_text("ftp://example.org/file"));
    EXPECT_NE(r.error().find("ftp://example.org/file"), std::string::npos);
}

}  // namespace
}  // namespace launcher::host
