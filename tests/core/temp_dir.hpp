// A fresh folder per test, removed afterwards.
#pragma once

#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace launcher::testing {

// Creates a fresh folder under the system temp folder on construction and deletes it with
// everything inside on destruction.
class TempDir {
public:
    // The process id plus a random number keeps names apart across parallel test processes and
    // across several instances in one test.
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("launcher-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    // Owner permissions are added first so that a test which removed them does not block
    // remove_all. The error_code overloads keep the destructor from throwing, and failures are
    // ignored.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace launcher::testing
