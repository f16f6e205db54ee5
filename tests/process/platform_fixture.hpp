// A launcher state over a private launcher folder, with platforms installed
// from the stand-in client.
#pragma once

#include <memory>

#include "base/log.hpp"
#include "core/app_state.hpp"
#include "core/commands/commands.hpp"
#include "core/log_file.hpp"
#include "env_guard.hpp"
#include "process_fixture.hpp"

namespace launcher::test {

// The launcher state is rooted at a private base folder with an empty platforms folder. Each test
// gets a new child table and registry. The HTTP host shares the state's registry object.
class PlatformTest : public ProcessTest {
protected:
    void SetUp() override {
        ProcessTest::SetUp();
        base_ = root_ / "base";
        fs::create_directories(base_ / "platforms");
        state_.base_dir = base_;
        state_.children = std::make_shared<ChildProcessTable>();
        state_.registry = std::make_shared<RunningPlatformRegistry>();
        state_.http_host.registry = state_.registry;
    }

    // Adds an installed platform row, taking platform_list_mutex as the state's list requires.
    void add_row(const std::string& key, const std::string& exe_name) {
        PlatformView row;
        row.key = key;
        row.exe_name = exe_name;
        row.state = "installed";
        std::lock_guard lock(state_.platform_list_mutex);
        state_.platform_list.push_back(row);
    }

    fs::path install_dir(const std::string& key) const { return base_ / "platforms" / key; }
    // The back-up sits beside the install folder, named ".bak-" followed by the key.
    fs::path backup_dir(const std::string& key) const { return base_ / "platforms" / (".bak-" + key); }

    fs::path install_platform(const std::string& key, const std::string& exe_name,
                              std::map<std::string, std::string> config = {}) {
        return install_client(install_dir(key) / exe_name, std::move(config));
    }

    // The log goes to this test's own data folder.
    void use_private_log() {
        // APPDATA is set through env_ before init_log, so the log file that log_text reads lives
        // under this test's folder.
        data_dir_ = root_ / "appdata";
        env_.set("APPDATA", data_dir_.string());
        init_log();
    }

    std::string log_text() const { return read_text(data_dir_ / "tarnvale-launcher" / "launcher.log"); }

    EnvGuard env_;
    fs::path base_;
    fs::path data_dir_;
    AppState state_;
};

}  // namespace launcher::test
