// Placeholder until platform launching lands.
#include "core/commands/commands.hpp"

namespace launcher {

Result<std::string> launch_platform(const std::string&, AppState&) { return Error{"平台启动尚未实现"}; }

}  // namespace launcher
