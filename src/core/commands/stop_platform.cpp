#include "core/commands/commands.hpp"
#include "process/stop_platform.hpp"

namespace launcher {

Result<std::string> stop_platform(const std::string& key, AppState& state) { return run_stop_platform(key, state); }

}  // namespace launcher
