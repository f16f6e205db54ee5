// The per-user data folder, which holds the log, "installed.json", the
// manifest cache and the start marker.
#pragma once

#include <filesystem>
#include <optional>

namespace launcher {

// The folder named by "APPDATA", else "XDG_CONFIG_HOME", else "HOME", joined
// with "tarnvale-launcher", created when missing (a failure to create it is
// ignored). Nothing when none of the variables is set.
std::optional<std::filesystem::path> data_dir();

}  // namespace launcher
