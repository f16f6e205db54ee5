// The thin operating-system layer: everything the subsystems need from the
// system that differs between platforms. This header is the only interface;
// the implementation lives in one folder per system (posix/ now).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace launcher::os {

// The null device.
std::filesystem::path null_device();

// Opens the null device on each of standard input, output and error that
// the process was started without, so that no file or socket opened later
// takes that number and receives what is meant for the stream.
void keep_standard_streams_open();

// The running executable's own path, resolved.
Result<std::filesystem::path> executable_path();

// The temporary folder: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

// The folder of this user's own for files that only this user's programs may
// see, such as the loopback service's port file: $XDG_RUNTIME_DIR when it is
// set, absolute, and a folder owned by this user that nobody else may write;
// else the temporary folder. Programs that look for such a file (the clients
// of the loopback service among them) use the same rule.
std::filesystem::path user_runtime_dir();

// The value of an environment variable; a variable set to the empty text is a value.
std::optional<std::string> get_env(const char* name);

// Sets an environment variable of this process.
Result<void> set_env(const char* name, const std::string& value);

// Removes an environment variable of this process; one that is not set is no failure.
Result<void> unset_env(const char* name);

// The per-user data folder: "APPDATA", else "XDG_CONFIG_HOME", else "HOME",
// joined with "tarnvale-launcher". Nothing when none of them is set. Not created.
std::optional<std::filesystem::path> user_data_dir();

// True when the file is the image of a running process, so it cannot be
// opened for writing. Every other failure (missing file, no permission) counts
// as not in use.
bool is_file_in_use(const std::filesystem::path& file);

// This process's id.
uint32_t current_process_id();

// Fills `out` from the system's random source; false when it could not fill all of it.
bool random_bytes(std::span<unsigned char> out);

// The system's wording of an errno value.
std::string error_text(int errnum);

}  // namespace launcher::os
