// Stopping every client of one platform that the launcher knows of.
#pragma once

#include <chrono>
#include <string>

#include "core/app_state.hpp"
#include "process/child_table.hpp"

namespace launcher {

// The client the launcher started is ended with its tree, then every other
// process reported to the loopback service under `key`; only when neither is
// known are the processes of the row's executable name ended. The platform's
// reports are forgotten and its roll-back copy ".bak-<key>" is deleted.
// Blocks until done; `client_wait` bounds the wait for the started client.
// Always answers {"ok":true}.
std::string run_stop_platform(const std::string& key, AppState& state,
                              std::chrono::milliseconds client_wait = CLIENT_STOP_WAIT);

}  // namespace launcher
