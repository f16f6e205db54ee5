#include "install/install_worker.hpp"

#include <optional>
#include <thread>

#include "catalog/installed.hpp"
#include "install/checks.hpp"
#include "install/download.hpp"
#include "install/zip/zip.hpp"

namespace launcher {

namespace {

namespace fs = std::filesystem;

void send(const InstallJob& job, std::optional<std::uint32_t> percent, std::string status,
          std::optional<std::string> text) {
    DownloadProgressPayload payload;
    payload.key = job.key;
    payload.percent = percent;
    payload.status = std::move(status);
    payload.text = std::move(text);
    emit_event(job.window, DOWNLOAD_PROGRESS_EVENT, write_download_progress_payload(payload));
}

// Clean-up whose failure must not fail the run.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}
void remove_tree_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// A refused package must not be installed by a later run, nor resumed from its
// part file: the next run downloads afresh.
void discard_package(const InstallJob& job) {
    remove_quietly(job.package_path);
    fs::path part = job.package_path;
    part += ".part";
    remove_quietly(part);
}

bool exists_now(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

}  // namespace

InstallFileOps system_install_file_ops() {
    return InstallFileOps{[](const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
    }};
}

bool is_zip_address(const std::string& primary_url) {
    return primary_url.ends_with(".zip") || primary_url.find(".zip?") != std::string::npos;
}

Result<void> install_platform_package(InstallJob job) {
    return install_platform_package(std::move(job), system_install_file_ops());
}

Result<void> install_platform_package(InstallJob job, const InstallFileOps& ops) {
    if (auto downloaded = download_from_urls(job.download_urls, job.package_path, job.key, job.window);
        !downloaded.ok())
        return downloaded;

    send(job, std::nullopt, "verifying", "校验中...");
    if (!sha256_file_matches(job.package_path, job.expected_sha256)) {
        discard_package(job);
        return Error{DIGEST_MISMATCH_TEXT};
    }
    if (!verify_package_signature(job.package_path, job.signature_base64)) {
        discard_package(job);
        return Error{SIGNATURE_REFUSED_TEXT};
    }

    send(job, std::nullopt, "installing", "正在安装...");
    remove_tree_quietly(job.staging_dir);

    if (is_zip_address(job.primary_url) || is_zip_file(job.package_path)) {
        if (auto unpacked = unzip_to_dir(job.package_path, job.staging_dir); !unpacked.ok()) return unpacked;
    } else {
        std::error_code ec;
        fs::create_directories(job.staging_dir, ec);
        if (ec) return Error{ec.message()};
        // A rename, never a copy: the package may be large, and a half-copied
        // executable must never be what gets installed.
        if (auto moved = ops.rename(job.package_path, job.staging_dir / job.exe_name)) return Error{moved.message()};
    }

    if (exists_now(job.install_dir)) {
        remove_tree_quietly(job.backup_dir);
        std::error_code moved;
        for (int attempt = 1; attempt <= BACKUP_MOVE_TRIES; ++attempt) {
            moved = ops.rename(job.install_dir, job.backup_dir);
            if (!moved) break;
            if (attempt < BACKUP_MOVE_TRIES)
                std::this_thread::sleep_for(std::chrono::milliseconds(BACKUP_RETRY_DELAY_MS));
        }
        if (moved) return Error{BACKUP_FAILED_PREFIX + moved.message()};
    }

    if (auto swapped = ops.rename(job.staging_dir, job.install_dir)) {
        // Put the previous version back so the platform is not left without
        // an install; if that fails too, the back-up folder still holds it.
        (void)ops.rename(job.backup_dir, job.install_dir);
        return Error{SWAP_FAILED_PREFIX + swapped.message()};
    }

    remove_quietly(job.package_path);
    if (auto recorded = record_installed_version(job.base_dir, job.key, job.remote_version); !recorded.ok())
        return recorded;

    send(job, 100, "completed", std::nullopt);
    return {};
}

}  // namespace launcher
