// The public half of the key with which the vendor signs platform packages and
// launcher updates: Base64 (standard alphabet, padded) of the DER
// SubjectPublicKeyInfo of a 2048-bit RSA key, exactly as OpenSSL encodes it
// (any other encoding of the key is refused: checks.cpp).
//
// It is defined in its own library, launcher_signing_key, generated from the
// build option LAUNCHER_PACKAGE_SIGNING_PUBLIC_KEY. The program only ever
// links that library; a test executable may define the symbol itself (its own
// objects come before every library on the link line) to verify with a key
// whose private half it holds.
#pragma once

namespace launcher {

inline constexpr int PACKAGE_SIGNING_PUBLIC_KEY_CHARS = 392;

extern const char PACKAGE_SIGNING_PUBLIC_KEY[];

}  // namespace launcher
