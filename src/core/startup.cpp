#include "core/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/identity.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "catalog/platform_list.hpp"
#include "config/app_config.hpp"
#include "core/app_state.hpp"
#include "core/commands/commands.hpp"
#include "core/dispatcher.hpp"
#include "core/log_file.hpp"
#include "host/host.hpp"
#include "httphost/httphost.hpp"
#include "net/http_client.hpp"
#include "os/os.hpp"
#include "os/thread.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// Writes the two bytes "ok" into the per-user data folder at every start.
void write_start_marker() {
    auto dir = os::user_data_dir();
    if (!dir) return;
    std::error_code ec;
    fs::create_directories(*dir, ec);
    std::ofstream out(*dir / "update-ok.txt", std::ios::binary | std::ios::trunc);
    out << "ok";
}

#if LAUNCHER_AUTOMATION
constexpr bool AUTOMATION_BUILD = true;
#else
constexpr bool AUTOMATION_BUILD = false;
#endif

// Builds the application context on a thread with a stack of its own size,
// because the context holds a large number of small tables.
struct ContextThread {
    std::optional<config::AppContext> context;
    std::optional<PanicError> panic;
};

void run_build_app_context(void* arg) {
    auto* out = static_cast<ContextThread*>(arg);
    try {
        out->context = config::build_app_context(config::page_assets());
    } catch (const PanicError& error) {
        out->panic = error;
    } catch (...) {
        // Not a panic, so nothing has logged it: start-up panics in its stead.
    }
}

config::AppContext build_context_on_own_thread() {
    ContextThread result;
    const int rc = os::run_on_thread_and_wait(CONTEXT_THREAD_STACK_BYTES, run_build_app_context, &result);
    if (rc != 0) panic("无法创建应用上下文线程: " + os::error_text(rc));
    // The thread's panic is in the log already; start-up ends on it as on one of its own.
    if (result.panic) throw *result.panic;
    if (!result.context) panic("无法构建应用上下文");
    return std::move(*result.context);
}

// One line on standard error, for whoever started the launcher from a
// terminal: the log holds the same message, but nobody looks there when the
// window never appeared.
void report_start_failure(const std::string& message) {
    std::string line = message;
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    line += '\n';
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void on_second_instance(host::Window* main_window, std::vector<std::string> /*args*/, std::string /*cwd*/) {
    // The second copy's arguments are not used: the launcher takes no options.
    if (main_window) main_window->show_and_focus();
}

[[noreturn]] void end_process(int exit_code) {
    // Threads of the launcher are still at work when the event loop returns:
    // a download, a launch watch waiting out its delay, loopback connections,
    // the executor's pools. They use the log, the built-in tables and the
    // executor, and std::exit would destroy those under them. quick_exit is
    // the standard end for a program whose threads still use its static
    // objects: it destroys none of them and runs no atexit handlers. The log
    // is written with one write() a line and holds nothing to flush; the C
    // streams are flushed here, as exit() would have.
    std::fflush(nullptr);
    std::quick_exit(exit_code);
}

int run_launcher([[maybe_unused]] bool automation, const Result<void>& environment) {
    // Before the loopback service's token, the first use of OpenSSL here: its
    // first set-up decides what it loads.
    init_tls_library();
    init_log();

    // The environment was prepared before any thread existed; a failure is
    // reported once the log is open.
    if (!environment) panic(environment.error());

    auto exe = os::executable_path();
    if (!exe) panic("无法取得启动器路径: " + exe.error());
    fs::path base_dir = exe->parent_path();
    if (base_dir.empty()) panic("无法取得启动器所在目录");

    remove_stale_update_folder(base_dir, fs::file_time_type::clock::now());
    // Before the staging leftovers go: the previous version must be back in
    // its place whatever else happens to the folder.
    restore_interrupted_swaps(base_dir);
    remove_staging_leftovers(base_dir);

    HttpHost http_host = new_http_host();
    uint16_t port = start_http_host(http_host);
    write_log("info", "启动器 HTTP 服务已启动，端口: " + std::to_string(port));

    write_start_marker();

    auto state = std::make_shared<AppState>();
    state->base_dir = base_dir;
    state->children = std::make_shared<ChildProcessTable>();
    state->registry = http_host.registry;
    state->http_host = std::move(http_host);

    config::AppContext context = build_context_on_own_thread();

    host::HostOptions options = config::make_host_options(context);
    options.on_command = [state](const host::Call& call, std::shared_ptr<host::Window> window, host::Reply reply) {
        return dispatch_command(call, window, reply, state);
    };
    options.on_second_instance = on_second_instance;
#if LAUNCHER_AUTOMATION
    options.automation = automation;
#endif

    auto ran = host::run(std::move(options));
    if (!ran) panic("启动器启动失败: " + ran.error());
    return ran.value();
}

}  // namespace

void remove_stale_update_folder(const fs::path& base_dir, fs::file_time_type now) {
    std::error_code ec;
    fs::path dir = base_dir / UPDATE_FOLDER;
    auto status = fs::symlink_status(dir, ec);
    if (ec || !fs::exists(status)) return;
    auto written = fs::last_write_time(dir, ec);
    if (ec) return;
    if (now < written) return;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - written).count();
    if (age <= TEMP_UPDATE_MAX_AGE_SECS) return;
    // Only a folder is removed; a file of that name stays, as a failed folder deletion would leave it.
    if (!fs::is_directory(status)) return;
    fs::remove_all(dir, ec);
}

void restore_interrupted_swaps(const fs::path& base_dir) {
    const fs::path platforms = base_dir / "platforms";
    std::error_code ec;
    fs::directory_iterator it(platforms, ec);
    if (ec) return;
    // Gathered first: the folder is not changed while it is being listed.
    std::vector<std::string> ids;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!name.starts_with(BACKUP_PREFIX)) continue;
        std::string id = name.substr(BACKUP_PREFIX.size());
        if (!is_platform_id(id)) continue;
        std::error_code entry_ec;
        if (it->symlink_status(entry_ec).type() != fs::file_type::directory) continue;
        ids.push_back(std::move(id));
    }
    for (const std::string& id : ids) {
        std::error_code entry_ec;
        // Anything at the name, even a dangling link, is an install and stays.
        if (fs::symlink_status(platforms / id, entry_ec).type() != fs::file_type::not_found) continue;
        fs::rename(platforms / backup_folder_name(id), platforms / id, entry_ec);
    }
}

void remove_staging_leftovers(const fs::path& base_dir) {
    std::error_code ec;
    fs::directory_iterator it(base_dir / "platforms", ec);
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!name.starts_with(STAGING_PREFIX)) continue;
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec) || it->is_symlink(entry_ec)) continue;
        fs::remove_all(it->path(), entry_ec);
    }
}

Result<void> prepare_environment(bool automation_build) {
    Result<void> outcome;
    if (!os::set_env("G_MESSAGES_DEBUG", "")) outcome = Error{"无法设置环境变量 G_MESSAGES_DEBUG"};
    // Test and demo builds keep them: a developer may want the inspector there.
    if (!automation_build) {
        for (const char* name : INSPECTOR_VARIABLES) {
            if (!os::unset_env(name) && outcome) outcome = Error{std::string("无法清除环境变量 ") + name};
        }
    }
    return outcome;
}

int launcher_entry(int argc, char** argv) {
    // Standard error stays where the launcher was started from; only a
    // missing stream is filled, so that no file of the launcher's own takes
    // its place and receives what libraries write there.
    os::keep_standard_streams_open();

    // Before the single-instance guard: it starts GLib's bus thread, and
    // changing the environment while other threads read it is a data race.
    const Result<void> environment = prepare_environment(AUTOMATION_BUILD);

    // Another copy runs: this one ends having touched nothing. Nothing of the
    // launcher's own runs yet, so an ordinary return ends it.
    if (host::claim_single_instance(LAUNCHER_IDENTIFIER, argc, argv) != host::Claim::Primary) return 0;

    bool automation = false;
#if LAUNCHER_AUTOMATION
    // Test and demo builds: "--automation" hands the window to WebKit's
    // WebDriver service. Other builds take no options at all.
    for (int i = 1; i < argc; ++i) automation = automation || std::string_view(argv[i]) == "--automation";
#endif

    int exit_code = PANIC_EXIT_CODE;
    try {
        exit_code = run_launcher(automation, environment);
    } catch (const PanicError& error) {
        // Already written to the log by the panic itself.
        report_start_failure(error.message());
    }
    end_process(exit_code);
}

}  // namespace launcher
