// launch_platform: starts (or finds running) the client of one row of the
// current platform list on the blocking pool, then leaves a watch behind that
// keeps or rolls back a fresh install.
#include <algorithm>
#include <system_error>
#include <thread>

#include "base/executor.hpp"
#include "base/panic.hpp"
#include "catalog/platform_list.hpp"
#include "core/commands/commands.hpp"
#include "process/child_table.hpp"
#include "process/launch.hpp"

namespace launcher {

Result<std::string> launch_platform(const std::string& key, AppState& state, std::chrono::milliseconds watch_delay) {
    PlatformView row;
    uint16_t port = 0;
    std::filesystem::path base_dir;
    InstallsAtLaunch installs;
    {
        std::lock_guard list_lock(state.platform_list_mutex);
        auto found = std::find_if(state.platform_list.begin(), state.platform_list.end(),
                                  [&](const PlatformView& view) { return view.key == key; });
        // Only a platform id may become a folder name below "platforms".
        if (found == state.platform_list.end() || !is_platform_id(key)) return Error{"平台不存在"};
        row = clone_platform_view(*found);
        {
            // Always platform list first, then host.
            std::lock_guard host_lock(state.http_host_mutex);
            port = get_http_port(state.http_host);
        }
        base_dir = state.base_dir;
        // Before the start: the watch may decide only on a back-up that was
        // there when the client started.
        installs = {state.platform_installs, state.platform_installs->started_jobs(key)};
    }

    auto pid = run_blocking([base_dir, exe_name = row.exe_name, key, table = state.children, port]() mutable {
        return launch_platform_job(std::move(base_dir), std::move(exe_name), std::move(key), std::move(table),
                                   port);
    });
    if (!pid.ok()) return Error{pid.error()};

    try {
        std::thread(watch_launch_and_roll_back, base_dir, key, state.children, std::move(installs), watch_delay).detach();
    } catch (const std::system_error& e) {
        panic(std::string("无法启动回滚监视线程: ") + e.what());
    }

    return R"({"ok":true,"pid":)" + std::to_string(pid.value()) + "}";
}

}  // namespace launcher
