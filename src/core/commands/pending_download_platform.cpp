// Placeholder until platform installation lands.
#include "core/commands/commands.hpp"

namespace launcher {

Result<std::string> download_platform(const std::string&, AppState&, const Emitter&) {
    return Error{"平台安装尚未实现"};
}

}  // namespace launcher
