// The launcher's one log: "launcher.log" in the per-user data folder, one
// line per entry, "[seconds] [level] message" ended by CR LF.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace launcher {

// Opens the log in the per-user data folder. When no folder or file can be
// had, logging stays off; nothing is reported. Calling it again re-opens the
// log at the place the environment names now.
void init_log();

// Appends one entry. Safe from any thread, never throws, does nothing while
// the log is off.
void write_log(std::string_view level, std::string_view message);

// The whole entry as written: "[secs] [level] message\r\n".
std::string format_log_line(uint64_t unix_secs, std::string_view level, std::string_view message);

}  // namespace launcher
