// The watch that keeps or rolls back a fresh install depending on whether
// the platform's client still runs some time after its launch.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "process/child_table.hpp"

namespace launcher {

// How long after a launch the watch decides between the new version and the
// back-up.
inline constexpr std::chrono::milliseconds LAUNCH_WATCH_DELAY{15000};

// The body of the watch thread. After `delay`: when ".bak-<id>" exists, it is
// deleted if the launcher's client of `id` still runs ("info" line), else the
// install folder is replaced by it ("warn" line). Every file-system failure
// is silent.
void watch_launch_and_roll_back(std::filesystem::path base_dir, std::string id,
                                std::shared_ptr<ChildProcessTable> table,
                                std::chrono::milliseconds delay = LAUNCH_WATCH_DELAY);

}  // namespace launcher
