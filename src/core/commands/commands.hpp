// Bodies of the eleven commands offered to the page, one file each. Each
// answers the JSON text of its answer or the error text with which the page's
// call is rejected. The dispatcher reads the page's arguments and decides
// which run at once and which as tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/emitter.hpp"
#include "base/result.hpp"
#include "catalog/records.hpp"
#include "core/app_state.hpp"
#include "host/host.hpp"
#include "process/child_table.hpp"
#include "process/launch.hpp"

namespace launcher {

// The window commands answer null; without a window they do nothing else.
std::string start_drag(host::Window* window);
std::string close_window(host::Window* window);
std::string minimize_window(host::Window* window);

// The launcher's version as a JSON string.
std::string get_version();

// The loopback port of this run, 0 when none could be bound.
uint16_t get_http_port(AppState& state);

// The platform list as a compact JSON array text ("[]" when empty).
Result<std::string> get_platforms(AppState& state);

// The answer to a download of a platform whose install still runs.
inline constexpr const char* DOWNLOAD_BUSY_TEXT = "该平台正在下载，请稍候";

// {"ok":true} once the platform is installed. Refused with DOWNLOAD_BUSY_TEXT,
// with nothing changed, while another install of the same platform runs;
// installs of different platforms run side by side.
Result<std::string> download_platform(const std::string& key, AppState& state, const Emitter& window);

// Starts (or finds running) the client of the row `key` of the current
// platform list on the blocking pool, then starts one detached watch with
// `watch_delay`, which decides only on the back-up that was there at the
// launch. Answers {"ok":true,"pid":N}.
// Errors: "平台不存在", the texts of spawn_platform, the failed-job text.
Result<std::string> launch_platform(const std::string& key, AppState& state,
                                    std::chrono::milliseconds watch_delay = LAUNCH_WATCH_DELAY);

// The client the launcher started is ended with its tree, then every other
// process reported to the loopback service under `key`; only when neither is
// known are the processes of the row's executable name ended. The platform's
// reports are forgotten and its roll-back copy ".bak-<key>" is deleted,
// unless an install of the platform runs (the copy is then the install's).
// Blocks until done; `client_wait` bounds the wait for the started client.
// Always answers {"ok":true}.
std::string stop_platform(const std::string& key, AppState& state,
                          std::chrono::milliseconds client_wait = CLIENT_STOP_WAIT);

// The update-check record; never an error: a failed check answers the record
// that offers no update.
Result<std::string> check_launcher_update();
// The same with the check given: `check` runs on the blocking pool, and when
// it fails (a panic or an exception) the answer is the default record.
std::string check_launcher_update(const std::function<UpdateInfo()>& check);

// Where the launcher's own update is unpacked, below the launcher folder.
inline constexpr const char* UPDATE_FOLDER = "temp_update";
inline constexpr const char* UPDATE_ARCHIVE = "launcher_update.zip";
inline constexpr const char* UPDATE_SCRIPT = "install.sh";
// Time between the start of the install script and the end of the launcher,
// in which the page can still show that the update is being installed.
inline constexpr std::chrono::milliseconds UPDATE_EXIT_DELAY_MS{500};

inline constexpr const char* UPDATE_NO_DIGEST_TEXT = "更新包缺少 sha256，已拒绝安装（安全风险）";
inline constexpr const char* UPDATE_BAD_ADDRESS_TEXT = "非法的更新地址";
inline constexpr const char* UPDATE_DIGEST_MISMATCH_TEXT = "SHA256校验失败";
inline constexpr const char* UPDATE_SIGNATURE_REFUSED_TEXT = "更新包签名校验失败，已拒绝安装";
inline constexpr const char* UPDATE_NO_SCRIPT_TEXT = "更新包缺少安装脚本 install.sh，已中止（应用不会退出）";
inline constexpr const char* UPDATE_BUSY_TEXT = "启动器正在更新，请稍候";

// Asks the host to end the application with an exit code. False when the
// host can no longer take the request because its event loop has ended.
using EndApplication = std::function<bool(int exit_code)>;

// Downloads the update at `download_url` into "temp_update" below the
// launcher folder `state.base_dir` (emptied first; refused with the system's
// text when it cannot be emptied), checks its digest and signature, unpacks it
// there and starts its "install.sh" with the system shell, detached from this
// process. Then answers {"ok":true} and, UPDATE_EXIT_DELAY_MS later, ends the
// application with exit code 0 through `end_application`. Progress of the
// download goes to `window` as "update-progress" events. Every refusal
// leaves the launcher running and changes nothing outside "temp_update".
// While one update runs, and after it has started its script, another is
// refused with UPDATE_BUSY_TEXT.
Result<std::string> update_launcher(const std::string& download_url, const std::string& sha256,
                                    const std::string& signature, AppState& state, const Emitter& window,
                                    EndApplication end_application);

// "启动安装脚本失败: " followed by the system's wording of why the script
// could not be started.
std::string map_install_script_error(const std::string& os_text);

// The body of the thread that ends the launcher after an update's script has
// started: waits UPDATE_EXIT_DELAY_MS, then asks the host to end with 0, or
// ends the process itself with 0 when the host's loop has already ended.
void exit_after_update_script(const EndApplication& end_application);

}  // namespace launcher
