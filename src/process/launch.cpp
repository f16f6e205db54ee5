#include "process/launch.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "catalog/platform_list.hpp"
#include "core/executor.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"

namespace launcher {

Result<std::string> run_launch_platform(const std::string& key, AppState& state,
                                        std::chrono::milliseconds watch_delay) {
    PlatformView row;
    uint16_t port = 0;
    std::filesystem::path base_dir;
    {
        std::lock_guard list_lock(state.platform_list_mutex);
        auto found = std::find_if(state.platform_list.begin(), state.platform_list.end(),
                                  [&](const PlatformView& view) { return view.key == key; });
        if (found == state.platform_list.end()) return Error{"平台不存在"};
        row = clone_platform_view(*found);
        {
            // Always platform list first, then host.
            std::lock_guard host_lock(state.http_host_mutex);
            port = get_http_port(state.http_host);
        }
        base_dir = state.base_dir;
    }

    auto pid = run_blocking([base_dir, exe_name = row.exe_name, key, table = state.children, port]() mutable {
        return launch_platform_job(std::move(base_dir), std::move(exe_name), std::move(key), std::move(table),
                                   port);
    });
    if (!pid.ok()) return Error{pid.error()};

    try {
        std::thread(watch_launch_and_roll_back, base_dir, key, state.children, watch_delay).detach();
    } catch (const std::system_error& e) {
        panic(std::string("无法启动回滚监视线程: ") + e.what());
    }

    return R"({"ok":true,"pid":)" + std::to_string(pid.value()) + "}";
}

namespace {

void keep_or_roll_back(const std::filesystem::path& base_dir, const std::string& id, ChildProcessTable& table) {
    // Rows only ever carry plain ids; anything else must never turn into a
    // path that reaches outside "platforms".
    if (!is_plain_name(id)) return;
    const auto platforms = base_dir / "platforms";
    const auto install_dir = platforms / id;
    const auto backup_dir = platforms / (".bak-" + id);

    std::error_code ec;
    if (!std::filesystem::exists(backup_dir, ec)) return;

    if (is_platform_running(table, id)) {
        std::filesystem::remove_all(backup_dir, ec);
        write_log("info", "平台 " + id + " 启动确认，已清理回滚备份");
        return;
    }

    if (!std::filesystem::exists(install_dir, ec)) return;
    std::filesystem::remove_all(install_dir, ec);
    std::filesystem::rename(backup_dir, install_dir, ec);
    if (ec) return;
    write_log("warn", "平台 " + id + " 启动失败，已自动回滚到上一版本");
}

}  // namespace

void watch_launch_and_roll_back(std::filesystem::path base_dir, std::string id,
                                std::shared_ptr<ChildProcessTable> table, std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    try {
        keep_or_roll_back(base_dir, id, *table);
    } catch (...) {
        // Nobody awaits this thread; whatever happens here must not end the launcher.
    }
}

}  // namespace launcher

