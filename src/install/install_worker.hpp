// Installs or updates one platform from its package: download, digest and
// signature checks, unpack into a staging folder, move the current version
// aside as the back-up, move the new version into place, record the version.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "base/emitter.hpp"
#include "base/result.hpp"

namespace launcher {

// Everything one install run needs, built by download_platform from the
// platform's row and the launcher folder. The platform id is a plain folder
// name and `exe_name` empty or a plain file name, so every path stays inside
// "temp" and "platforms".
struct InstallJob {
    Emitter window;                          // events reach the calling page through it
    std::string key;                         // platform id
    std::string remote_version;              // the version recorded on success
    std::string exe_name;                    // file name of a single-executable package
    std::string primary_url;                 // tells a ZIP package by its address
    std::vector<std::string> download_urls;  // tried in order
    std::string expected_sha256;
    std::string signature_base64;
    std::filesystem::path package_path;  // <base>/temp/<id>.zip
    std::filesystem::path staging_dir;   // <base>/platforms/.tmp-<id>
    std::filesystem::path install_dir;   // <base>/platforms/<id>
    std::filesystem::path backup_dir;    // <base>/platforms/.bak-<id>
    std::filesystem::path base_dir;      // the launcher folder
};

// Moving the install folder aside fails while a running client holds it;
// ending the client takes a moment, so the move is tried again.
inline constexpr int BACKUP_MOVE_TRIES = 3;
inline constexpr int BACKUP_RETRY_DELAY_MS = 500;

inline constexpr char DIGEST_MISMATCH_TEXT[] = "SHA256校验失败，文件可能已损坏";
inline constexpr char SIGNATURE_REFUSED_TEXT[] = "更新包签名校验失败，已拒绝安装（安全风险）";
inline constexpr char BACKUP_FAILED_PREFIX[] = "备份旧版本失败(平台可能仍在运行，请停止后重试): ";
inline constexpr char SWAP_FAILED_PREFIX[] = "替换平台目录失败: ";

// The file-system calls of a run whose failure changes the outcome. Tests
// replace them to prove that a failed move still leaves a whole install.
struct InstallFileOps {
    // Renames `from` to `to`, replacing a file at `to`; an empty code on success.
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};

// The real calls.
InstallFileOps system_install_file_ops();

// One whole run; blocks until it ends (a download may take minutes). Sends the
// "download-progress" events of each phase through `job.window`. Answers
// success or the one text of the first failure; nothing is logged.
Result<void> install_platform_package(InstallJob job);
Result<void> install_platform_package(InstallJob job, const InstallFileOps& ops);

// True when the package's address names a ZIP archive: it ends in ".zip" or
// has ".zip?" in it (case-sensitive).
bool is_zip_address(const std::string& primary_url);

}  // namespace launcher
