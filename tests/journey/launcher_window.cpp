#include "launcher_window.hpp"

#include "file_text.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace launcher::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// "first load" -> "first-load", for file names.
std::string slug(const std::string& text) {
    std::string out;
    for (char c : text) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (keep) {
            out += c;
        } else if (!out.empty() && out.back() != '-') {
            out += '-';
        }
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

}  // namespace

void LauncherWindow::SetUp() {
    if (!std::getenv("LAUNCHER_TEST_NETNS")) {
        GTEST_SKIP() << "needs a network namespace of its own (run through ctest)";
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    shots_dir_ = fs::path(LAUNCHER_JOURNEY_SHOTS_DIR) / (std::string(info->test_suite_name()) + "." + info->name());
    std::error_code ec;
    fs::remove_all(shots_dir_, ec);

    launcher_dir_ = dir_ / "launcher";
    appdata_ = dir_ / "appdata";
    data_dir_ = appdata_ / "tarnvale-launcher";
    tmp_ = dir_ / "tmp";
    runtime_ = dir_ / "runtime";
    for (const auto& d : {launcher_dir_, appdata_, tmp_, runtime_, dir_ / "home"}) fs::create_directories(d);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    launcher_exe_ = launcher_dir_ / "tarnvale-launcher";
    fs::copy_file(LAUNCHER_BINARY, launcher_exe_);

    std::string error = desktop_.start(dir_ / "desktop");
    ASSERT_EQ(error, "");

    // The driver hands its environment to the launcher it starts.
    auto env = desktop_.env();
    env.merge(std::map<std::string, std::string>{
        {"APPDATA", appdata_.string()},
        {"TMPDIR", tmp_.string()},
        {"XDG_RUNTIME_DIR", runtime_.string()},
        {"HOME", (dir_ / "home").string()},
        {"XDG_CONFIG_HOME", (dir_ / "home" / ".config").string()},
        {"XDG_CACHE_HOME", (dir_ / "home" / ".cache").string()},
        {"XDG_DATA_HOME", (dir_ / "home" / ".local" / "share").string()},
    });
    // GTK, WebKit and fontconfig keep caches for the life of the process,
    // which LeakSanitizer reports at exit; the launcher's own code is checked
    // for leaks by the suites that run it without them. The launcher points
    // its standard error at the null device, so reports go to files.
    const std::string reports = ":log_path=" + (dir_ / "sanitizer").string();
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
        env["ASAN_OPTIONS"] = std::string(asan) + ":detect_leaks=0" + reports;
    }
    if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) env["UBSAN_OPTIONS"] = std::string(ubsan) + reports;
    // The vendor is reached directly, never through a proxy of the machine.
    for (const char* proxy : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
        env[proxy] = "<unset>";
    }
    ChildProcess::Options options;
    options.env = env;
    options.stdout_file = options.stderr_file = dir_ / "driver.log";
    driver_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(DRIVER_PORT)},
        options);
    ASSERT_TRUE(driver_->started()) << "WebKitWebDriver could not be started (package webkit2gtk-driver)";
    session_ = std::make_unique<WebDriverSession>("http://127.0.0.1:" + std::to_string(DRIVER_PORT));
    ASSERT_TRUE(eventually([&] { return session_->service_ready(); }, 20s))
        << "WebKitWebDriver did not answer: " << read_file(dir_ / "driver.log");
}

void LauncherWindow::TearDown() {
    if (session_ && session_->active()) session_->end();
    session_.reset();
    if (driver_) driver_->kill();
    driver_.reset();
    // Whatever the launcher started keeps running after it; it goes with the test.
    end_processes_running_from(dir_.path());
}

void LauncherWindow::open_window() {
    // The service starts this script, which runs the launcher as its child
    // and keeps its exit code: the launcher's own folder stays the one of its
    // executable, and the test learns how it ended.
    exit_code_file_ = dir_ / "launcher-exit-code";
    std::error_code ec;
    fs::remove(exit_code_file_, ec);
    const fs::path script = dir_ / "start-launcher.sh";
    std::string preload;
    if (!launcher_preload_.empty()) {
        // AddressSanitizer wants its runtime loaded first; the preloaded
        // library is not instrumented and comes before it on purpose.
        preload = "LD_PRELOAD=\"" + launcher_preload_.string() +
                  "\" ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" ";
    }
    std::ofstream(script) << "#!/bin/sh\n"
                          << preload << "\"" << launcher_exe_.string() << "\" \"$@\"\necho $? > \""
                          << exit_code_file_.string() << ".tmp\"\nmv \"" << exit_code_file_.string() << ".tmp\" \""
                          << exit_code_file_.string() << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    auto reply = session_->start(script, {"--automation"});
    ASSERT_TRUE(reply.ok()) << reply.error << ": " << reply.message << "\n" << read_file(dir_ / "driver.log");
    ASSERT_TRUE(launcher_pid().has_value()) << "no launcher process under the driver";
}

void LauncherWindow::close_window() {
    auto pid = launcher_pid();
    auto reply = session_->end();
    EXPECT_TRUE(reply.ok()) << reply.error << ": " << reply.message;
    auto code = wait_launcher_exit(30s);
    ASSERT_TRUE(code.has_value()) << "the launcher did not end";
    EXPECT_EQ(*code, 0);
    if (pid) {
        EXPECT_FALSE(process_alive(*pid));
    }
    const std::string reports = sanitizer_reports();
    EXPECT_TRUE(reports.empty()) << reports;
}

std::optional<int> LauncherWindow::wait_launcher_exit(std::chrono::milliseconds limit) {
    std::optional<int> code;
    eventually(
        [&] {
            std::string text = read_file(exit_code_file_);
            if (text.empty()) return false;
            code = std::stoi(text);
            return true;
        },
        limit, 100ms);
    return code;
}

std::optional<pid_t> LauncherWindow::launcher_pid() const {
    for (pid_t pid : processes_running_from(launcher_dir_)) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == launcher_exe_) return pid;
    }
    return std::nullopt;
}

void LauncherWindow::shot(const std::string& step) {
    std::string number = std::to_string(++shot_count_);
    if (number.size() < 2) number.insert(0, "0");
    fs::path file = shots_dir_ / (number + "-" + slug(step) + ".png");
    EXPECT_TRUE(session_->screenshot(file)) << "no screenshot for " << step;
}

std::optional<std::string> LauncherWindow::text_of(const std::string& css) {
    auto element = session_->find(css);
    if (!element) return std::nullopt;
    return session_->text(*element);
}

std::string LauncherWindow::wait_for_text(const std::string& css, const std::string& want,
                                          std::chrono::milliseconds limit) {
    std::string last;
    eventually(
        [&] {
            last = text_of(css).value_or("<absent>");
            return last == want;
        },
        limit, 100ms);
    return last;
}

std::string LauncherWindow::log() const { return read_file(data_dir_ / "launcher.log"); }

std::string LauncherWindow::sanitizer_reports() const {
    // One file a process: "sanitizer.<pid>".
    std::string all;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_.path(), ec)) {
        if (entry.path().filename().string().starts_with("sanitizer.")) all += read_file(entry.path());
    }
    return all;
}

}  // namespace launcher::test
