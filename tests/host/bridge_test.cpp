/*
 * Tests of the bridge between the page and the host. parse_bridge_message accepts only a JSON
 * object with a 32-character lowercase hex id, a non-empty string name and an object args.
 * is_page_uri and bridge_origin_allowed recognise only the page's own origin. settle_record,
 * emit_record and record_batch wrap answers and events as all-ASCII JSON arrays whose payload text
 * reaches the page unchanged. The injected script is checked against the host's path, marker and
 * prefix constants, and the refusal texts must name what they refused.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/bridge.hpp"
#include "host/host.hpp"

namespace launcher::host {
namespace {

// Thirty-two lowercase hex digits, the only id shape the parser keeps.
const std::string ID = "0123456789abcdef0123456789abcdef";

TEST(BridgeMessage, KeepsOnlyWellFormedCalls) {
    struct Case {
        std::string text;
        bool kept;
    };
    // Extra fields are ignored. A missing or empty name, a non-string name, or args that is an
    // array, null or a string holding JSON is refused. So is an id that is short, upper-case, has
    // a non-hex digit or is a number, and so are a top-level array and text that is not JSON or is
    // empty.
    const Case cases[] = {
        {R"({"id":")" + ID + R"(","name":"get_version","args":{}})", true},
        {R"({"id":")" + ID + R"(","name":"stop_platform","args":{"key":"a"},"extra":1})", true},
        {R"({"name":"get_version","args":{}})", false},
        {R"({"id":")" + ID + R"(","args":{}})", false},
        {R"({"id":")" + ID + R"(","name":"get_version"})", false},
        {R"({"id":")" + ID + R"(","name":"","args":{}})", false},
        {R"({"id":")" + ID + R"(","name":7,"args":{}})", false},
        {R"({"id":")" + ID + R"(","name":"x","args":[]})", false},
        {R"({"id":")" + ID + R"(","name":"x","args":null})", false},
        {R"({"id":")" + ID + R"(","name":"x","args":"{}"})", false},
        {R"({"id":"0123","name":"x","args":{}})", false},
        {R"({"id":"0123456789ABCDEF0123456789ABCDEF","name":"x","args":{}})", false},
        {R"({"id":"0123456789abcdef0123456789abcdeg","name":"x","args":{}})", false},
        {R"({"id":1,"name":"x","args":{}})", false},
        {R"([")" + ID + R"(","x",{}])", false},
        {"not json", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_bridge_message(c.text).has_value(), c.kept);
    }
    auto message = parse_bridge_message(R"({"id":")" + ID + R"(","name":"stop_platform","args":{"key":"a"}})");
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->id, ID);
    EXPECT_EQ(message->name, "stop_platform");
    // args comes back as JSON text that parses to the same object.
    EXPECT_EQ(nlohmann::json::parse(message->args_json), nlohmann::json({{"key", "a"}}));
}

TEST(BridgeMessage, OnlyThePagesOwnOriginIsThePage) {
    struct Case {
        std::string uri;
        bool page;
    };
    // Scheme and host are matched exactly and case-sensitively, with no port, user info, longer
    // host or empty authority. The path, query or fragment after localhost does not matter.
    const Case cases[] = {
        {std::string(PAGE_START_URI), true},
        {"launcher://localhost/", true},
        {"launcher://localhost", true},
        {"launcher://localhost?x=1", true},
        {"launcher://localhost#top", true},
        // Every host of the scheme is served the page; only one is its origin.
        {"launcher://evil/index.html", false},
        {"launcher://localhost.evil/", false},
        {"launcher://localhostx/", false},
        {"launcher://localhost:80/", false},
        {"launcher://user@localhost/", false},
        {"launcher://LOCALHOST/", false},
        {"launcher:///index.html", false},
        {"launcher:index.html", false},
        {"LAUNCHER://localhost/", false},
        {"launcherx://localhost/", false},
        {"http://launcher/", false},
        {"https://example.com/launcher:", false},
        {"about:blank", false},
        {"file:///index.html", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(is_page_uri(c.uri), c.page);
    }
}

TEST(BridgeMessage, OnlyRequestsOfThePagesOwnOriginGetThrough) {
    struct Case {
        std::optional<std::string> origin;
        bool allowed;
    };
    // A request with no Origin header is let through. A header, when present, must equal
    // PAGE_ORIGIN exactly, so the trailing-slash form, an empty value and the literal null are
    // refused.
    const Case cases[] = {
        {std::nullopt, true},  // the engine names no origin for the page's own requests
        {std::string(PAGE_ORIGIN), true},
        {"null", false},  // a sandboxed frame or a data: document
        {"launcher://localhost/", false},
        {"launcher://other", false},
        {"LAUNCHER://localhost", false},
        {"http://localhost", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin.value_or("(no header)"));
        EXPECT_EQ(bridge_origin_allowed(c.origin ? std::optional<std::string_view>(*c.origin) : std::nullopt),
                  c.allowed);
    }
}

// Reads a record back: a JSON array, all of it ASCII, so that no byte of a
// text can end up outside its JSON string.
nlohmann::json read_record(const std::string& record) {
    // Every byte must be printable ASCII, 0x20 to 0x7e, so non-ASCII and control characters have
    // to be written as JSON escapes.
    for (unsigned char c : record) {
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(c) << " in " << record;
    }
    // Parses without exceptions. A failure gives a discarded value, which then fails the is_array
    // check.
    nlohmann::json parsed = nlohmann::json::parse(record, nullptr, false);
    EXPECT_TRUE(parsed.is_array()) << record;
    return parsed;
}

TEST(BridgeRecords, AnswersAreCarriedAsTheirExactText) {
    struct Case {
        bool ok;
        std::string text;
        std::string data;  // what the page gets to read
    };
    // An ok answer must already be JSON text and is carried verbatim as a string, spacing and key
    // order included. Error text can be anything: quotes, brackets, a closing script tag,
    // non-ASCII characters, line feeds and backslashes all stay inside the string, and an invalid
    // byte such as FF becomes EF BF BD.
    const Case cases[] = {
        {true, "\"1.1.7\"", "\"1.1.7\""},
        {true, "null", "null"},
        // As the command wrote it: neither re-ordered nor re-spaced.
        {true, R"({"hasUpdate":true,"version":"","downloadUrl":"","fileSize":0})",
         R"({"hasUpdate":true,"version":"","downloadUrl":"","fileSize":0})"},
        {true, " { \"ok\" : true } ", " { \"ok\" : true } "},
        {true, R"({"s":"\"]);alert(1);//"})", R"({"s":"\"]);alert(1);//"})"},
        {false, "平台不存在", "平台不存在"},
        {false, "\"],[\"emit\",\"x\",\"{}\"]", "\"],[\"emit\",\"x\",\"{}\"]"},
        {false, "</script>\xE2\x80\xA8\n\\", "</script>\xE2\x80\xA8\n\\"},
        {false, "bad \xFF utf-8", "bad \xEF\xBF\xBD utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto record = settle_record(ID, c.ok, c.text);
        ASSERT_TRUE(record.has_value());
        // Each record reads back as ["settle", id, ok, text].
        EXPECT_EQ(read_record(*record), nlohmann::json::array({"settle", ID, c.ok, c.data}));
    }
}

TEST(BridgeRecords, RefusesWhatCannotBeCarriedSafely) {
    // Refused: an id not in the 32-hex form, including a valid id with characters appended, an ok
    // answer that is not JSON or is empty, and an event payload that is not JSON. Error text
    // itself need not be JSON.
    EXPECT_FALSE(settle_record("abc", true, "null").has_value());
    EXPECT_FALSE(settle_record(ID + "\"]", false, "e").has_value());
    EXPECT_FALSE(settle_record(ID, true, "not json{").has_value());
    EXPECT_FALSE(settle_record(ID, true, "").has_value());
    EXPECT_FALSE(emit_record("download-progress", "{broken").has_value());
}

TEST(BridgeRecords, EventsCarryTheirNameAndPayloadAsData) {
    // The event name is carried as plain data, so quotes and brackets in it cannot close the
    // array. The payload travels as a JSON string that parses to the object.
    auto record = emit_record("download-progress\"]", R"({"key":"a","percent":5})");
    ASSERT_TRUE(record.has_value());
    nlohmann::json parsed = read_record(*record);
    ASSERT_EQ(parsed.size(), 3u) << *record;
    EXPECT_EQ(parsed[0], "emit");
    EXPECT_EQ(parsed[1], "download-progress\"]");
    EXPECT_EQ(nlohmann::json::parse(parsed[2].get<std::string>()), nlohmann::json({{"key", "a"}, {"percent", 5}}));
}

TEST(BridgeRecords, ABatchKeepsTheRecordsInOrder) {
    // An empty batch is [], and otherwise each record becomes one element of the batch in its
    // input order.
    EXPECT_EQ(record_batch({}), "[]");
    std::vector<std::string> records = {*emit_record("a", "1"), *settle_record(ID, false, "no"),
                                        *emit_record("b", "[2]")};
    nlohmann::json batch = nlohmann::json::parse(record_batch(records));
    ASSERT_EQ(batch.size(), 3u);
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(batch[i], nlohmann::json::parse(records[i]));
}

TEST(BridgeScripts, InjectedScriptUsesThePathsAndMarkerWeServe) {
    std::string_view script = bridge_script();
    // The script must name each bridge path as a full quoted URL on PAGE_ORIGIN, together with the
    // drag attribute, a getRandomValues call and the prefixed event.listen operation, so a change
    // to either side shows up here.
    for (std::string_view path : {BRIDGE_CALL_PATH, BRIDGE_NEXT_PATH}) {
        EXPECT_NE(script.find("'" + std::string(PAGE_ORIGIN) + std::string(path) + "'"), std::string_view::npos)
            << path;
    }
    EXPECT_NE(script.find("'" + std::string(DRAG_REGION_ATTRIBUTE) + "'"), std::string_view::npos);
    EXPECT_NE(script.find("getRandomValues"), std::string_view::npos);
    EXPECT_NE(script.find("'" + std::string(HOST_OPERATION_PREFIX) + "event.listen'"), std::string_view::npos);
}

TEST(HostTexts, NameWhatWasRefused) {
    // Each refusal text must contain the command or operation name it refused.
    EXPECT_NE(command_not_found_text("get_versions").find("get_versions"), std::string::npos);
    EXPECT_NE(operation_refused_text("host:window.set_size").find("host:window.set_size"), std::string::npos);
}

}  // namespace
}  // namespace launcher::host
