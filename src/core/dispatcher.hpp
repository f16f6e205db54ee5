// The one entry point through which the page's calls reach native commands.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/identity.hpp"
#include "base/result.hpp"
#include "core/app_state.hpp"
#include "host/host.hpp"

namespace launcher {

// Handles one call: answers the commands that run at once before returning,
// starts the others as tasks that answer later. Answers false for a name that
// is not a command (compared byte for byte), leaving the call to the host.
bool dispatch_command(const host::Call& call, const std::shared_ptr<host::Window>& window,
                      const host::Reply& reply, const std::shared_ptr<AppState>& state);

// Runs a command body as a task on the worker threads and settles the call
// with its answer. Whatever the body throws, a panic or any other exception,
// rejects the call with the failed-job text and is logged as a panic line:
// the call is always answered.
void run_command_task(host::Reply reply, std::function<Result<std::string>()> body);

// Reads a page argument that must be a JSON string under exactly this key.
Result<std::string> read_string_arg(const std::string& args_json, const char* key, const std::string& command);

}  // namespace launcher
