#include <future>

#include <gtest/gtest.h>

#include "core/dispatcher.hpp"

namespace launcher {
namespace {

struct Outcome {
    bool handled = false;
    std::optional<Result<std::string>> answer;
};

// Dispatches one call without a window and waits (bounded) for its answer.
Outcome call(const std::shared_ptr<AppState>& state, const std::string& name, const std::string& args = "{}") {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    Outcome out;
    out.handled = dispatch_command(host::Call{name, args}, nullptr,
                                   [promise](Result<std::string> r) { promise->set_value(std::move(r)); }, state);
    if (out.handled && future.wait_for(std::chrono::seconds(30)) == std::future_status::ready) out.answer = future.get();
    return out;
}

std::shared_ptr<AppState> new_state() {
    auto state = std::make_shared<AppState>();
    state->children = std::make_shared<ChildProcessTable>();
    state->registry = std::make_shared<RunningPlatformRegistry>();
    state->http_host.registry = state->registry;
    return state;
}

TEST(Dispatcher, NamesMatchByteForByte) {
    auto state = new_state();
    for (const char* name : {"Get_version", "get_versions", "get_version ", "", "GET_PLATFORMS"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(call(state, name).handled);
    }
}

TEST(Dispatcher, ImmediateAnswers) {
    auto state = new_state();
    {
        std::lock_guard lock(state->http_host_mutex);
        state->http_host.port = 48902;
    }
    struct Case {
        const char* name;
        const char* args;
        const char* answer;
    };
    const Case cases[] = {
        {"get_version", "{}", "\"1.1.7\""},
        {"get_version", R"({"key":"alpha","x":[1,2]})", "\"1.1.7\""},
        {"get_http_port", "{}", "48902"},
        {"start_drag", "{}", "null"},
        {"minimize_window", "{}", "null"},
        {"close_window", "{}", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args);
        auto out = call(state, c.name, c.args);
        ASSERT_TRUE(out.handled);
        ASSERT_TRUE(out.answer && out.answer->ok()) << (out.answer ? out.answer->error() : "no answer");
        EXPECT_EQ(out.answer->value(), c.answer);
    }
}

TEST(Dispatcher, BadPageArgumentsAreRejectedNamingKeyAndCommand) {
    auto state = new_state();
    struct Case {
        const char* name;
        const char* args;
        const char* key;
    };
    const Case cases[] = {
        {"stop_platform", "{}", "key"},
        {"stop_platform", R"({"key":7})", "key"},
        {"stop_platform", R"({"key":null})", "key"},
        {"stop_platform", R"({"Key":"alpha"})", "key"},
        {"launch_platform", R"({"key":["alpha"]})", "key"},
        {"download_platform", R"({"key":{}})", "key"},
        {"update_launcher", R"({"sha256":"a","signature":"b"})", "downloadUrl"},
        {"update_launcher", R"({"downloadUrl":"https://x","sha256":1,"signature":2})", "sha256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args);
        auto out = call(state, c.name, c.args);
        ASSERT_TRUE(out.handled);
        ASSERT_TRUE(out.answer.has_value());
        ASSERT_FALSE(out.answer->ok());
        EXPECT_NE(out.answer->error().find(c.key), std::string::npos) << out.answer->error();
        EXPECT_NE(out.answer->error().find(c.name), std::string::npos) << out.answer->error();
    }
}

TEST(Dispatcher, ArgumentReaderTakesStringsUnchanged) {
    struct Case {
        const char* args;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {R"({"key":""})", ""},
        {R"({"key":"  alpha "})", "  alpha "},
        {R"({"key":"\u5e73\u53f0"})", "平台"},
        {R"({"key":true})", std::nullopt},
        {"not json", std::nullopt},
        {R"(["key"])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto r = read_string_arg(c.args, "key", "stop_platform");
        ASSERT_EQ(r.ok(), c.value.has_value());
        if (c.value) {
            EXPECT_EQ(r.value(), *c.value);
        }
    }
}

}  // namespace
}  // namespace launcher
