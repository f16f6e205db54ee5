// Placeholder until the platform list lands.
#include "core/commands/commands.hpp"

namespace launcher {

Result<std::string> get_platforms(AppState&) { return Error{"平台列表尚未实现"}; }

}  // namespace launcher
