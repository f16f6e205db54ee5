// The platform clients the launcher started itself, one per platform id, and
// the ways of ending processes: by the tree of one process id, or by the
// executable name.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "os/process.hpp"

namespace launcher {

// How long stopping a client waits for it to end after it was killed. A
// client still there by then (stuck in the kernel) is left to end on its own,
// so the table is not held without bound.
inline constexpr std::chrono::milliseconds CLIENT_STOP_WAIT{5000};

struct ChildRecord {
    // Dropping the record never ends the process.
    os::ChildProcess process;
};

struct ChildProcessTable {
    std::mutex mutex;
    std::unordered_map<std::string, ChildRecord> children;  // guarded by mutex
};

// True while the client recorded for `id` has not exited. An exited client,
// or one that can no longer be tested, is removed from the table.
bool is_platform_running(ChildProcessTable& table, const std::string& id);

// The ids whose recorded client still runs, in no particular order; exited
// clients met on the way are removed.
std::vector<std::string> running_platform_ids(ChildProcessTable& table);

// The process id recorded for `id`, whether or not it still runs.
std::optional<uint32_t> platform_pid(ChildProcessTable& table, const std::string& id);

// Removes the record of `id` and ends its client with its process tree,
// waiting at most `wait` for it to end, all under the table's lock. Nothing
// happens when there is no record. Never fails.
void stop_platform_process(ChildProcessTable& table, const std::string& id,
                           std::chrono::milliseconds wait = CLIENT_STOP_WAIT);

// Starts the client of platform `id`, or answers the process id of the one
// already running. The executable is found under base_dir/"platforms"/id from
// `exe_name` (the row's exeName); it gets exactly the arguments
// "--platform=<id>" and "--launcher-port=<port>" and the launcher's working
// folder, environment and standard streams.
// Errors: "未找到 <exe_name>: 路径 <folder> 不存在",
//         "启动 <exe_name> 失败: <system text> (路径: <file>)".
Result<uint32_t> spawn_platform(ChildProcessTable& table, const std::filesystem::path& base_dir,
                                const std::string& exe_name, const std::string& id, uint16_t port);

// The blocking job of a launch: spawn_platform on the shared table.
Result<uint32_t> launch_platform_job(std::filesystem::path base_dir, std::string exe_name, std::string id,
                                     std::shared_ptr<ChildProcessTable> table, uint16_t port);

// Ends process `pid` with its whole tree, as far as its processes are the
// launcher's own user's (a reported pid may name anything). 0, and ids that
// are no valid process id, end nothing. Waits until the signals are sent;
// never fails.
void taskkill_pid(uint32_t pid);

// Ends every process of the user whose executable file is named `name` and
// lies inside the platform's folder base_dir/"platforms"/id, with their
// trees; never the launcher itself. A program of that name started from
// anywhere else is left alone. An empty name, or an id that is not a plain
// name, ends nothing.
void taskkill_image(const std::filesystem::path& base_dir, const std::string& id, const std::string& name);

}  // namespace launcher
