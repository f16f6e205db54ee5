/*
 * Checks the linked PACKAGE_SIGNING_PUBLIC_KEY. Its length must match
 * PACKAGE_SIGNING_PUBLIC_KEY_CHARS, it must decode as strict Base64 into DER that d2i_PUBKEY fully
 * consumes, and the key must be RSA with 2048 bits.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "install/checks.hpp"
#include "install/signing_key.hpp"

namespace launcher {
namespace {

TEST(BuiltInSigningKey, IsAnRsa2048PublicKeyInStrictBase64) {
    ASSERT_EQ(std::strlen(PACKAGE_SIGNING_PUBLIC_KEY), static_cast<size_t>(PACKAGE_SIGNING_PUBLIC_KEY_CHARS));
    auto der = decode_base64_strict(PACKAGE_SIGNING_PUBLIC_KEY);
    ASSERT_TRUE(der.has_value());
    const unsigned char* p = der->data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
    ASSERT_NE(key, nullptr);
    // p having advanced to the end means no trailing bytes follow the DER structure.
    EXPECT_EQ(p, der->data() + der->size());
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    EVP_PKEY_free(key);
}

}  // namespace
}  // namespace launcher
