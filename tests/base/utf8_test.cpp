/*
 * Checks is_valid_utf8 and decode_utf8_lossy against chosen byte sequences. The first test ties
 * the two together: lossy decoding must leave valid input unchanged and must change any invalid
 * input. The second test fixes how many replacement sequences each ill-formed piece produces.
 */
#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace launcher {
namespace {

TEST(Utf8, Validity) {
    struct Case {
        const char* label;
        std::string bytes;
        bool valid;
    };
    // The cases cover the encoding's limits: the highest code point and one above it, overlong
    // forms, encoded surrogates, truncation and stray bytes. The NUL case is built with an
    // explicit length because the const char* constructor would stop at the NUL.
    const Case cases[] = {
        {"ASCII", "abc", true},
        {"empty", "", true},
        {"Chinese", "淘宝", true},
        {"four-byte character", "\xF0\x9F\x98\x80", true},
        {"highest code point", "\xF4\x8F\xBF\xBF", true},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lone continuation byte", "\x80", false},
        {"truncated sequence", "\xE6\xB7", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three-byte", "\xE0\x80\xAF", false},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
        {"encoded surrogate", "\xED\xA0\x80", false},
        {"byte FF", "a\xFF", false},
        {"NUL is valid", std::string("a\0b", 3), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
        // Equality with the input stands in for validity, since the decoder alters every
        // ill-formed part.
        EXPECT_EQ(decode_utf8_lossy(c.bytes) == c.bytes, c.valid);
    }
}

TEST(Utf8, LossyDecodingReplacesEachIllFormedPartOnce) {
    // r is the sequence substituted for each ill-formed part.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    };
    // A truncated sequence costs one r for the whole fragment, while each byte that can neither
    // start nor continue a sequence costs its own, so "\x80\x80" gives r + r.
    const Case cases[] = {
        {"plain", "plain"},
        {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xE4\xB8", r},                      // truncated at the end: one replacement
        {"\xE4\xB8x", r + "x"},               // the byte that breaks it is kept
        {"\xF0\x9F\x98", r},
        {"\xC0\xAF", r + r},                  // overlong lead bytes are never valid
        {"\xED\xA0\x80", r + r + r},          // surrogate: the second byte is already wrong
        {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
        {"\x80\x80", r + r},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
    }
}

}  // namespace
}  // namespace launcher
