#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "host/bridge.hpp"
#include "host/host.hpp"

namespace launcher::host {
namespace {

const std::string ID = "0123456789abcdef0123456789abcdef";

TEST(BridgeMessage, KeepsOnlyWellFormedCalls) {
    struct Case {
        std::string text;
        bool kept;
    };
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
    EXPECT_EQ(nlohmann::json::parse(message->args_json), nlohmann::json({{"key", "a"}}));
}

TEST(BridgeMessage, OnlyOurSchemeIsThePage) {
    struct Case {
        std::string uri;
        bool page;
    };
    const Case cases[] = {
        {std::string(PAGE_START_URI), true},
        {"launcher://localhost/", true},
        {"LAUNCHER://localhost/", true},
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

// Splits "<prefix>(<a>,<ok>,<b>);" and checks that <b> is one JSON string
// literal, all ASCII, which reads back as `expected`.
void expect_data_literal(const std::string& script, const std::string& prefix, const std::string& expected) {
    ASSERT_EQ(script.rfind(prefix, 0), 0u) << script;
    ASSERT_TRUE(script.ends_with(");")) << script;
    std::string literal = script.substr(prefix.size(), script.size() - prefix.size() - 2);
    for (unsigned char c : literal) {
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(c) << " in " << literal;
    }
    nlohmann::json parsed = nlohmann::json::parse(literal, nullptr, false);
    ASSERT_TRUE(parsed.is_string()) << literal;
    EXPECT_EQ(parsed.get<std::string>(), expected);
}

TEST(BridgeScripts, AnswersAreDataNeverScript) {
    const std::string settle = "window.__launcherNative&&window.__launcherNative.settle(\"" + ID + "\",";
    struct Case {
        bool ok;
        std::string text;
        std::string data;  // what the page gets to read
    };
    const Case cases[] = {
        {true, "\"1.1.7\"", "\"1.1.7\""},
        {true, "null", "null"},
        // As the command wrote it: neither re-ordered nor re-spaced.
        {true, R"({"hasUpdate":true,"version":"","downloadUrl":"","fileSize":0})",
         R"({"hasUpdate":true,"version":"","downloadUrl":"","fileSize":0})"},
        {true, " { \"ok\" : true } ", " { \"ok\" : true } "},
        {true, R"({"s":"\");alert(1);//"})", R"({"s":"\");alert(1);//"})"},
        {false, "平台不存在", "平台不存在"},
        {false, "\");window.pwned=1;(\"", "\");window.pwned=1;(\""},
        {false, "</script>\xE2\x80\xA8\n\\", "</script>\xE2\x80\xA8\n\\"},
        {false, "bad \xFF utf-8", "bad \xEF\xBF\xBD utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto script = settle_script(ID, c.ok, c.text);
        ASSERT_TRUE(script.has_value());
        expect_data_literal(*script, settle + (c.ok ? "true," : "false,"), c.data);
    }
}

TEST(BridgeScripts, RefusesWhatCannotBeCarriedSafely) {
    EXPECT_FALSE(settle_script("abc", true, "null").has_value());
    EXPECT_FALSE(settle_script(ID + "\");x(\"", false, "e").has_value());
    EXPECT_FALSE(settle_script(ID, true, "not json{").has_value());
    EXPECT_FALSE(settle_script(ID, true, "").has_value());
    EXPECT_FALSE(emit_script("download-progress", "{broken").has_value());
}

TEST(BridgeScripts, EventsCarryTheirNameAndPayloadAsData) {
    auto script = emit_script("download-progress\");x(\"", R"({"key":"a","percent":5})");
    ASSERT_TRUE(script.has_value());
    const std::string prefix = "window.__launcherNative&&window.__launcherNative.emit(";
    ASSERT_EQ(script->rfind(prefix, 0), 0u);
    // Both arguments are JSON string literals: read them back as an array.
    std::string args = "[" + script->substr(prefix.size(), script->size() - prefix.size() - 2) + "]";
    nlohmann::json parsed = nlohmann::json::parse(args, nullptr, false);
    ASSERT_TRUE(parsed.is_array()) << *script;
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0], "download-progress\");x(\"");
    EXPECT_EQ(nlohmann::json::parse(parsed[1].get<std::string>()), nlohmann::json({{"key", "a"}, {"percent", 5}}));
}

TEST(BridgeScripts, InjectedScriptUsesTheChannelAndMarkerWeServe) {
    std::string_view script = bridge_script();
    EXPECT_NE(script.find("handlers && handlers." + std::string(BRIDGE_CHANNEL) + ";"), std::string_view::npos);
    EXPECT_NE(script.find("'" + std::string(DRAG_REGION_ATTRIBUTE) + "'"), std::string_view::npos);
    EXPECT_NE(script.find("getRandomValues"), std::string_view::npos);
    EXPECT_NE(script.find("'" + std::string(HOST_OPERATION_PREFIX) + "event.listen'"), std::string_view::npos);
}

TEST(HostTexts, NameWhatWasRefused) {
    EXPECT_NE(command_not_found_text("get_versions").find("get_versions"), std::string::npos);
    EXPECT_NE(operation_refused_text("host:window.set_size").find("host:window.set_size"), std::string::npos);
}

}  // namespace
}  // namespace launcher::host
