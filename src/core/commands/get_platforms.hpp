// The platform list command with the places its manifest comes from made
// explicit; `get_platforms(state)` uses the real ones.
#pragma once

#include <string>

#include "catalog/manifest_fetch.hpp"
#include "core/app_state.hpp"
#include "core/result.hpp"

namespace launcher {

Result<std::string> get_platforms(AppState& state, const ManifestSources& sources);

}  // namespace launcher
