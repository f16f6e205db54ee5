#include "install/checks.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/ascii.hpp"
#include "install/signing_key.hpp"

namespace launcher {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Opens a file for reading only. Folders are refused: they have no content to
// check, and some systems would let fopen succeed on them.
FilePtr open_for_reading(const std::filesystem::path& file) {
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) return nullptr;
    FilePtr f(std::fopen(file.c_str(), "rb"));
    if (f) std::setvbuf(f.get(), nullptr, _IONBF, 0);  // reads go straight to our buffer
    return f;
}

// SHA-256 of everything readable from `f`; a failed read ends the input.
bool hash_stream(std::FILE* f, std::array<unsigned char, 32>& digest) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[FILE_HASH_CHUNK_BYTES]);
    for (;;) {
        size_t n = std::fread(buffer.get(), 1, FILE_HASH_CHUNK_BYTES, f);
        if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.get(), n) != 1) return false;
        if (n < FILE_HASH_CHUNK_BYTES) break;  // end of file or a failed read
    }
    unsigned int len = 0;
    return EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) == 1 && len == digest.size();
}

std::string to_lower_hex(const unsigned char* bytes, size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// True when `der` is exactly what OpenSSL writes for the key it was read as.
// The parser also takes other encodings of a key (the algorithm's NULL
// parameters left out, for one); only the one canonical text is trusted, so
// that the build's check, which compares keys by their canonical form, sees
// the key this program verifies with.
bool is_canonical_encoding(EVP_PKEY* key, const std::vector<unsigned char>& der) {
    unsigned char* written = nullptr;
    int length = i2d_PUBKEY(key, &written);
    bool same = length > 0 && static_cast<size_t>(length) == der.size() &&
                std::memcmp(written, der.data(), der.size()) == 0;
    OPENSSL_free(written);
    return same;
}

// The key is decoded anew on every call; it is small, and this keeps no state.
std::unique_ptr<EVP_PKEY, PkeyFree> load_signing_key() {
    auto der = decode_base64_strict(PACKAGE_SIGNING_PUBLIC_KEY);
    if (!der || der->empty()) return nullptr;
    const unsigned char* p = der->data();
    std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
    if (!key || p != der->data() + der->size()) return nullptr;
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
    if (!is_canonical_encoding(key.get(), *der)) return nullptr;
    return key;
}

bool verify_signature(const std::filesystem::path& file, std::string_view signature_base64) {
    std::string_view trimmed = trim_blanks(signature_base64);
    if (trimmed.empty()) return false;
    auto key = load_signing_key();
    if (!key) return false;
    auto signature = decode_base64_strict(trimmed);
    if (!signature) return false;
    // A shorter signature is not padded out and a longer one not cut: both are
    // forgeries as far as we are concerned.
    if (signature->size() != static_cast<size_t>(EVP_PKEY_get_size(key.get()))) return false;

    auto digest_text = sha256_file_hex(file);
    if (!digest_text) return false;

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) return false;
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestVerifyInit_ex(ctx.get(), &pctx, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1)
        return false;
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                            reinterpret_cast<const unsigned char*>(digest_text->data()),
                            digest_text->size()) == 1;
}

}  // namespace

std::optional<std::string> sha256_file_hex(const std::filesystem::path& file) {
    FilePtr f = open_for_reading(file);
    if (!f) return std::nullopt;
    std::array<unsigned char, 32> digest{};
    if (!hash_stream(f.get(), digest)) return std::nullopt;
    return to_lower_hex(digest.data(), digest.size());
}

bool sha256_file_matches(const std::filesystem::path& file, std::string_view expected) {
    auto actual = sha256_file_hex(file);
    if (!actual || expected.size() != DIGEST_TEXT_CHARS) return false;
    for (size_t i = 0; i < DIGEST_TEXT_CHARS; ++i) {
        if (ascii_lower(expected[i]) != (*actual)[i]) return false;
    }
    return true;
}

std::optional<std::vector<unsigned char>> decode_base64_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    const size_t data_chars = text.size() - padding;

    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < data_chars; ++i) {
        int v = base64_value(text[i]);
        if (v < 0) return std::nullopt;  // also a "=" before the end
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((acc >> bits) & 0xff));
        }
    }
    // Bits left over after the last full byte must be zero, otherwise two
    // different texts would decode to the same bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

bool verify_package_signature(const std::filesystem::path& file, std::string_view signature_base64) {
    bool ok = verify_signature(file, signature_base64);
    ERR_clear_error();  // leave no failure behind in this thread's OpenSSL error queue
    return ok;
}

bool is_zip_file(const std::filesystem::path& file) {
    FilePtr f = open_for_reading(file);
    if (!f) return false;
    unsigned char head[2];
    size_t got = 0;
    while (got < sizeof head) {
        size_t n = std::fread(head + got, 1, sizeof head - got, f.get());
        if (n == 0) {
            if (std::ferror(f.get()) && errno == EINTR) {
                std::clearerr(f.get());
                continue;
            }
            return false;
        }
        got += n;
    }
    return head[0] == 0x50 && head[1] == 0x4B;
}

}  // namespace launcher
