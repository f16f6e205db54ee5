// Helpers shared by the install suites: a private temporary folder, file
// writing, and signing with the test keys under keys/.
#pragma once

#include <filesystem>
#include <memory>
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

// A ZIP archive with the entries stored uncompressed.
std::string make_zip(const std::vector<ZipEntry>& entries);

// Every regular file under `folder`, as relative path -> content, sorted.
std::vector<std::pair<std::string, std::string>> tree_of(const std::filesystem::path& folder);

}  // namespace launcher::test
