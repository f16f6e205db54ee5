// The launcher as a user meets it, driven from outside: a copy of the real
// binary in a launcher folder of its own, its own per-user data, temporary
// and runtime folders, a private X server and session bus, and WebKit's
// WebDriver service, which starts the launcher with "--automation" and
// drives its one window.
//
// Each test runs alone in a fresh network namespace (the CTest command wraps
// it with tests/support/in_network_namespace.sh), so the fixed ports it uses -- the
// driver's 4444, the launcher's loopback ports and the vendor's 127.0.0.1:80
// -- collide with nothing. Run elsewhere, the tests skip.
//
// Typical test:
//
//   TEST_F(LauncherWindow, ...) {
//       open_window();                                 // a session: the launcher starts, the page shows
//       auto version = page().find("#titlebar-version");
//       shot("first load");                            // <build>/journey-screenshots/<test>/01-first-load.png
//       close_window();                                // ending the session closes the window
//   }
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "desktop.hpp"
#include "temp_dir.hpp"
#include "webdriver.hpp"

namespace launcher::test {

class LauncherWindow : public ::testing::Test {
protected:
    static constexpr int DRIVER_PORT = 4444;

    void SetUp() override;
    void TearDown() override;

    // Starts a WebDriver session, which starts the launcher and shows its page.
    void open_window();
    // Ends the session: the window closes and the launcher ends with exit code 0
    // without a sanitizer report.
    void close_window();
    // The launcher process the service started, while it runs.
    std::optional<pid_t> launcher_pid() const;
    // The launcher's exit code once it has ended within the time.
    std::optional<int> wait_launcher_exit(std::chrono::milliseconds limit);
    // Saves what the window shows as the next numbered screenshot of this test.
    void shot(const std::string& step);

    WebDriverSession& page() { return *session_; }

    // The element's text once it is present, or nothing.
    std::optional<std::string> text_of(const std::string& css);
    // Waits until the element's text equals `want`; answers the last text seen.
    std::string wait_for_text(const std::string& css, const std::string& want,
                              std::chrono::milliseconds limit = std::chrono::seconds(30));

    // What the launcher's log holds so far.
    std::string log() const;
    // What AddressSanitizer and UBSan reported in the launcher and the
    // programs it started (sanitizer builds), all reports one after another.
    std::string sanitizer_reports() const;

    TempDir dir_;
    std::filesystem::path launcher_dir_;  // the launcher folder: the binary, "platforms", "temp"
    std::filesystem::path launcher_exe_;
    std::filesystem::path appdata_;   // APPDATA
    std::filesystem::path data_dir_;  // the per-user data folder inside it
    std::filesystem::path tmp_;       // TMPDIR
    std::filesystem::path runtime_;   // XDG_RUNTIME_DIR, where the port file goes
    std::filesystem::path shots_dir_;
    std::filesystem::path exit_code_file_;  // written when the launcher ends
    // Set before open_window(): a library that the launcher process alone
    // loads before its own (LD_PRELOAD), a seam around the whole process.
    std::filesystem::path launcher_preload_;

private:
    PrivateDesktop desktop_;
    std::unique_ptr<ChildProcess> driver_;
    std::unique_ptr<WebDriverSession> session_;
    int shot_count_ = 0;
};

}  // namespace launcher::test
