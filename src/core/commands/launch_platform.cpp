#include "core/commands/commands.hpp"
#include "process/launch.hpp"

namespace launcher {

Result<std::string> launch_platform(const std::string& key, AppState& state) {
    return run_launch_platform(key, state);
}

}  // namespace launcher
