# Checks the package signing key a build is about to compile in. Included by
# the CMakeLists beside it, and runnable alone (cmake -D... -P) so that the
# refusals can be tested:
#   LAUNCHER_PACKAGE_SIGNING_PUBLIC_KEY  the key (Base64 of an RSA 2048 SubjectPublicKeyInfo)
#   LAUNCHER_AUTOMATION                  ON only in the test and demo builds
#   LAUNCHER_DEMO_SIGNING_KEY_FILE       the demo key pair's public half
#
# The demo key pair's private half is in the repository for everyone to
# read, so a build that trusts it would install anything anybody signs.
# Only the test and demo builds (the ones with automation) may carry it.

string(LENGTH "${LAUNCHER_PACKAGE_SIGNING_PUBLIC_KEY}" key_length)
if(NOT key_length EQUAL 392 OR NOT LAUNCHER_PACKAGE_SIGNING_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "LAUNCHER_PACKAGE_SIGNING_PUBLIC_KEY must be 392 characters of standard Base64 "
                      "(an RSA 2048 SubjectPublicKeyInfo in DER)")
endif()

file(READ "${LAUNCHER_DEMO_SIGNING_KEY_FILE}" demo_key)
string(STRIP "${demo_key}" demo_key)
if(LAUNCHER_PACKAGE_SIGNING_PUBLIC_KEY STREQUAL demo_key AND NOT LAUNCHER_AUTOMATION)
  message(FATAL_ERROR "The demo signing key is for the test and demo builds only (LAUNCHER_AUTOMATION=ON); "
                      "a build without automation must be given the vendor's own key")
endif()
