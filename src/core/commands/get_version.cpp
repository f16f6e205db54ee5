// get_version: the launcher's own version.
#include <nlohmann/json.hpp>

#include "base/identity.hpp"
#include "core/commands/commands.hpp"

namespace launcher {

std::string get_version() { return nlohmann::json(LAUNCHER_VERSION).dump(); }

}  // namespace launcher
