// The installed launcher started as the desktop starts it: GLib reads the
// installed desktop entry and runs its command line, in a private X server
// and session bus. The window opens with the class the entry names, and the
// launcher works in its installed folder.
#include <gio/gdesktopappinfo.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>

#include "scratch_install.hpp"
#include "temp_dir.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_all;

// A program that GLib started for the test; killed and reaped at the end if
// it still runs.
class Launched {
public:
    explicit Launched(pid_t pid) : pid_(pid) {}
    ~Launched() {
        if (exit_code_) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Launched(const Launched&) = delete;
    Launched& operator=(const Launched&) = delete;

    // The exit code once the program has ended within the time, else nothing.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        test::eventually(
            [&] {
                int status = 0;
                if (!exit_code_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
                    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exit_code_.has_value();
            },
            limit, 20ms);
        return exit_code_;
    }

private:
    pid_t pid_;
    std::optional<int> exit_code_;
};

std::string window_info(const test::PrivateDesktop& desktop, const fs::path& out) {
    test::ChildProcess::Options options;
    options.env = {{"DISPLAY", desktop.display()}};
    options.stdout_file = out;
    test::ChildProcess info({"/usr/bin/xwininfo", "-name", "Corvane"}, options);
    info.wait_exit(10s);
    return read_all(out);
}

// The class of the window named Corvane (the second string of its WM_CLASS,
// by which a desktop matches the window to the entry's StartupWMClass).
std::string window_class(const test::PrivateDesktop& desktop, const fs::path& out) {
    test::ChildProcess::Options options;
    options.env = {{"DISPLAY", desktop.display()}};
    options.stdout_file = out;
    options.stderr_file = out;
    test::ChildProcess info({"/usr/bin/xprop", "-name", "Corvane", "WM_CLASS"}, options);
    info.wait_exit(10s);
    // WM_CLASS(STRING) = "instance", "class"
    const std::string text = read_all(out);
    const auto comma = text.find("\", \"");
    if (comma == std::string::npos) return "";
    const auto start = comma + 4;
    const auto end = text.find('"', start);
    return end == std::string::npos ? "" : text.substr(start, end - start);
}

// Starts the entry's program through GLib's desktop-entry launcher.
std::unique_ptr<Launched> launch(const fs::path& entry) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (!info) return nullptr;
    GAppLaunchContext* context = g_app_launch_context_new();
    GPid pid = -1;
    GError* error = nullptr;
    bool ok = g_desktop_app_info_launch_uris_as_manager(
        info, nullptr, context, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
        [](GDesktopAppInfo*, GPid started, gpointer out) { *static_cast<GPid*>(out) = started; }, &pid, &error);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    g_object_unref(context);
    g_object_unref(info);
    if (!ok || pid <= 0) return nullptr;
    return std::make_unique<Launched>(pid);
}

TEST(BundleWindow, TheInstalledEntryStartsTheLauncherInItsInstalledFolder) {
    test::TempDir dir;
    test::ScratchInstall bundle(dir.path());
    ASSERT_EQ(bundle.run(dir / "install.log"), 0) << read_all(dir / "install.log");

    // A download left half done, which start-up clears from the launcher
    // folder's "platforms", beside an installed platform, which stays.
    const fs::path leftover = bundle.launcher_dir() / "platforms" / ".tmp-alpha";
    const fs::path client = bundle.launcher_dir() / "platforms" / "beta" / "client.exe";
    fs::create_directories(leftover);
    std::ofstream(leftover / "part.bin") << "partial";
    fs::create_directories(client.parent_path());
    std::ofstream(client) << "installed client";

    test::PrivateDesktop desktop;
    ASSERT_EQ(desktop.start(dir / "desktop"), "");
    // The launched program inherits this environment, as it would the desktop's.
    for (const auto& [name, value] : desktop.env()) ::setenv(name.c_str(), value.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("APPDATA", (dir / "appdata").c_str(), 1);
    fs::create_directories(dir / "tmp");
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);

    auto first = launch(bundle.desktop_entry());
    ASSERT_TRUE(first);
    ASSERT_TRUE(test::eventually(
        [&] { return window_info(desktop, dir / "xwininfo.txt").find("Width: 700") != std::string::npos; }, 120s))
        << "no window named Corvane";
    GDesktopAppInfo* entry = g_desktop_app_info_new_from_filename(bundle.desktop_entry().c_str());
    ASSERT_TRUE(entry);
    const char* startup_wm_class = g_desktop_app_info_get_startup_wm_class(entry);
    const std::string wm_class = startup_wm_class ? startup_wm_class : "";
    g_object_unref(entry);
    // Asked again while the answer is empty: once, on a loaded machine, xprop
    // printed nothing right after xwininfo had found the window.
    std::string shown_class;
    test::eventually([&] { return !(shown_class = window_class(desktop, dir / "xprop.txt")).empty(); }, 30s);
    EXPECT_EQ(shown_class, wm_class) << read_all(dir / "xprop.txt");
    EXPECT_TRUE(test::eventually([&] { return !fs::exists(leftover); }, 60s))
        << "the installed folder's platforms were not used";
    EXPECT_EQ(read_all(client), "installed client");

    // A second start from the menu hands over to the running launcher.
    auto second = launch(bundle.desktop_entry());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->wait_exit(30s), std::optional<int>(0));
    EXPECT_FALSE(first->wait_exit(0ms).has_value()) << "the first launcher must keep running";
}

}  // namespace
}  // namespace launcher
