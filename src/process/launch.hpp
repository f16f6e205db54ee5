// Launching a platform's client, and the watch that keeps or rolls back a
// fresh install depending on whether that client is still running later.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/app_state.hpp"
#include "core/result.hpp"
#include "process/child_table.hpp"

namespace launcher {

// How long after a launch the watch decides between the new version and the
// back-up.
inline constexpr std::chrono::milliseconds LAUNCH_WATCH_DELAY{15000};

// Starts (or finds running) the client of the row `key` of the current
// platform list on the blocking pool, then starts one detached watch with
// `watch_delay`. Answers {"ok":true,"pid":N}.
// Errors: "平台不存在", the texts of spawn_platform, the failed-job text.
Result<std::string> run_launch_platform(const std::string& key, AppState& state,
                                        std::chrono::milliseconds watch_delay = LAUNCH_WATCH_DELAY);

// The body of the watch thread. After `delay`: when ".bak-<id>" exists, it is
// deleted if the launcher's client of `id` still runs ("info" line), else the
// install folder is replaced by it ("warn" line). Every file-system failure
// is silent.
void watch_launch_and_roll_back(std::filesystem::path base_dir, std::string id,
                                std::shared_ptr<ChildProcessTable> table,
                                std::chrono::milliseconds delay = LAUNCH_WATCH_DELAY);

}  // namespace launcher
