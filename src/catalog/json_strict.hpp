#pragma once

// Strict JSON reading for the records that come from the vendor API and from
// the manifest and installed-versions files.
//
// The syntax (RFC 8259) is checked by nlohmann-json; the record rules live
// here as plain code on top of a small value tree that keeps what a DOM parse
// would lose: every member of an object in document order, duplicates
// included, and whether a number was written as an integer or not.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::json_strict {

// What a reader can use of a value. The tree keeps only that: a member that
// no record names, or anything inside a value where a text or number is
// expected, is syntax-checked and dropped. So memory follows what the records
// hold, not what the sender pads the document with, and the tree is never
// deeper than the records themselves however deep the input nests.
struct Shape {
    enum class Kind {
        scalar,  // a text, number or boolean; a container keeps only its kind
        list,    // an array of `element`
        record,  // object or array form with `keys`, one shape per key in `fields`
        map,     // an object of `element` values under any member names
    };
    Kind kind = Kind::scalar;
    std::span<const std::string_view> keys = {};
    std::span<const Shape* const> fields = {};
    const Shape* element = nullptr;
};

inline constexpr Shape kScalar{Shape::Kind::scalar};
inline constexpr Shape kTextList{Shape::Kind::list, {}, {}, &kScalar};

struct Member;

struct Value {
    enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };

    Kind kind = Kind::null;
    bool boolean = false;
    // A record's array form had more values than the record has keys; the
    // extra ones were not kept.
    bool too_many_items = false;
    std::int64_t integer = 0;            // Kind::integer (negative numbers)
    std::uint64_t unsigned_integer = 0;  // Kind::unsigned_integer (numbers >= 0)
    std::string text;                    // Kind::string: the text after escapes
    std::vector<Value> items;            // Kind::array
    std::vector<Member> members;         // Kind::object, in document order
};

struct Member {
    std::string name;  // after escapes
    Value value;
};

// Exactly one JSON value with only spaces, tabs, line feeds and carriage
// returns around it. No byte-order mark, no comments, no second value, no NUL
// byte. Strings must be valid UTF-8. The tree keeps what `shape` can use of
// the value. nullopt when the text breaks any of that.
std::optional<Value> parse_document(std::string_view text, const Shape& shape);

// Appends `text` as a JSON string: quotation mark and backslash escaped,
// \b \t \n \f \r for those five, \u00xx (lower-case hex) for the other
// characters below 0x20, every other byte unchanged.
void append_string(std::string& out, std::string_view text);

// ---- Record rules ---------------------------------------------------------
//
// A record is an object or an array. In the object form each member name is
// compared byte for byte with the record's keys; unknown members are skipped;
// a key given twice is a fault, even when the first value was null. In the
// array form the array holds exactly one value per key, in key order.
//
// The answer holds one slot per key: nullptr when the key is missing, else
// the value given for it (possibly null). nullopt on any fault.
std::optional<std::vector<const Value*>> record_fields(const Value& record,
                                                       std::span<const std::string_view> keys);

// Field readers. Each returns false on a refused value; a missing slot
// (nullptr) or null leaves an optional field absent. Nothing is converted
// between JSON types.
bool read_optional_text(const Value* slot, std::optional<std::string>& out);
bool read_optional_bool(const Value* slot, std::optional<bool>& out);
bool read_optional_i32(const Value* slot, std::optional<std::int32_t>& out);
bool read_optional_i64(const Value* slot, std::optional<std::int64_t>& out);
// Missing: empty list. Null, a non-array or a non-string element: refused.
bool read_text_list(const Value* slot, std::vector<std::string>& out);

}  // namespace launcher::json_strict
