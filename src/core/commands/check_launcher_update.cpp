// check_launcher_update: asks the vendor API whether a newer launcher exists.
#include "base/executor.hpp"
#include "base/identity.hpp"
#include "catalog/records.hpp"
#include "catalog/version_check.hpp"
#include "core/commands/commands.hpp"

namespace launcher {

Result<std::string> check_launcher_update() {
    auto info = run_blocking([] { return check_launcher_version(LAUNCHER_VERSION); });
    return write_update_info(info.ok() ? info.value() : UpdateInfo{});
}

}  // namespace launcher
