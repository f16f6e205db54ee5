// "installed.json": the versions of the installed platforms, kept in the
// per-user data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.hpp"

namespace launcher {

// Platform id -> installed version. No order; a missing id has no version.
using InstalledVersions = std::unordered_map<std::string, std::string>;

// Reads the per-user "installed.json"; the copy in `base_dir` (the launcher
// folder) is read only when there is no per-user folder or its file cannot be
// read (missing, unreadable, not UTF-8). A file that reads but does not parse
// gives an empty record. Never fails, logs nothing.
InstalledVersions load_installed_versions(const std::filesystem::path& base_dir);

// Loads the record as above, sets `key` to `version` and writes the whole
// record to the per-user "installed.json". Serialised process-wide. The new
// file replaces the old one in one step, so a crash mid-write or a concurrent
// load never sees half a file.
// Errors: "无法定位应用数据目录", "写入安装记录失败 (<path>): <system text>".
Result<void> record_installed_version(const std::filesystem::path& base_dir, const std::string& key,
                                      const std::string& version);

// The read form: one JSON object whose values are all strings, nothing but
// JSON whitespace around it, no byte-order mark; a repeated member keeps the
// later value. nullopt when `text` does not parse.
std::optional<InstalledVersions> parse_installed_versions(std::string_view text);

// The written form: indented by two spaces, one member per line, no line
// break after the closing brace.
std::string write_installed_versions(const InstalledVersions& versions);

}  // namespace launcher
