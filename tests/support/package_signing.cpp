/*
 * Turns package bytes into the vendor's published signature in three steps, all joined in
 * package_signature_with: sha256_hex makes the 64-character lower-case hex text of the digest,
 * sign_bytes_with signs that text with SHA-256 and the private key read from a PEM file, and
 * base64 encodes the raw signature. The signed message is the hex text, not the 32 raw digest
 * bytes, so the signing step hashes that text once more.
 */
#include "package_signing.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace launcher::test {

std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // For SHA-256, len comes back as 32. Each byte becomes two digits, high nibble first, so 0xA7
    // gives "a7" and the result is 64 characters long.
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(digits[md[i] >> 4]);
        out.push_back(digits[md[i] & 15]);
    }
    return out;
}

std::vector<unsigned char> sign_bytes_with(std::string_view message, const std::filesystem::path& private_key_pem) {
    const std::string path = private_key_pem.string();
    // The file is closed by its unique_ptr on every exit, including the throws below.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) throw std::runtime_error("cannot open " + path);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr),
                                                       &EVP_PKEY_free);
    if (!key) throw std::runtime_error("cannot read " + path);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t len = 0;
    // The first EVP_DigestSign call has no output buffer and only reports the largest signature
    // size in len. The second call writes the signature and may lower len, which is why sig is
    // resized afterwards.
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        throw std::runtime_error("signing failed");
    std::vector<unsigned char> sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        throw std::runtime_error("signing failed");
    sig.resize(len);
    return sig;
}

std::string base64(const std::vector<unsigned char>& bytes) {
    // Four characters for every three input bytes, rounded up, plus one for the NUL that
    // EVP_EncodeBlock writes. For 256 bytes that is 4*86+1 = 345; n is 344, so the resize drops
    // the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string package_signature_with(std::string_view package_bytes, const std::filesystem::path& private_key_pem) {
    return base64(sign_bytes_with(sha256_hex(package_bytes), private_key_pem));
}

}  // namespace launcher::test
