// Placeholder until platform stopping lands.
#include "core/commands/commands.hpp"

namespace launcher {

Result<std::string> stop_platform(const std::string&, AppState&) { return Error{"平台停止尚未实现"}; }

}  // namespace launcher
