// The log file: "launcher.log" in the per-user data folder, appended to and
// shared with other programs.
#pragma once

namespace launcher {

// Opens the log in the per-user data folder. When no folder or file can be
// had, logging stays off; nothing is reported. Calling it again re-opens the
// log at the place the environment names now.
void init_log();

}  // namespace launcher
