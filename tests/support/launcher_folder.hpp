// Shared helpers of the catalog and command tests: a launcher folder in a fresh temporary
// folder, with the per-user data folder pointed inside it, and a real running
// process whose executable image lives in that folder.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "env_guard.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace launcher::test {

namespace fs = std::filesystem;

// A launcher folder "launcher" and a per-user data folder, both inside one
// temporary folder that is removed afterwards. "APPDATA" points at the data
// folder for the test's duration.
class LauncherFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.path();
        base_ = root_ / "launcher";
        fs::create_directories(base_);
        env_.set("APPDATA", (root_ / "appdata").string());
        user_dir_ = root_ / "appdata" / "tarnvale-launcher";
        fs::create_directories(user_dir_);
    }

    // A file of `size` bytes at `rel` below the launcher folder, parents made.
    fs::path make_file(const fs::path& rel, std::uintmax_t size = 1) {
        const fs::path file = base_ / rel;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << std::string(size, 'x');
        return file;
    }

    fs::path make_dir(const fs::path& rel) {
        fs::create_directories(base_ / rel);
        return base_ / rel;
    }

    void write_user_file(const std::string& name, const std::string& content) {
        std::ofstream(user_dir_ / name, std::ios::binary) << content;
    }

    TempDir dir_;
    EnvGuard env_;
    fs::path root_;
    fs::path base_;
    fs::path user_dir_;
};

// A copy of /bin/sleep running from `exe` until the object goes away, so that
// `exe` is the image of a live process.
class RunningCopy {
public:
    explicit RunningCopy(const fs::path& exe) {
        fs::create_directories(exe.parent_path());
        fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
        fs::permissions(exe, fs::perms::owner_exec, fs::perm_options::add);
        std::string path = exe.string();
        std::string arg = "600";
        char* argv[] = {path.data(), arg.data(), nullptr};
        // posix_spawn returns after the exec, so the image is busy from here on.
        if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    }
    ~RunningCopy() { stop(); }
    RunningCopy(const RunningCopy&) = delete;
    RunningCopy& operator=(const RunningCopy&) = delete;

    pid_t pid() const { return pid_; }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
};

}  // namespace launcher::test
