// Finding the client executable of an installed platform inside its folder
// "platforms/<id>" under the launcher folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// How many folder levels the searches look at: the platform folder itself
// and two levels of sub-folders below it.
inline constexpr int EXE_SEARCH_DEPTH = 3;

// The executable of platform `platform_id`: the hint `exe_name_hint` (the
// row's exeName, may be empty) and the built-in executable name, each with and
// without ".exe", are looked for in the platform folder, in its sub-folders
// and beside the launcher; failing that, the largest ".exe" in the platform
// folder tree that is not an uninstaller. Nothing when none is found. Reads
// the file system only; never fails; safe from any thread.
std::optional<std::filesystem::path> resolve_platform_exe(const std::filesystem::path& base_dir,
                                                          const std::string& platform_id,
                                                          const std::string& exe_name_hint);

// ---- The steps, exposed for tests ---------------------------------------------

// Appends `name` and its ".exe" form, skipping empty names and names the list
// already holds (ASCII letters compared without case).
void push_exe_candidate(std::vector<std::string>& candidates, const std::string& name);

// The first file named `name` (ASCII letters without case): a folder's own
// files before its sub-folders, sub-folders in listing order, at most `depth`
// levels. Listing order is ascending by the file name's bytes, so the result
// does not depend on the file system's own order.
std::optional<std::filesystem::path> find_file_recursive(const std::filesystem::path& folder,
                                                         std::string_view name, int depth);

struct FoundExe {
    std::filesystem::path path;
    std::uint64_t size = 0;
};

// Appends every file with the extension "exe" (any ASCII case), depth first in
// listing order (as above), at most `depth` levels.
void collect_exe_files(const std::filesystem::path& folder, int depth, std::vector<FoundExe>& found);

// False when the file name, lower-cased by full Unicode rules, contains
// "unins", "uninstall" or "卸载".
bool is_not_uninstaller(const std::filesystem::path& path);

}  // namespace launcher
