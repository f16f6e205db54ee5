// The watch that keeps or rolls back a fresh install depending on whether
// the platform's client still runs some time after its launch.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/running_jobs.hpp"
#include "process/child_table.hpp"

namespace launcher {

// How long after a launch the watch decides between the new version and the
// back-up.
inline constexpr std::chrono::milliseconds LAUNCH_WATCH_DELAY{15000};

// The platform's installs as a launch found them: their claims, and how many
// had started by then (nothing when one was running).
struct InstallsAtLaunch {
    std::shared_ptr<RunningJobs> installs;
    std::optional<std::uint64_t> started;
};

// The body of the watch thread. After `delay`: when ".bak-<id>" exists, it is
// deleted if the launcher's client of `id` still runs ("info" line), else the
// install folder is replaced by it ("warn" line). The watch decides only on
// the back-up that the launch found: when an install of `id` was running at
// the launch, has started since, or runs now, it does nothing. Every
// file-system failure is silent.
void watch_launch_and_roll_back(std::filesystem::path base_dir, std::string id,
                                std::shared_ptr<ChildProcessTable> table, InstallsAtLaunch at_launch,
                                std::chrono::milliseconds delay = LAUNCH_WATCH_DELAY);

}  // namespace launcher
