/*
 * Answers the per-user folder from the OS layer after trying to create it.
 */
#include "catalog/data_dir.hpp"

#include <system_error>

#include "os/os.hpp"

namespace launcher {

std::optional<std::filesystem::path> data_dir() {
    auto dir = os::user_data_dir();
    if (!dir) return std::nullopt;
    std::error_code ec;
    // Errors go to `ec` and are not reported.
    std::filesystem::create_directories(*dir, ec);
    return dir;
}

}  // namespace launcher
