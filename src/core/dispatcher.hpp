// The one entry point through which the page's calls reach native commands.
#pragma once

#include <memory>
#include <string>

#include "core/app_state.hpp"
#include "core/result.hpp"
#include "host/host.hpp"

namespace launcher {

inline constexpr const char* LAUNCHER_VERSION = "1.1.7";

// Handles one call: answers the commands that run at once before returning,
// starts the others as tasks that answer later. Answers false for a name that
// is not a command (compared byte for byte), leaving the call to the host.
bool dispatch_command(const host::Call& call, const std::shared_ptr<host::Window>& window,
                      const host::Reply& reply, const std::shared_ptr<AppState>& state);

// Reads a page argument that must be a JSON string under exactly this key.
Result<std::string> read_string_arg(const std::string& args_json, const char* key, const std::string& command);

// The loopback port of this run, 0 when none could be bound.
uint16_t get_http_port(AppState& state);

}  // namespace launcher
