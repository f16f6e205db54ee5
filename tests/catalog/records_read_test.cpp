// Strict reading of the vendor records: manifest, envelope, update answers.

#include <gtest/gtest.h>

#include <string>

#include "catalog/records.hpp"

namespace launcher {
namespace {

// One reading case: the text and whether it must read. Only success or refusal is compared.
struct ReadCase {
    const char* label;
    std::string json;
    bool readable;
};

// Wraps one entry as the only platform "a" of a manifest.
std::string manifest_with_entry(const std::string& entry) {
    return R"({"platforms":{"a":)" + entry + "}}";
}

// The document must be a single object, or an array of exactly two values, with only space, tab,
// CR or LF around it. No byte-order mark, form feed, non-breaking space, comment, trailing comma,
// second value or NUL byte may follow. Strings must be valid UTF-8 without raw control bytes or
// lone surrogate escapes, though an escaped NUL is kept. platforms may be null, but not an array
// or a string.
TEST(ManifestRead, AcceptsAndRefusesDocumentsByTheRecordRules) {
    // An entry is an object or an array of exactly ten values. Null stands for an absent member
    // except in fifth place, where downloadUrls must be a list of strings. size must fit a signed
    // 64-bit integer and updateType a signed 32-bit one, written without fraction or exponent. A
    // known member given twice is refused, even when it is null first or spelled with an escape.
    // Unknown members may repeat and hold duplicates, yet their syntax and numbers are still
    // checked.
    const ReadCase cases[] = {
        {"empty object", "{}", true},
        {"entry as empty object", manifest_with_entry("{}"), true},
        {"entry as ten values",
         manifest_with_entry(R"(["N","n.exe","1.0",null,["u"],"h","s",5,2,"#FFFFFF"])"), true},
        {"entry as nine values", manifest_with_entry(R"(["N","n.exe","1.0",null,["u"],"h","s",5,2])"), false},
        {"entry as eleven values",
         manifest_with_entry(R"(["N","n.exe","1.0",null,["u"],"h","s",5,2,"#FFFFFF",null])"), false},
        {"entry with all nulls but the list",
         manifest_with_entry(R"([null,null,null,null,[],null,null,null,null,null])"), true},
        {"entry as ten nulls", manifest_with_entry(R"([null,null,null,null,null,null,null,null,null,null])"),
         false},
        {"entry as a string", manifest_with_entry(R"("a")"), false},
        {"entry null", manifest_with_entry("null"), false},
        {"downloadUrls null", manifest_with_entry(R"({"downloadUrls":null})"), false},
        {"downloadUrls with a null element", manifest_with_entry(R"({"downloadUrls":["x",null]})"), false},
        {"downloadUrls with a number", manifest_with_entry(R"({"downloadUrls":[1]})"), false},
        {"downloadUrls as a string", manifest_with_entry(R"({"downloadUrls":"x"})"), false},
        {"platforms null", R"({"platforms":null})", true},
        {"platforms as an empty array", R"({"platforms":[]})", false},
        {"platforms as a string", R"({"platforms":"a"})", false},
        {"size 1.0", manifest_with_entry(R"({"size":1.0})"), false},
        {"size 1e3", manifest_with_entry(R"({"size":1e3})"), false},
        {"size as a string", manifest_with_entry(R"({"size":"1"})"), false},
        {"size -1", manifest_with_entry(R"({"size":-1})"), true},
        {"size at the 64-bit maximum", manifest_with_entry(R"({"size":9223372036854775807})"), true},
        {"size one past the 64-bit maximum", manifest_with_entry(R"({"size":9223372036854775808})"), false},
        {"size at the 64-bit minimum", manifest_with_entry(R"({"size":-9223372036854775808})"), true},
        {"size beyond 64 bits", manifest_with_entry(R"({"size":123456789012345678901234567890})"), false},
        {"updateType at the 32-bit maximum", manifest_with_entry(R"({"updateType":2147483647})"), true},
        {"updateType one past the 32-bit maximum", manifest_with_entry(R"({"updateType":2147483648})"), false},
        {"updateType at the 32-bit minimum", manifest_with_entry(R"({"updateType":-2147483648})"), true},
        {"updateType one below the 32-bit minimum", manifest_with_entry(R"({"updateType":-2147483649})"),
         false},
        {"updateType true", manifest_with_entry(R"({"updateType":true})"), false},
        {"name as a number", manifest_with_entry(R"({"name":1})"), false},
        {"Name and download_url are unknown members", manifest_with_entry(R"({"Name":1,"download_url":[]})"),
         true},
        {"second name member", manifest_with_entry(R"({"name":"a","name":"b"})"), false},
        {"second name member after null", manifest_with_entry(R"({"name":null,"name":"b"})"), false},
        {"second name member spelled with an escape", manifest_with_entry(R"({"name":"a","n\u0061me":"b"})"),
         false},
        {"unknown member given twice", manifest_with_entry(R"({"x":1,"x":2})"), true},
        {"unknown member holding duplicates", R"({"x":{"a":1,"a":[]}})", true},
        {"version given twice", R"({"version":"1","version":"2"})", false},
        {"platforms given twice", R"({"platforms":{},"platforms":{}})", false},
        {"manifest as two values", R"(["1.0",{}])", true},
        {"manifest as one value", R"(["1.0"])", false},
        {"manifest as three values", R"(["1.0",{},null])", false},
        {"document null", "null", false},
        {"document a string", R"("x")", false},
        {"document a number", "1", false},
        {"empty text", "", false},
        {"only white space", " \n", false},
        {"trailing white space", "{} \t\r\n ", true},
        {"leading white space", " \t\r\n{}", true},
        {"trailing text", "{} x", false},
        {"second value", "{}{}", false},
        {"second value after a blank", "{} 1", false},
        {"byte-order mark", "\xEF\xBB\xBF{}", false},
        {"form feed as white space", "{}\f", false},
        {"non-breaking space after the value", "{}\xC2\xA0", false},
        {"line comment", "{} // c", false},
        {"block comment", "{/* c */}", false},
        {"trailing comma", R"({"version":"1",})", false},
        {"single quotes", "{'version':'1'}", false},
        {"raw tab inside a string", "{\"version\":\"a\tb\"}", false},
        {"invalid UTF-8 inside a string", "{\"version\":\"\xFF\"}", false},
        {"lone surrogate escape", R"({"version":"\ud800"})", false},
        {"malformed value of an unknown member", R"({"x":[1,]})", false},
        {"unknown member with a number too large for a double", R"({"x":1e400})", false},
        {"leading zero", R"({"x":01})", false},
        {"NUL byte after the value", std::string("{}\0", 3), false},
        {"NUL byte and text after the value", std::string("{}\0x", 4), false},
        {"raw NUL byte inside a string", std::string("{\"version\":\"\0\"}", 15), false},
        {"escaped NUL inside a string", R"({"version":"\u0000"})", true},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(read_platform_manifest(c.json).has_value(), c.readable);
    }
}

// The array form lists the same fields in a fixed order: name, exe, version, downloadUrl,
// downloadUrls, sha256, signature, size, updateType, color. So "obj" and "arr" give equal entries.
// Members that are null read as absent, and unknown members, nested ones included, are ignored.
TEST(ManifestRead, FillsFieldsFromObjectAndArrayForms) {
    const auto m = read_platform_manifest(R"({
        "version": "1.0.0",
        "platforms": {
            "obj": {"name":"淘宝","exe":"t.exe","version":"2.0.1","downloadUrl":"d",
                    "downloadUrls":["u1","u2"],"sha256":"h","signature":"s","size":-1,
                    "updateType":2,"color":"#FF4400","extra":{"nested":[1,2]}},
            "arr": ["淘宝","t.exe","2.0.1","d",["u1","u2"],"h","s",-1,2,"#FF4400"],
            "empty": {},
            "nulls": {"name":null,"exe":null,"version":null,"downloadUrl":null,"sha256":null,
                      "signature":null,"size":null,"updateType":null,"color":null},
            "Name": {"Name":"x","download_url":"y"},
            "n\u0061me-\"q\"": {}
        }
    })");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->version, "1.0.0");
    ASSERT_TRUE(m->platforms);
    // ManifestEntry is built positionally in that same field order.
    const ManifestEntry full{"淘宝", "t.exe", "2.0.1", "d", {"u1", "u2"}, "h", "s", -1, 2, "#FF4400"};
    const PlatformMap expected = {
        {"obj", full},
        {"arr", full},
        {"empty", ManifestEntry{}},
        {"nulls", ManifestEntry{}},
        {"Name", ManifestEntry{}},       // case and spelling matter
        {"name-\"q\"", ManifestEntry{}},  // ids are taken after their escapes
    };
    EXPECT_EQ(*m->platforms, expected);
}

// A null platforms reads as absent, and {} as present but empty. An empty version string stays
// present, unlike a missing version.
TEST(ManifestRead, AbsentAndEmptyPlatformsDiffer) {
    const auto absent = read_platform_manifest(R"({"platforms":null})");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->platforms);
    EXPECT_FALSE(absent->version);

    const auto empty = read_platform_manifest(R"({"platforms":{}})");
    ASSERT_TRUE(empty);
    ASSERT_TRUE(empty->platforms);
    EXPECT_TRUE(empty->platforms->empty());

    const auto empty_text = read_platform_manifest(R"({"version":""})");
    ASSERT_TRUE(empty_text);
    EXPECT_EQ(empty_text->version, "");
}

TEST(ManifestRead, RepeatedPlatformIdKeepsTheLaterEntry) {
    // With a repeated id, the later entry is the one kept.
    const auto m = read_platform_manifest(R"({"platforms":{"a":{"version":"1"},"b":{},"a":{"version":"2"}}})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->platforms, (PlatformMap{{"a", {.version = "2"}}, {"b", {}}}));

    // The earlier entry is still read by the rules: a fault there counts.
    EXPECT_FALSE(read_platform_manifest(R"({"platforms":{"a":{"size":1.5},"a":{}}})"));
}

// Two hundred thousand levels of nested arrays sit inside the unknown member "x". Dropping one
// opening bracket leaves more closers than openers, so a "]" meets the object's brace and the
// document is refused. The same depth inside downloadUrls is refused because each list element
// must be a string.
TEST(ManifestRead, DeepNestingInASkippedMemberIsReadWithoutRecursion) {
    const std::size_t depth = 200000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_TRUE(read_platform_manifest(R"({"x":)" + deep + R"(,"version":"1"})"));
    EXPECT_FALSE(read_platform_manifest(R"({"x":)" + deep.substr(1) + "}"));
    // Containers nested deeper than any record are still refused where a record needs a text.
    EXPECT_FALSE(read_platform_manifest(manifest_with_entry(R"({"downloadUrls":[)" + deep + "]}")));
}

// The envelope holds code, a signed 32-bit integer that may not be written as a string or with a
// fraction. It also holds data, which is null or a manifest checked all the way down. Its array
// form is exactly [data, code], with data itself in either manifest form. A bare manifest also
// reads, since its members are unknown to the envelope.
TEST(WrappedResponseRead, ReadsTheEnvelopeByTheSameRules) {
    const ReadCase cases[] = {
        {"empty object", "{}", true},
        {"data null", R"({"data":null,"code":0})", true},
        {"code as a string of digits", R"({"data":{"platforms":{"a":{}}},"code":"0"})", false},
        {"code as a string with data null", R"({"data":null,"code":"0"})", false},
        {"code 1.0", R"({"code":1.0})", false},
        {"code one past the 32-bit maximum", R"({"code":2147483648})", false},
        {"code -1", R"({"code":-1})", true},
        {"data as a string", R"({"data":"x"})", false},
        {"data with a fault deep inside", R"({"data":{"platforms":{"a":{"size":"1"}}}})", false},
        {"data given twice", R"({"data":null,"data":null})", false},
        {"array form", R"([{"platforms":{"a":{}}},0])", true},
        {"array form with data as an array", R"([["1",{}],0])", true},
        {"array form with one value", R"([{}])", false},
        {"array form with three values", R"([{},0,0])", false},
        {"bare manifest", R"({"version":"1","platforms":{"a":{}}})", true},
        {"trailing text", R"({"code":0} {"code":0})", false},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(read_wrapped_response(c.json).has_value(), c.readable);
    }
}

TEST(WrappedResponseRead, KeepsDataAndCode) {
    // code -1 is kept as given, and data is read as a full manifest.
    const auto w = read_wrapped_response(R"({"code":-1,"data":{"platforms":{"a":{"version":"3"}}}})");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->code, -1);
    ASSERT_TRUE(w->data);
    EXPECT_EQ(w->data->platforms, (PlatformMap{{"a", {.version = "3"}}}));

    const auto empty = read_wrapped_response("{}");
    ASSERT_TRUE(empty);
    // An empty object reads as a default-built WrappedResponse.
    EXPECT_EQ(*empty, WrappedResponse{});

    // A bare manifest read as an envelope: its members are unknown there.
    const auto bare = read_wrapped_response(R"({"version":"1","platforms":{"a":{}}})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, WrappedResponse{});

    // An envelope read as a bare manifest: data and code are unknown there.
    const auto as_manifest = read_platform_manifest(R"({"data":null,"code":-1,"platforms":{"a":{}}})");
    ASSERT_TRUE(as_manifest);
    EXPECT_EQ(as_manifest->platforms->size(), 1u);
}

// An update answer keeps snake-case and camel-case spellings as separate members, so each may
// appear once, but a second hasUpdate is refused. hasUpdate takes only true, false or null.
// fileSize may be negative but not fractional, file_size may not be a string, and update_type must
// fit 32 bits. The array form has exactly thirteen values, any of them null. A wrapped answer read
// as a raw one is accepted, because code and data are unknown there.
TEST(UpdateRead, AcceptsAndRefusesAnswersByTheRecordRules) {
    const ReadCase raw_cases[] = {
        {"empty object", "{}", true},
        {"snake and camel case of one value", R"({"has_update":false,"hasUpdate":true})", true},
        {"second hasUpdate", R"({"hasUpdate":true,"hasUpdate":true})", false},
        {"hasUpdate 1", R"({"hasUpdate":1})", false},
        {"hasUpdate 0", R"({"hasUpdate":0})", false},
        {"hasUpdate quoted true", R"({"hasUpdate":"true"})", false},
        {"has_update null", R"({"has_update":null,"hasUpdate":true})", true},
        {"fileSize -1", R"({"fileSize":-1})", true},
        {"fileSize 1.5", R"({"fileSize":1.5})", false},
        {"file_size as a string", R"({"file_size":"1"})", false},
        {"update_type one past the 32-bit maximum", R"({"update_type":2147483648})", false},
        {"thirteen values",
         R"([true,false,"1.2.0","a","b","h","s",1,2,10,20,"n1","n2"])", true},
        {"thirteen nulls", "[null,null,null,null,null,null,null,null,null,null,null,null,null]", true},
        {"twelve values", R"([true,false,"1.2.0","a","b","h","s",1,2,10,20,"n1"])", false},
        {"fourteen values", R"([true,false,"1.2.0","a","b","h","s",1,2,10,20,"n1","n2",null])", false},
        {"wrapped answer", R"({"code":0,"data":{"hasUpdate":true}})", true},
        {"release notes as a number", R"({"releaseNotes":1})", false},
    };
    for (const ReadCase& c : raw_cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(read_update_raw(c.json).has_value(), c.readable);
    }

    // The update envelope takes data as null, an object, or thirteen values, with the raw answer's
    // rules applied inside. code must be a number, not a string. Its array form is [data, code]
    // with exactly two values, and a byte-order mark is refused here too.
    const ReadCase wrap_cases[] = {
        {"empty object", "{}", true},
        {"data null", R"({"data":null})", true},
        {"data empty", R"({"data":{}})", true},
        {"code as a string", R"({"data":{"hasUpdate":true},"code":"200"})", false},
        {"data with hasUpdate 1", R"({"data":{"hasUpdate":1}})", false},
        {"data as thirteen values", R"({"data":[true,null,null,null,null,null,null,null,null,null,null,null,null]})",
         true},
        {"data as twelve values", R"({"data":[true,null,null,null,null,null,null,null,null,null,null,null]})",
         false},
        {"array form", R"([{"hasUpdate":true},200])", true},
        {"array form with one value", R"([{}])", false},
        {"bare answer", R"({"hasUpdate":true,"version":"2.0.0"})", true},
        {"byte-order mark", "\xEF\xBB\xBF{}", false},
    };
    for (const ReadCase& c : wrap_cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(read_update_wrap(c.json).has_value(), c.readable);
    }
}

TEST(UpdateRead, KeepsSnakeAndCamelCaseApart) {
    // Each spelling fills its own field. So has_update false beside hasUpdate true, or an empty
    // download_url beside a full downloadUrl, are kept side by side.
    const auto both = read_update_raw(R"({"has_update":false,"hasUpdate":true,"download_url":"",
        "downloadUrl":"http://x","update_type":1,"updateType":2,"file_size":-1,"fileSize":7,
        "release_notes":"a","releaseNotes":"b","version":"2.0.0","sha256":"h","signature":"s"})");
    ASSERT_TRUE(both);
    // Raw is built positionally: has_update, hasUpdate, version, download_url, downloadUrl,
    // sha256, signature, update_type, updateType, file_size, fileSize, release_notes,
    // releaseNotes. The array form below uses the same order.
    const Raw expected{false, true, "2.0.0", "", "http://x", "h", "s", 1, 2, -1, 7, "a", "b"};
    EXPECT_EQ(*both, expected);

    const auto array = read_update_raw(R"([false,true,"2.0.0","","http://x","h","s",1,2,-1,7,"a","b"])");
    ASSERT_TRUE(array);
    EXPECT_EQ(*array, expected);
}

TEST(UpdateRead, EnvelopeAndBareAnswersCrossRead) {
    // A null has_update stays absent while hasUpdate holds true, and code 500 is kept.
    const auto wrap = read_update_wrap(R"({"code":500,"data":{"has_update":null,"hasUpdate":true}})");
    ASSERT_TRUE(wrap);
    EXPECT_EQ(wrap->code, 500);
    ASSERT_TRUE(wrap->data);
    EXPECT_FALSE(wrap->data->has_update);
    EXPECT_EQ(wrap->data->hasUpdate, true);

    const auto data_null = read_update_wrap(R"({"data":null,"code":0})");
    ASSERT_TRUE(data_null);
    EXPECT_FALSE(data_null->data);

    // data given as {} is present and equal to a default Inner, unlike data null, which leaves
    // data absent.
    const auto data_empty = read_update_wrap(R"({"data":{}})");
    ASSERT_TRUE(data_empty);
    ASSERT_TRUE(data_empty->data);
    EXPECT_EQ(*data_empty->data, Inner{});

    // Each form read as the other finds only unknown members and gives its default record.
    const auto bare_as_wrap = read_update_wrap(R"({"hasUpdate":true})");
    ASSERT_TRUE(bare_as_wrap);
    EXPECT_EQ(*bare_as_wrap, Wrap{});

    const auto wrap_as_raw = read_update_raw(R"({"code":0,"data":{"hasUpdate":true}})");
    ASSERT_TRUE(wrap_as_raw);
    EXPECT_EQ(*wrap_as_raw, Raw{});
}

}  // namespace
}  // namespace launcher
