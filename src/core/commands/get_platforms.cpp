#include "core/commands/get_platforms.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/executor.hpp"
#include "catalog/manifest_fetch.hpp"
#include "catalog/platform_list.hpp"
#include "catalog/records.hpp"
#include "core/commands/commands.hpp"
#include "httphost/httphost.hpp"
#include "process/child_table.hpp"

namespace launcher {

namespace {

// The process id a client reported for `key`, from the first matching entry
// in the registry's own order; 0 when none reported. Entries are not aged
// here: the ones pruned a moment ago are gone, and one that registered since
// then may lend its id.
int32_t reported_pid(const RunningPlatformRegistry& registry, const std::string& key) {
    for (const auto& [entry_key, entry] : registry.entries) {
        if (entry.platform == key) return entry.pid;
    }
    return 0;
}

}  // namespace

Result<std::string> get_platforms(AppState& state) { return get_platforms(state, ManifestSources{}); }

Result<std::string> get_platforms(AppState& state, const ManifestSources& sources) {
    const std::filesystem::path base_dir = state.base_dir;

    // The network may take half a minute; no lock is held meanwhile.
    Result<std::optional<PlatformManifest>> fetched =
        run_blocking([&sources] { return fetch_manifest(sources); });
    if (!fetched.ok()) return Error{fetched.error()};
    // No manifest anywhere is no error: it lists no platforms.
    const PlatformManifest manifest = std::move(fetched.value()).value_or(PlatformManifest{});

    ActivePlatformIds active;
    if (state.children) {
        for (std::string& id : running_platform_ids(*state.children)) active.insert(std::move(id));
    }

    const auto now = static_cast<int64_t>(unix_now_secs());
    if (state.registry) {
        std::lock_guard lock(state.registry->mutex);
        // Pruning here drops stale clients for every other user of the
        // registry too, not only for this list.
        retain_live_running_entries(state.registry->entries, now);
        for (const auto& [entry_key, entry] : state.registry->entries) active.insert(entry.platform);
    }

    std::vector<PlatformView> rows = build_platform_views(manifest, base_dir, active);

    if (state.registry) {
        std::lock_guard lock(state.registry->mutex);
        for (PlatformView& row : rows) row.pid = reported_pid(*state.registry, row.key);
    }

    std::string answer = write_platform_views(rows);

    {
        std::lock_guard lock(state.platform_list_mutex);
        state.platform_list = std::move(rows);
    }
    return answer;
}

}  // namespace launcher
