// stop_platform: ends every client of one platform that the launcher knows
// of, forgets its reports and drops its roll-back copy.
#include <algorithm>
#include <filesystem>
#include <vector>

#include "catalog/platform_list.hpp"
#include "core/commands/commands.hpp"
#include "process/child_table.hpp"

namespace launcher {

std::string stop_platform(const std::string& key, AppState& state, std::chrono::milliseconds client_wait) {
    const std::optional<uint32_t> tracked = platform_pid(*state.children, key);

    std::vector<uint32_t> reported;
    {
        std::lock_guard lock(state.registry->mutex);
        for (const auto& [entry_key, entry] : state.registry->entries) {
            if (entry.platform != key) continue;
            // The same bits as the reported signed number.
            const auto pid = static_cast<uint32_t>(entry.pid);
            if (tracked && pid == *tracked) continue;
            if (std::find(reported.begin(), reported.end(), pid) != reported.end()) continue;
            reported.push_back(pid);
        }
    }

    // Ending by name reaches processes that anybody started from the
    // platform's folder, so it is the last resort when no process of the
    // platform is known.
    if (!tracked && reported.empty()) {
        std::lock_guard lock(state.platform_list_mutex);
        auto row = std::find_if(state.platform_list.begin(), state.platform_list.end(),
                                [&](const PlatformView& view) { return view.key == key; });
        if (row != state.platform_list.end()) taskkill_image(state.base_dir, key, row->exe_name);
    }

    stop_platform_process(*state.children, key, client_wait);

    for (uint32_t pid : reported) taskkill_pid(pid);

    {
        std::lock_guard lock(state.registry->mutex);
        std::erase_if(state.registry->entries, [&](const auto& item) { return item.second.platform == key; });
    }

    // Only a platform's own roll-back copy: a key from the page could
    // otherwise name a path outside "platforms" or a folder that is no
    // platform's copy. While an install of the platform runs, its folders
    // are the install's: between its two renames the copy is the platform's
    // only one.
    if (is_platform_id(key)) {
        if (const auto step = state.platform_installs->try_step(key)) {
            std::error_code ec;
            std::filesystem::remove_all(state.base_dir / "platforms" / backup_folder_name(key), ec);
        }
    }

    return R"({"ok":true})";
}

}  // namespace launcher
