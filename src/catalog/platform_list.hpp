// The platform list shown on the page: one row per usable manifest entry,
// with display values, versions, package addresses and the platform's state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "catalog/records.hpp"

namespace launcher {

// The launcher's own manifest entry; it never becomes a row.
inline constexpr std::string_view RESERVED_PLATFORM_ID = "launcher";
inline constexpr std::string_view DEFAULT_PLATFORM_COLOR = "#7C3AED";
// An optional update, for entries that name no update type.
inline constexpr std::int32_t DEFAULT_UPDATE_TYPE = 3;

inline constexpr std::string_view STATE_NOT_INSTALLED = "not_installed";
inline constexpr std::string_view STATE_INSTALLED = "installed";
inline constexpr std::string_view STATE_UPDATE_AVAILABLE = "update_available";
inline constexpr std::string_view STATE_CONNECTED = "connected";

// Platform ids known to be running: texts compared byte for byte.
using ActivePlatformIds = std::unordered_set<std::string>;

// A text usable as one file or folder name on every system: not empty, not
// "." or "..", and free of \ / : * ? " < > | and of characters below 32.
bool is_plain_name(std::string_view name);

// The launcher's own folders beside a platform's in the platforms folder:
// STAGING_PREFIX and the id name an install's staging folder, BACKUP_PREFIX
// and the id the platform's roll-back copy.
inline constexpr std::string_view STAGING_PREFIX = ".tmp-";
inline constexpr std::string_view BACKUP_PREFIX = ".bak-";

inline std::string staging_folder_name(std::string_view id) { return std::string(STAGING_PREFIX).append(id); }
inline std::string backup_folder_name(std::string_view id) { return std::string(BACKUP_PREFIX).append(id); }

// A text that can name a platform: a plain name that does not begin with
// ".", as the launcher's own folders in the platforms folder do.
bool is_platform_id(std::string_view id);

// One row per manifest entry, in the manifest's order; the "launcher"
// entry, entries whose id is not a platform id and entries whose executable
// name is not a plain name give no row. Every row has pid 0 and downloadPercent 0. Reads "installed.json",
// the platform folders under `base_dir` and whether executables are in use;
// never fails, logs nothing.
std::vector<PlatformView> build_platform_views(const PlatformManifest& manifest,
                                               const std::filesystem::path& base_dir,
                                               const ActivePlatformIds& active);

}  // namespace launcher
