// Signing packages as the vendor does: the SHA-256 digest of a package as 64
// lower-case hexadecimal characters, signed with RSASSA-PKCS1-v1_5 SHA-256,
// sent as Base64. Used by the test suites and by the sample vendor.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::test {

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// The signature over `message` with the private key in the PEM file; raw
// bytes. Throws std::runtime_error when the key cannot be read.
std::vector<unsigned char> sign_bytes_with(std::string_view message, const std::filesystem::path& private_key_pem);

// Standard Base64 with padding.
std::string base64(const std::vector<unsigned char>& bytes);

// What the vendor publishes for a package: Base64 of the signature over the
// package's digest text.
std::string package_signature_with(std::string_view package_bytes, const std::filesystem::path& private_key_pem);

}  // namespace launcher::test
