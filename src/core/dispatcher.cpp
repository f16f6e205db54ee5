/*
 * Routes each page call to one command in a fixed table of native commands. dispatch_command looks
 * for the row whose name equals the call's name. An at_once row runs on the calling thread and is
 * answered before dispatch returns. An as_task row is wrapped, together with copies of its inputs,
 * and handed to the task pool, which answers later. In both cases answer_of turns anything thrown
 * into a rejection. Each command reads its arguments from the call's JSON text through
 * read_string_arg.
 */
#include "core/dispatcher.hpp"

#include <array>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/executor.hpp"
#include "core/commands/commands.hpp"

namespace launcher {
namespace {

using Json = nlohmann::json;

// This is the rejection text for a key that is absent or not a string, or for arguments that are
// not a JSON object; it names both the command and the key.
std::string invalid_arg_text(const char* key, const std::string& command) {
    return std::string("命令 ") + command + " 的参数 " + key + " 缺失或不是文本";
}

// A JSON string literal for an answer text.
std::string json_string(const std::string& text) {
    // An indent of -1 gives one compact line, and the replace handler substitutes invalid UTF-8
    // instead of letting dump throw, so text with broken bytes still produces an answer.
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The lambda captures the shared pointer, so the window stays alive as long as the emitter does;
// with a null window every event is a no-op.
Emitter emitter_of(const std::shared_ptr<host::Window>& window) {
    return [window](const std::string& event, const std::string& payload) {
        if (window) window->emit(event, payload);
    };
}

// What a command is handed. A task keeps its own copies, so it may outlive the call.
struct Invocation {
    std::string name;
    std::string args_json;
    std::shared_ptr<host::Window> window;
    std::shared_ptr<AppState> state;

    // The JSON text is parsed anew on each call, so update_launcher, which reads three keys,
    // parses its arguments three times.
    Result<std::string> arg(const char* key) const { return read_string_arg(args_json, key, name); }
};

using Body = Result<std::string> (*)(const Invocation&);

enum class Runs {
    at_once,  // answered on the calling (main) thread before dispatch returns
    as_task,  // run on the worker threads; the call is answered when it ends
};

// This is one row of the table. body is a plain function pointer, so the lambda in every row must
// capture nothing.
struct Command {
    std::string_view name;
    Runs runs;
    Body body;
    // Only a task that sends events to the page keeps the window.
    bool emits_events = false;
};

// This is the common front of the commands that take one "key" argument: a missing or non-string
// key rejects the call before body runs. For example, {"key":"x"} calls body("x", call).
Result<std::string> with_key(const Invocation& call, Result<std::string> (*body)(const std::string&, const Invocation&)) {
    auto key = call.arg("key");
    if (!key) return Error{key.error()};
    return body(key.value(), call);
}

// The eleven commands offered to the page, in one place.
const std::array<Command, 11> COMMANDS{{
    {"start_drag", Runs::at_once, [](const Invocation& call) -> Result<std::string> {
         return start_drag(call.window.get());
     }},
    {"get_version", Runs::at_once, [](const Invocation&) -> Result<std::string> { return get_version(); }},
    {"close_window", Runs::at_once, [](const Invocation& call) -> Result<std::string> {
         return close_window(call.window.get());
     }},
    {"get_platforms", Runs::as_task, [](const Invocation& call) -> Result<std::string> {
         // The list reaches the page as a JSON string literal, so the page receives text to parse
         // rather than an object.
         auto list = get_platforms(*call.state);
         if (!list) return list;
         return json_string(list.value());
     }},
    {"get_http_port", Runs::at_once, [](const Invocation& call) -> Result<std::string> {
         return std::to_string(get_http_port(*call.state));
     }},
    {"stop_platform", Runs::at_once, [](const Invocation& call) {
         return with_key(call, [](const std::string& key, const Invocation& c) -> Result<std::string> {
             return stop_platform(key, *c.state);
         });
     }},
    {"launch_platform", Runs::as_task, [](const Invocation& call) {
         return with_key(call, [](const std::string& key, const Invocation& c) {
             return launch_platform(key, *c.state);
         });
     }},
    {"minimize_window", Runs::at_once, [](const Invocation& call) -> Result<std::string> {
         return minimize_window(call.window.get());
     }},
    {"update_launcher", Runs::as_task, [](const Invocation& call) -> Result<std::string> {
         auto url = call.arg("downloadUrl");
         if (!url) return Error{url.error()};
         auto sha256 = call.arg("sha256");
         if (!sha256) return Error{sha256.error()};
         auto signature = call.arg("signature");
         if (!signature) return Error{signature.error()};
         // The quit callback lets update_launcher end the host loop once the install script has
         // started; this row sets emits_events, so it keeps the window for progress events.
         return update_launcher(url.value(), sha256.value(), signature.value(), *call.state,
                                emitter_of(call.window), [](int exit_code) { return host::quit(exit_code); });
     }, true},
    {"download_platform", Runs::as_task, [](const Invocation& call) {
         return with_key(call, [](const std::string& key, const Invocation& c) {
             return download_platform(key, *c.state, emitter_of(c.window));
         });
     }, true},
    {"check_launcher_update", Runs::as_task, [](const Invocation&) { return check_launcher_update(); }},
}};

// Whatever a command body throws rejects the call instead of leaving the page
// waiting, and is in the log as a panic line.
Result<std::string> answer_of(const std::function<Result<std::string>()>& body) {
    try {
        return body();
    } catch (...) {
        return Error{caught_failure_text()};
    }
}

}  // namespace

void run_command_task(host::Reply reply, std::function<Result<std::string>()> body) {
    try {
        // The body is moved into the task and reply is copied into it; the worker thread answers
        // through reply after the body returns or throws.
        task_pool().submit([reply, body = std::move(body)] { reply(answer_of(body)); });
    } catch (...) {
        // No thread for the task: it never runs, so the call is answered here.
        reply(Error{caught_failure_text()});
    }
}

Result<std::string> read_string_arg(const std::string& args_json, const char* key, const std::string& command) {
    // With allow_exceptions set to false, malformed JSON yields a discarded value, which is not an
    // object, so it falls through to the rejection instead of throwing.
    Json args = Json::parse(args_json, nullptr, false);
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end() && it->is_string()) return it->get<std::string>();
    }
    return Error{invalid_arg_text(key, command)};
}

bool dispatch_command(const host::Call& call, const std::shared_ptr<host::Window>& window,
                      const host::Reply& reply, const std::shared_ptr<AppState>& state) {
    // This is a linear scan of the eleven rows, and the first row with an equal name handles the
    // call.
    for (const Command& command : COMMANDS) {
        if (command.name != call.name) continue;
        if (command.runs == Runs::at_once) {
            // At-once commands receive the window whatever emits_events says; the window is
            // withheld only from tasks.
            const Invocation invocation{call.name, call.args_json, window, state};
            reply(answer_of([&] { return command.body(invocation); }));
        } else {
            run_command_task(reply, [body = command.body,
                                     invocation = Invocation{call.name, call.args_json,
                                                             command.emits_events ? window : nullptr, state}] {
                return body(invocation);
            });
        }
        return true;
    }
    return false;
}

}  // namespace launcher
