/*
 * Turns a manifest into rows for the page. Each entry is merged with the built-in table and the
 * installed record, filtered by name checks, then given a state. The installed record is loaded
 * once per build and shared by every row. make_row must run before platform_state, which reads the
 * row's key, executable name and versions.
 */
#include "catalog/platform_list.hpp"

#include <optional>

#include "catalog/builtin_table.hpp"
#include "catalog/installed.hpp"
#include "catalog/resolve_exe.hpp"
#include "catalog/version.hpp"
#include "os/os.hpp"

namespace launcher {

namespace {

PlatformView make_row(const std::string& id, const ManifestEntry& entry, const InstalledVersions& installed) {
    PlatformView row;
    row.key = id;
    // Built-in values win over manifest values for the name and executable name.
    row.name = builtin_display_name(id).value_or(entry.name.value_or(""));
    row.exe_name = builtin_exe_name(id).value_or(entry.exe.value_or(""));
    // Colour goes the other way: a non-empty manifest colour wins, then the built-in colour, then
    // the default.
    if (entry.color && !entry.color->empty()) {
        row.color = *entry.color;
    } else {
        row.color = builtin_color(id).value_or(std::string(DEFAULT_PLATFORM_COLOR));
    }
    row.remote_version = entry.version.value_or("");
    if (const auto it = installed.find(id); it != installed.end()) row.installed_version = it->second;
    // The single download_url is used only when the list is empty; download_url then mirrors the
    // list's first element. For example, an empty list with download_url "x" gives ["x"] and "x".
    row.download_urls = entry.download_urls;
    if (row.download_urls.empty() && entry.download_url && !entry.download_url->empty()) {
        row.download_urls.push_back(*entry.download_url);
    }
    row.download_url = row.download_urls.empty() ? std::string() : row.download_urls.front();
    row.sha256 = entry.sha256.value_or("");
    row.signature = entry.signature.value_or("");
    row.size = entry.size.value_or(0);
    row.update_type = entry.update_type.value_or(DEFAULT_UPDATE_TYPE);
    row.pid = 0;
    row.download_percent = 0;
    return row;
}

std::string_view platform_state(const PlatformView& row, const std::filesystem::path& base_dir,
                                const ActivePlatformIds& active) {
    // The order of checks matters. An active id is connected even with no executable name. A
    // missing or unresolved executable means not installed before any version is compared.
    if (active.contains(row.key)) return STATE_CONNECTED;
    if (row.exe_name.empty()) return STATE_NOT_INSTALLED;
    const auto exe = resolve_platform_exe(base_dir, row.key, row.exe_name);
    if (!exe) return STATE_NOT_INSTALLED;
    // A client started outside the launcher still holds its executable.
    if (os::is_file_in_use(*exe)) return STATE_CONNECTED;
    if (is_newer_version(row.remote_version, row.installed_version)) return STATE_UPDATE_AVAILABLE;
    return STATE_INSTALLED;
}

}  // namespace

// Accepts only a single path component: it refuses an empty name, "." and "..", bytes below 32,
// and the nine characters listed. Bytes of 128 and above pass, so UTF-8 names are kept.
bool is_plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 32) return false;
        switch (c) {
            case '\\': case '/': case ':': case '*': case '?':
            case '"': case '<': case '>': case '|':
                return false;
            default:
                break;
        }
    }
    return true;
}

// Also refuses a leading dot, for example ".cache".
bool is_platform_id(std::string_view id) { return is_plain_name(id) && !id.starts_with('.'); }

std::vector<PlatformView> build_platform_views(const PlatformManifest& manifest,
                                               const std::filesystem::path& base_dir,
                                               const ActivePlatformIds& active) {
    const InstalledVersions installed = load_installed_versions(base_dir);
    std::vector<PlatformView> rows;
    if (!manifest.platforms) return rows;
    for (const auto& [id, entry] : *manifest.platforms) {
        // The reserved id is skipped before any row is built for it.
        if (id == RESERVED_PLATFORM_ID) continue;
        PlatformView row = make_row(id, entry, installed);
        if (!is_platform_id(row.key)) continue;
        // The executable name is checked only when non-empty, since an empty one already yields
        // not installed.
        if (!row.exe_name.empty() && !is_plain_name(row.exe_name)) continue;
        row.state = std::string(platform_state(row, base_dir, active));
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace launcher
