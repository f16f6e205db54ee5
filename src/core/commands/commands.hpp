// Bodies of the page's platform commands. Each answers the JSON text of its
// answer or the error text with which the page's call is rejected.
#pragma once

#include <string>

#include "core/app_state.hpp"
#include "core/emitter.hpp"
#include "core/result.hpp"

namespace launcher {

// The platform list as a compact JSON array text ("[]" when empty).
Result<std::string> get_platforms(AppState& state);

// {"ok":true} once the platform is installed.
Result<std::string> download_platform(const std::string& key, AppState& state, const Emitter& window);

// {"ok":true,"pid":N}
Result<std::string> launch_platform(const std::string& key, AppState& state);

// Always {"ok":true}.
Result<std::string> stop_platform(const std::string& key, AppState& state);

}  // namespace launcher
