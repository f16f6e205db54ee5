// A fresh folder per test under the temporary folder, removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace launcher::test {

class TestDir {
public:
    TestDir() {
        // mkdtemp overwrites the six X's inside the string's own buffer, so path_ is taken from
        // that buffer only after the folder exists.
        std::string pattern = (std::filesystem::temp_directory_path() / "launcher-net-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TestDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace launcher::test
