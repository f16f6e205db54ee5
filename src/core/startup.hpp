// The process entry and start-up sequence.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>

#include "base/result.hpp"

namespace launcher {

inline constexpr int64_t TEMP_UPDATE_MAX_AGE_SECS = 120;
inline constexpr size_t CONTEXT_THREAD_STACK_BYTES = 8 * 1024 * 1024;

// Variables that make WebKit open its remote inspector on a port: whoever
// reaches the port runs script in the page and so calls every command.
inline constexpr std::array<const char*, 2> INSPECTOR_VARIABLES = {"WEBKIT_INSPECTOR_SERVER",
                                                                   "WEBKIT_INSPECTOR_HTTP_SERVER"};

// The environment step of start-up, run before GTK, WebKit or any thread
// reads the environment: GLib's debug messages are turned off for the
// launcher and what it starts, and a build without automation drops the
// inspector variables, so that no environment opens the page to others.
// Answers the text of the first step that failed.
Result<void> prepare_environment(bool automation_build);

// Runs start-up and the event loop, then ends the process with its exit
// code without destroying what running threads still use. Answers 0 only
// when another copy took over, before anything of this copy's own started.
// A start-up that ends with PANIC_EXIT_CODE writes the panic's message as
// one line to standard error; otherwise the launcher writes nothing there.
int launcher_entry(int argc, char** argv);

// Deletes a "temp_update" folder in base_dir whose age is more than
// TEMP_UPDATE_MAX_AGE_SECS whole seconds at `now`.
void remove_stale_update_folder(const std::filesystem::path& base_dir,
                                std::filesystem::file_time_type now);

// Where an update stopped between moving a platform's folder aside and moving
// the new version in, puts the previous version back: each folder
// ".bak-<id>" of base_dir/"platforms" whose folder "<id>" is missing is
// renamed to "<id>", as a roll-back does. Failures are ignored.
void restore_interrupted_swaps(const std::filesystem::path& base_dir);

// Deletes every entry of base_dir/"platforms" whose name starts with ".tmp-"
// as a folder; files of such a name stay.
void remove_staging_leftovers(const std::filesystem::path& base_dir);

}  // namespace launcher
