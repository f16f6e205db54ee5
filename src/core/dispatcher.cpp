#include "core/dispatcher.hpp"

#include <array>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/records.hpp"
#include "catalog/version_check.hpp"
#include "core/commands/commands.hpp"
#include "core/executor.hpp"
#include "core/panic.hpp"

namespace launcher {
namespace {

using Json = nlohmann::json;

std::string invalid_arg_text(const char* key, const std::string& command) {
    return std::string("命令 ") + command + " 的参数 " + key + " 缺失或不是文本";
}

// A JSON string literal for an answer text.
std::string json_string(const std::string& text) {
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Runs a command body as a task on the worker threads and settles the call
// with its answer. A panic in the body rejects the call instead of leaving the
// page waiting; the panic itself is already in the log.
void spawn_task(host::Reply reply, std::function<Result<std::string>()> body) {
    task_pool().submit([reply = std::move(reply), body = std::move(body)] {
        Result<std::string> answer = Error{""};
        try {
            answer = body();
        } catch (const PanicError& e) {
            answer = Error{failed_job_text(e.message())};
        } catch (const std::exception& e) {
            answer = Error{failed_job_text(e.what())};
        }
        reply(std::move(answer));
    });
}

Emitter emitter_of(const std::shared_ptr<host::Window>& window) {
    return [window](const std::string& event, const std::string& payload) {
        if (window) window->emit(event, payload);
    };
}

}  // namespace

Result<std::string> read_string_arg(const std::string& args_json, const char* key, const std::string& command) {
    Json args = Json::parse(args_json, nullptr, false);
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end() && it->is_string()) return it->get<std::string>();
    }
    return Error{invalid_arg_text(key, command)};
}

uint16_t get_http_port(AppState& state) {
    std::lock_guard lock(state.http_host_mutex);
    return state.http_host.port;
}

bool dispatch_command(const host::Call& call, const std::shared_ptr<host::Window>& window,
                      const host::Reply& reply, const std::shared_ptr<AppState>& state) {
    const std::string& name = call.name;
    if (name == "start_drag") {
        if (window) window->start_drag();
        reply(std::string("null"));
    } else if (name == "get_version") {
        reply(json_string(LAUNCHER_VERSION));
    } else if (name == "close_window") {
        if (window) window->close();
        reply(std::string("null"));
    } else if (name == "get_platforms") {
        spawn_task(reply, [state]() -> Result<std::string> {
            auto list = get_platforms(*state);
            if (!list) return list;
            return json_string(list.value());
        });
    } else if (name == "get_http_port") {
        reply(std::to_string(get_http_port(*state)));
    } else if (name == "stop_platform") {
        auto key = read_string_arg(call.args_json, "key", name);
        if (!key) {
            reply(Error{key.error()});
        } else {
            Result<std::string> answer = Error{""};
            try {
                answer = stop_platform(key.value(), *state);
            } catch (const PanicError& e) {
                answer = Error{failed_job_text(e.message())};
            }
            reply(std::move(answer));
        }
    } else if (name == "launch_platform") {
        spawn_task(reply, [state, args = call.args_json, name]() -> Result<std::string> {
            auto key = read_string_arg(args, "key", name);
            if (!key) return Error{key.error()};
            return launch_platform(key.value(), *state);
        });
    } else if (name == "minimize_window") {
        if (window) window->minimize();
        reply(std::string("null"));
    } else if (name == "update_launcher") {
        spawn_task(reply, [args = call.args_json, name]() -> Result<std::string> {
            for (const char* key : {"downloadUrl", "sha256", "signature"}) {
                auto value = read_string_arg(args, key, name);
                if (!value) return Error{value.error()};
            }
            return Error{"启动器自更新尚不可用"};
        });
    } else if (name == "download_platform") {
        spawn_task(reply, [state, window, args = call.args_json, name]() -> Result<std::string> {
            auto key = read_string_arg(args, "key", name);
            if (!key) return Error{key.error()};
            return download_platform(key.value(), *state, emitter_of(window));
        });
    } else if (name == "check_launcher_update") {
        spawn_task(reply, []() -> Result<std::string> {
            // Never rejects: a failed check answers the record that offers no update.
            auto info = run_blocking([] { return check_launcher_version(LAUNCHER_VERSION); });
            return write_update_info(info.ok() ? info.value() : UpdateInfo{});
        });
    } else {
        return false;
    }
    return true;
}

}  // namespace launcher
