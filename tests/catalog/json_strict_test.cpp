// The shared strict JSON layer: string escapes and UTF-8 checks.

#include <gtest/gtest.h>

#include <string>

#include "catalog/json_strict.hpp"

namespace launcher::json_strict {
namespace {

TEST(JsonStrict, EscapesOnlyWhatTheWrittenFormEscapes) {
    struct Case {
        const char* label;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", "abc", R"("abc")"},
        {"empty", "", R"("")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"the five short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"other control characters", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"lower-case hex", "\x1a\x0b", R"("\u001a\u000b")"},
        {"slash, DEL and non-ASCII unchanged", "a/b\x7f淘宝€", "\"a/b\x7f淘宝€\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Starting from "x" shows that the text is appended after existing output rather than
        // written over it.
        std::string out = "x";
        append_string(out, c.text);
        EXPECT_EQ(out, "x" + c.expected);
    }
}

// A record shape that reads three keys. kKeys and kFields pair up by position, so "a" and "b" are
// scalars and "c" is a list of texts.
constexpr std::string_view kKeys[] = {"a", "b", "c"};
constexpr const Shape* kFields[] = {&kScalar, &kScalar, &kTextList};
constexpr Shape kRecord{Shape::Kind::record, kKeys, kFields};

TEST(JsonStrict, KeepsRepeatedKeysAndIntegerKindsButDropsWhatNoRecordReads) {
    // "x" and "d" are not record keys and leave no member. "b", written as 1.0, keeps a floating
    // kind rather than becoming an integer.
    const auto doc = parse_document(
        R"({"a":1,"x":[[{"deep":1}]],"a":-2,"a":3,"b":1.0,"c":["t",[1,2],{}],"d":18446744073709551615})",
        kRecord);
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->members.size(), 4u);  // a twice (enough to refuse), b, c
    EXPECT_EQ(doc->members[0].value.kind, Value::Kind::unsigned_integer);
    EXPECT_EQ(doc->members[1].name, "a");
    EXPECT_EQ(doc->members[1].value.kind, Value::Kind::integer);
    EXPECT_EQ(doc->members[1].value.integer, -2);
    EXPECT_EQ(doc->members[2].value.kind, Value::Kind::floating);
    const Value& list = doc->members[3].value;
    ASSERT_EQ(list.items.size(), 3u);
    EXPECT_EQ(list.items[0].text, "t");
    EXPECT_EQ(list.items[1].kind, Value::Kind::array);
    EXPECT_TRUE(list.items[1].items.empty());  // a container where a text belongs keeps its kind only
    EXPECT_FALSE(record_fields(*doc, kKeys));

    // In array form the values fill the record's three fields by position. The fourth and fifth
    // values are not kept but set too_many_items, which record_fields refuses.
    const auto array_form = parse_document(R"([1,2,[],3,4])", kRecord);
    ASSERT_TRUE(array_form);
    EXPECT_EQ(array_form->items.size(), 3u);
    EXPECT_TRUE(array_form->too_many_items);
    EXPECT_FALSE(record_fields(*array_form, kKeys));
}

}  // namespace
}  // namespace launcher::json_strict
