/*
 * Helpers shared by the install tests: writing files with their parent folders, signing with keys
 * under LAUNCHER_TEST_KEYS_DIR, building zip archives, and reading a folder back as sorted pairs
 * of relative path and content.
 */
#include "test_util.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "package_signing.hpp"
#include "zip_writer.hpp"

namespace launcher::test {

void write_file(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream state is checked only after the write, so a failed open also throws.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::vector<unsigned char> sign_bytes(std::string_view message, std::string_view key_file) {
    return sign_bytes_with(message, std::filesystem::path(LAUNCHER_TEST_KEYS_DIR) / key_file);
}

std::string package_signature(std::string_view package_bytes) {
    // Package signatures cover the hex SHA-256 text of the bytes, not the bytes themselves, and
    // are then Base64-encoded.
    return base64(sign_bytes(sha256_hex(package_bytes)));
}

std::string make_zip(const std::vector<ZipEntry>& entries) {
    std::vector<ziptest::Entry> stored;
    for (const ZipEntry& e : entries) {
        ziptest::Entry entry;
        entry.name = e.name;
        entry.data = e.data;
        stored.push_back(std::move(entry));
    }
    return ziptest::build_zip(stored);
}

std::vector<std::pair<std::string, std::string>> tree_of(const std::filesystem::path& folder) {
    std::vector<std::pair<std::string, std::string>> files;
    std::error_code ec;
    // Errors end the walk quietly: a missing folder yields an empty tree, and an error midway
    // keeps the files listed so far.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file())
            files.emplace_back(std::filesystem::relative(it->path(), folder).generic_string(), read_file(it->path()));
    }
    // Sorting makes the result independent of directory order, so it compares equal to a literal
    // Tree.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace launcher::test
