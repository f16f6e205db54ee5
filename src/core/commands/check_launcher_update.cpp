// check_launcher_update: asks the vendor API whether a newer launcher exists.
#include "base/executor.hpp"
#include "base/identity.hpp"
#include "catalog/records.hpp"
#include "catalog/version_check.hpp"
#include "core/commands/commands.hpp"

namespace launcher {

Result<std::string> check_launcher_update() {
    return check_launcher_update([] { return check_launcher_version(LAUNCHER_VERSION); });
}

std::string check_launcher_update(const std::function<UpdateInfo()>& check) {
    // Never rejects: a failed check answers the record that offers no update.
    auto info = run_blocking(check);
    return write_update_info(info.ok() ? info.value() : UpdateInfo{});
}

}  // namespace launcher
