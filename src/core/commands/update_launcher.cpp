// update_launcher: downloads, checks and hands over a launcher update.
#include "core/commands/commands.hpp"

namespace launcher {

Result<std::string> update_launcher(const std::string& /*download_url*/, const std::string& /*sha256*/,
                                    const std::string& /*signature*/, const Emitter& /*window*/) {
    return Error{"启动器自更新尚不可用"};
}

}  // namespace launcher
