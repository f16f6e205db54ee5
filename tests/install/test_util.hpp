// Helpers shared by the install suites: a private temporary folder, file
// writing, and signing with the test keys under keys/.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_text.hpp"
#include "package_signing.hpp"
#include "temp_dir.hpp"

namespace launcher::test {

void write_file(const std::filesystem::path& file, std::string_view bytes);

// RSASSA-PKCS1-v1_5 SHA-256 signature over `message` with the private key in
// keys/<key_file>; raw bytes.
std::vector<unsigned char> sign_bytes(std::string_view message,
                                      std::string_view key_file = "test_signing_private.pem");

// What the vendor publishes for a package: Base64 of the signature over the
// package's digest text, made with the test key.
std::string package_signature(std::string_view package_bytes);

}  // namespace launcher::test

namespace launcher::test {

struct ZipEntry {
    std::string name;  // a trailing "/" makes a folder entry
    std::string data;
};

// Holds a test server's replies until the test lets them go: the server's
// handler waits on it, the test opens it. Every wait is bounded, so a test
// that fails before it opens the gate still ends.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    // Opens the gate when it goes out of scope, so that whatever waits on
    // the held replies is not kept waiting by a test that stopped early.
    struct OpenOnExit {
        Gate& gate;
        ~OpenOnExit() { gate.open(); }
    };
    // False when `limit` passed before the gate opened.
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return opened_.wait_for(lock, limit, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// A ZIP archive with the entries stored uncompressed.
std::string make_zip(const std::vector<ZipEntry>& entries);

// Every regular file under `folder`, as relative path -> content, sorted.
std::vector<std::pair<std::string, std::string>> tree_of(const std::filesystem::path& folder);

}  // namespace launcher::test
