// The launcher's one log: "launcher.log" in the per-user data folder, one
// line per entry, "[seconds] [level] message" ended by CR LF.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace launcher {

// Where whole entries go. Start-up points it at the log file (init_log in
// core/log_file.hpp); the layers below only write.
using LogSink = std::function<void(std::string_view line)>;

// Replaces the sink; an empty one turns logging off.
void set_log_sink(LogSink sink);

// Appends one entry. Safe from any thread, never throws, does nothing while
// the log is off.
void write_log(std::string_view level, std::string_view message);

// The whole entry as written: "[secs] [level] message\r\n".
std::string format_log_line(uint64_t unix_secs, std::string_view level, std::string_view message);

}  // namespace launcher
