// The platform list command with the places its manifest comes from made
// explicit; `get_platforms(state)` uses the real ones.
#pragma once

#include <string>

#include "base/result.hpp"
#include "catalog/manifest_fetch.hpp"
#include "core/app_state.hpp"

namespace launcher {

Result<std::string> get_platforms(AppState& state, const ManifestSources& sources);

}  // namespace launcher
