// download_platform: installs or updates one platform from its row of the
// current platform list. The install itself runs on the blocking pool; this
// task only looks the row up, ends a running copy and waits for the job. One
// platform has at most one install running at a time.
#include <chrono>
#include <mutex>
#include <optional>

#include "base/executor.hpp"
#include "base/log.hpp"
#include "catalog/platform_list.hpp"
#include "catalog/records.hpp"
#include "catalog/resolve_exe.hpp"
#include "core/commands/commands.hpp"
#include "install/install_worker.hpp"
#include "os/os.hpp"
#include "process/child_table.hpp"

namespace launcher {

namespace {

// Gives a killed client time to let go of its files before the install folder
// is moved aside.
constexpr std::chrono::milliseconds STOP_BEFORE_UPDATE_WAIT{1500};

}  // namespace

Result<std::string> download_platform(const std::string& key, AppState& state, const Emitter& window) {
    std::optional<PlatformView> row;
    std::filesystem::path base_dir;
    {
        std::lock_guard lock(state.platform_list_mutex);
        for (const PlatformView& candidate : state.platform_list) {
            if (candidate.key == key) {
                row = clone_platform_view(candidate);
                break;
            }
        }
        base_dir = state.base_dir;
    }
    // The key becomes folder names below "platforms": one of the launcher's
    // own folders there is no platform, whatever the list holds.
    if (!row || !is_platform_id(key)) return Error{"平台不存在"};
    if (row->sha256.empty()) return Error{"平台包缺少 sha256 校验值，已拒绝下载（安全风险）"};

    // Held until the install job has ended, before anything is ended or
    // touched: a second run would write the same package file and could move
    // the first run's new version over the back-up of the previous one.
    auto claim = state.platform_installs->try_claim(key);
    if (!claim) return Error{DOWNLOAD_BUSY_TEXT};

    if (auto exe = resolve_platform_exe(base_dir, key, row->exe_name); exe && os::is_file_in_use(*exe)) {
        write_log("warn", "平台 " + key + " 正在运行，更新前先停止");
        // The row's name, not the found file's: that is the image the platform runs as.
        taskkill_image(base_dir, key, row->exe_name);
        sleep_for(STOP_BEFORE_UPDATE_WAIT);
    }

    const std::filesystem::path platforms = base_dir / "platforms";
    InstallJob job{
        .window = window,
        .key = key,
        .remote_version = row->remote_version,
        .exe_name = row->exe_name,
        .primary_url = row->download_url,
        .download_urls = row->download_urls,
        .expected_sha256 = row->sha256,
        .signature_base64 = row->signature,
        .package_path = base_dir / "temp" / (key + ".zip"),
        .staging_dir = platforms / staging_folder_name(key),
        .install_dir = platforms / key,
        .backup_dir = platforms / backup_folder_name(key),
        .base_dir = base_dir,
    };
    auto installed = run_blocking([job = std::move(job)]() mutable { return install_platform_package(std::move(job)); });
    if (!installed.ok()) return Error{installed.error()};
    return std::string(R"({"ok":true})");
}

}  // namespace launcher
