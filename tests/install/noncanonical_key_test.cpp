// A program built with the demo key written in another valid encoding (the
// algorithm's NULL parameters left out): OpenSSL reads it as the same key,
// yet the program must trust only the canonical text, which is what the
// build's key check compares.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "install/checks.hpp"
#include "install/signing_key.hpp"
#include "test_util.hpp"

namespace launcher {

extern const char PACKAGE_SIGNING_PUBLIC_KEY[] = LAUNCHER_NONCANONICAL_KEY;

namespace {

namespace fs = std::filesystem;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The key as OpenSSL reads it from Base64 DER, whatever the encoding.
Pkey read_key(const std::string& base64_text) {
    auto der = decode_base64_strict(base64_text);
    if (!der) return nullptr;
    const unsigned char* p = der->data();
    return Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
}

std::string modulus_hex(EVP_PKEY* key) {
    BIGNUM* n = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return "";
    char* hex = BN_bn2hex(n);
    std::string text = hex;
    OPENSSL_free(hex);
    BN_free(n);
    return text;
}

TEST(NonCanonicalSigningKey, IsRefusedThoughOpenSslReadsItAsTheDemoKey) {
    const fs::path keys = LAUNCHER_TEST_KEYS_DIR;
    Pkey built_in = read_key(PACKAGE_SIGNING_PUBLIC_KEY);
    Pkey demo = read_key(test::read_file(keys / "test_signing_public.b64"));
    ASSERT_TRUE(built_in) << "the re-encoded key must still be a key OpenSSL reads";
    ASSERT_TRUE(demo);
    ASSERT_EQ(modulus_hex(built_in.get()), modulus_hex(demo.get()));
    ASSERT_NE(std::string(PACKAGE_SIGNING_PUBLIC_KEY), test::read_file(keys / "test_signing_public.b64"));

    test::TempDir dir;
    const fs::path package = dir / "alpha.zip";
    const std::string content = "PK\x03\x04 signed with the demo key";
    test::write_file(package, content);
    EXPECT_FALSE(verify_package_signature(package, test::package_signature(content)));
}

}  // namespace
}  // namespace launcher
