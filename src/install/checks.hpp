// Tests on a downloaded package: digest, vendor signature, archive or not.
// Each answers true or false and never an error; the callers word the refusal.
// (Whether a file is in use is an OS question: os::is_file_in_use.)
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// One read while a file is hashed. Large reads keep the SHA-256 engine busy
// instead of the system-call path; memory stays this one buffer per call.
inline constexpr std::size_t FILE_HASH_CHUNK_BYTES = 1024 * 1024;

// Length of a SHA-256 digest written in hexadecimal.
inline constexpr std::size_t DIGEST_TEXT_CHARS = 64;

// The file's SHA-256 as 64 lower-case hexadecimal characters, read in
// FILE_HASH_CHUNK_BYTES pieces; a failed read ends the input there. Nothing
// when the file cannot be opened or is a folder.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& file);

// True when `expected` is exactly 64 characters and equals the file's digest
// text, ASCII letters compared without case. No trimming: a blank or line
// break around the text makes it false.
bool sha256_file_matches(const std::filesystem::path& file, std::string_view expected);

// Strict RFC 4648 Base64, standard alphabet: length a multiple of 4, "="
// padding required and only at the end, nothing outside the alphabet, zero
// bits after the last full byte. Nothing for any violation.
std::optional<std::vector<unsigned char>> decode_base64_strict(std::string_view text);

// True only when `signature_base64` (blanks and line breaks around it are
// ignored) is an RSASSA-PKCS1-v1_5 SHA-256 signature, exactly as long as the
// modulus, over the file's 64-character lower-case digest text, verified with
// PACKAGE_SIGNING_PUBLIC_KEY. An empty or blank signature is false, and so is
// every signature when the key text is not the canonical DER of its RSA key.
bool verify_package_signature(const std::filesystem::path& file, std::string_view signature_base64);

// True when the file's first two bytes are "PK".
bool is_zip_file(const std::filesystem::path& file);

}  // namespace launcher
