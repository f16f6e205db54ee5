// update_launcher: downloads an update of the launcher itself into
// "temp_update", checks and unpacks it, starts its install script and then
// ends the launcher, so that the script can replace the program's files.
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/commands/commands.hpp"
#include "base/executor.hpp"
#include "base/log.hpp"
#include "install/checks.hpp"
#include "install/download.hpp"
#include "install/zip/zip.hpp"
#include "os/os.hpp"
#include "os/process.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// The archive and whatever of it arrived; a refused update must not stay
// lying there as if it had been accepted.
void delete_refused_archive(const fs::path& archive) {
    std::error_code ec;
    fs::remove(archive, ec);
    fs::remove(fs::path(archive.string() + ".part"), ec);
}

// Leaves `folder` existing and empty. The update runs whatever "install.sh"
// lies there after unpacking, so a script left over from an earlier update
// must never survive into this one.
Result<void> make_empty_folder(const fs::path& folder) {
    std::error_code removed;
    // A link of that name goes, never what it points to.
    fs::remove_all(folder, removed);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error{os::error_text(ec.value())};
    if (fs::directory_iterator(folder, ec) != fs::directory_iterator()) {
        return Error{os::error_text(removed ? removed.value() : ENOTEMPTY)};
    }
    if (ec) return Error{os::error_text(ec.value())};
    return {};
}

}  // namespace

std::string map_install_script_error(const std::string& os_text) { return "启动安装脚本失败: " + os_text; }

void exit_after_update_script(const EndApplication& end_application) {
    sleep_for(UPDATE_EXIT_DELAY_MS);
    // A host whose loop has already ended takes no request any more; the
    // update must still end this process, or the script would wait for it.
    if (!end_application || !end_application(0)) std::_Exit(0);
}

Result<std::string> update_launcher(const std::string& download_url, const std::string& sha256,
                                    const std::string& signature, AppState& state, const Emitter& window,
                                    EndApplication end_application) {
    // Only the empty text is missing; blanks are left to the digest check.
    if (sha256.empty()) return Error{UPDATE_NO_DIGEST_TEXT};
    if (!download_url.starts_with("http://") && !download_url.starts_with("https://")) {
        return Error{UPDATE_BAD_ADDRESS_TEXT};
    }

    // Two updates would empty and fill the one update folder under each other.
    auto claim = state.launcher_update.try_claim(UPDATE_FOLDER);
    if (!claim) return Error{UPDATE_BUSY_TEXT};

    const fs::path folder = state.base_dir / UPDATE_FOLDER;
    if (auto emptied = make_empty_folder(folder); !emptied) return Error{emptied.error()};

    // The folder was just emptied, so the download always starts at the first byte.
    const fs::path archive = folder / UPDATE_ARCHIVE;
    auto downloaded = run_blocking([&] { return download_launcher_update_job(window, download_url, archive); });
    if (!downloaded) return Error{downloaded.error()};

    if (!sha256_file_matches(archive, sha256)) {
        delete_refused_archive(archive);
        return Error{UPDATE_DIGEST_MISMATCH_TEXT};
    }
    if (!verify_package_signature(archive, signature)) {
        delete_refused_archive(archive);
        return Error{UPDATE_SIGNATURE_REFUSED_TEXT};
    }

    // What was unpacked stays on a failure; the next update empties the folder.
    if (auto unpacked = unzip_to_dir(archive, folder); !unpacked) return Error{unpacked.error()};

    const fs::path script = folder / UPDATE_SCRIPT;
    // Whatever kind of entry bears the name counts; the script itself says
    // whether it can run.
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(script, ec))) return Error{UPDATE_NO_SCRIPT_TEXT};

    // The script gets its own session and only the standard streams, and is
    // never awaited: it has to go on after this process has ended.
    if (auto started = os::start_detached_script(script); !started) {
        return Error{map_install_script_error(started.error())};
    }
    write_log("info", "自更新安装脚本已启动，启动器即将退出");
    // The script may be replacing the program's files already; no other
    // update may start before the launcher has ended.
    claim->keep();

    try {
        std::thread(exit_after_update_script, end_application).detach();
    } catch (...) {
        // The script waits for this process to end, so a missing thread must
        // not leave the launcher running: this task ends it itself.
        exit_after_update_script(end_application);
    }
    return std::string(R"({"ok":true})");
}

}  // namespace launcher
