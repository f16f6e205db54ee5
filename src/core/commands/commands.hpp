// Bodies of the eleven commands offered to the page, one file each. Each
// answers the JSON text of its answer or the error text with which the page's
// call is rejected. The dispatcher reads the page's arguments and decides
// which run at once and which as tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/emitter.hpp"
#include "base/result.hpp"
#include "core/app_state.hpp"
#include "host/host.hpp"
#include "process/child_table.hpp"
#include "process/launch.hpp"

namespace launcher {

// The window commands answer null; without a window they do nothing else.
std::string start_drag(host::Window* window);
std::string close_window(host::Window* window);
std::string minimize_window(host::Window* window);

// The launcher's version as a JSON string.
std::string get_version();

// The loopback port of this run, 0 when none could be bound.
uint16_t get_http_port(AppState& state);

// The platform list as a compact JSON array text ("[]" when empty).
Result<std::string> get_platforms(AppState& state);

// {"ok":true} once the platform is installed.
Result<std::string> download_platform(const std::string& key, AppState& state, const Emitter& window);

// Starts (or finds running) the client of the row `key` of the current
// platform list on the blocking pool, then starts one detached watch with
// `watch_delay`. Answers {"ok":true,"pid":N}.
// Errors: "平台不存在", the texts of spawn_platform, the failed-job text.
Result<std::string> launch_platform(const std::string& key, AppState& state,
                                    std::chrono::milliseconds watch_delay = LAUNCH_WATCH_DELAY);

// The client the launcher started is ended with its tree, then every other
// process reported to the loopback service under `key`; only when neither is
// known are the processes of the row's executable name ended. The platform's
// reports are forgotten and its roll-back copy ".bak-<key>" is deleted.
// Blocks until done; `client_wait` bounds the wait for the started client.
// Always answers {"ok":true}.
std::string stop_platform(const std::string& key, AppState& state,
                          std::chrono::milliseconds client_wait = CLIENT_STOP_WAIT);

// The update-check record; never an error: a failed check answers the record
// that offers no update.
Result<std::string> check_launcher_update();

// Downloads, checks and hands over a launcher update.
Result<std::string> update_launcher(const std::string& download_url, const std::string& sha256,
                                    const std::string& signature, const Emitter& window);

}  // namespace launcher
