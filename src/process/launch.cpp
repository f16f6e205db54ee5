#include "process/launch.hpp"

#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "catalog/platform_list.hpp"

namespace launcher {
namespace {

void keep_or_roll_back(const std::filesystem::path& base_dir, const std::string& id, ChildProcessTable& table,
                       const InstallsAtLaunch& at_launch) {
    // Rows only ever carry platform ids; anything else must never turn into a
    // path that reaches outside "platforms" or into the launcher's own folders.
    if (!is_platform_id(id)) return;
    // A back-up that an install made after the launch holds the version the
    // user replaced on purpose, and during an install the folders are the
    // install's: deciding on them would undo the user's update.
    if (!at_launch.started || !at_launch.installs) return;
    const auto step = at_launch.installs->try_step(id, at_launch.started);
    if (!step) return;
    const auto platforms = base_dir / "platforms";
    const auto install_dir = platforms / id;
    const auto backup_dir = platforms / backup_folder_name(id);

    std::error_code ec;
    if (!std::filesystem::exists(backup_dir, ec)) return;

    if (is_platform_running(table, id)) {
        std::filesystem::remove_all(backup_dir, ec);
        write_log("info", "平台 " + id + " 启动确认，已清理回滚备份");
        return;
    }

    if (!std::filesystem::exists(install_dir, ec)) return;
    std::filesystem::remove_all(install_dir, ec);
    std::filesystem::rename(backup_dir, install_dir, ec);
    if (ec) return;
    write_log("warn", "平台 " + id + " 启动失败，已自动回滚到上一版本");
}

}  // namespace

void watch_launch_and_roll_back(std::filesystem::path base_dir, std::string id,
                                std::shared_ptr<ChildProcessTable> table, InstallsAtLaunch at_launch,
                                std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    try {
        keep_or_roll_back(base_dir, id, *table, at_launch);
    } catch (...) {
        // Nobody awaits this thread; whatever happens here must not end the launcher.
    }
}

}  // namespace launcher
