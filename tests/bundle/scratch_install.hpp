// The built launcher installed into a scratch prefix, the way a user installs
// it: `cmake --install <build folder> --prefix <prefix>`. The build is a test
// build, which installs only when the install is marked as a test install.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop.hpp"

namespace launcher::test {

inline std::string read_all(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The prefix holds a space and a dollar sign, which the desktop entry's
// command line must quote and escape so that no shell expands them.
struct ScratchInstall {
    std::filesystem::path prefix;

    explicit ScratchInstall(const std::filesystem::path& dir) : prefix(dir / "my prefix $HOME") {}

    std::filesystem::path launcher_dir() const { return prefix / "lib" / "tarnvale-launcher"; }
    std::filesystem::path executable() const { return launcher_dir() / "tarnvale-launcher"; }
    std::filesystem::path manifest() const { return launcher_dir() / "install-manifest.txt"; }
    std::filesystem::path link() const { return prefix / "bin" / "tarnvale-launcher"; }
    std::filesystem::path desktop_entry() const {
        return prefix / "share" / "applications" / "com.tarnvale.launcher.desktop";
    }
    std::filesystem::path metainfo() const {
        return prefix / "share" / "metainfo" / "com.tarnvale.launcher.metainfo.xml";
    }
    std::filesystem::path icon(int size) const {
        std::string folder = std::to_string(size) + "x" + std::to_string(size);
        return prefix / "share" / "icons" / "hicolor" / folder / "apps" / "com.tarnvale.launcher.png";
    }

    // Runs the install, marked as a test install unless told otherwise; its
    // exit code, with what it printed in `log` (and its errors in `log` with
    // ".err" added).
    int run(const std::filesystem::path& log, bool test_install = true) const {
        ChildProcess::Options options;
        options.env = {{"LAUNCHER_TEST_INSTALL", test_install ? "1" : "<unset>"}};
        options.stdout_file = log;
        options.stderr_file = log.string() + ".err";
        ChildProcess install({CMAKE_COMMAND, "--install", LAUNCHER_BUILD_DIR, "--prefix", prefix.string()}, options);
        return install.wait_exit(std::chrono::seconds(120)).value_or(-1);
    }
};

}  // namespace launcher::test
