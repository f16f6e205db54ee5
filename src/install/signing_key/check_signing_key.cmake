# Checks the package signing key a build is about to compile in. Included by
# the CMakeLists beside it, and runnable alone (cmake -D... -P) so that the
# refusals can be tested:
#   LAUNCHER_PACKAGE_SIGNING_PUBLIC_KEY  the key (Base64 of an RSA 2048 SubjectPublicKeyInfo)
#   LAUNCHER_AUTOMATION                  ON only in the test and demo builds
#   LAUNCHER_TESTS_DIR                   the repository's tests folder
# Included, it leaves LAUNCHER_SIGNING_KEY_IS_TEST_KEY set to whether the key
# is one of the repository's test keys.
#
# Every key pair whose private half lies in the repository (any *private*.pem
# below the tests folder) is there for everyone to read, so a build that
# trusts one would install anything anybody signs. Only the test and demo
# builds (the ones with automation) may carry such a key. Keys are compared by
# their RSA modulus, never by their text: one key has many encodings, and a
# modulus whose factors are known is broken whatever exponent goes with it.
#
# The key text must also be the one canonical encoding of the key (the
# Base64 of the DER that OpenSSL writes for it); the program refuses any
# other at run time, so a build with one could verify nothing.

set(signing_key_modulus_hex_chars 512)  # RSA 2048

string(LENGTH "${LAUNCHER_PACKAGE_SIGNING_PUBLIC_KEY}" key_length)
if(NOT key_length EQUAL 392 OR NOT LAUNCHER_PACKAGE_SIGNING_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "LAUNCHER_PACKAGE_SIGNING_PUBLIC_KEY must be 392 characters of standard Base64 "
                      "(an RSA 2048 SubjectPublicKeyInfo in DER)")
endif()

find_program(LAUNCHER_OPENSSL_PROGRAM openssl)
if(NOT LAUNCHER_OPENSSL_PROGRAM)
  message(FATAL_ERROR "The openssl program is needed to check LAUNCHER_PACKAGE_SIGNING_PUBLIC_KEY")
endif()

# A folder of its own for each run: the tests run this script side by side.
string(RANDOM LENGTH 16 run_name)
set(work "${CMAKE_CURRENT_BINARY_DIR}/signing_key_check.${run_name}")
file(MAKE_DIRECTORY "${work}")

# Refuses the key with the texts given, leaving no work folder behind.
function(signing_key_refuse)
  # Argument by argument: ARGV as a whole would lose their semicolons.
  set(why "")
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE ${last})
    string(APPEND why "${ARGV${i}}")
  endforeach()
  file(REMOVE_RECURSE "${work}")
  message(FATAL_ERROR "${why}")
endfunction()

# Runs openssl; the text it writes, or a configure error that says `what`.
function(signing_key_openssl out what)
  execute_process(COMMAND "${LAUNCHER_OPENSSL_PROGRAM}" ${ARGN}
    RESULT_VARIABLE code OUTPUT_VARIABLE output ERROR_VARIABLE errors OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT code EQUAL 0)
    signing_key_refuse("${what}\n${errors}")
  endif()
  set(${out} "${output}" PARENT_SCOPE)
endfunction()

file(WRITE "${work}/key.b64" "${LAUNCHER_PACKAGE_SIGNING_PUBLIC_KEY}")
set(not_a_key "LAUNCHER_PACKAGE_SIGNING_PUBLIC_KEY is not an RSA public key (a DER SubjectPublicKeyInfo in Base64)")
signing_key_openssl(ignored "${not_a_key}" base64 -d -A -in "${work}/key.b64" -out "${work}/key.der")
signing_key_openssl(key_modulus "${not_a_key}" rsa -pubin -inform DER -in "${work}/key.der" -noout -modulus)
string(REGEX REPLACE "^Modulus=" "" key_modulus "${key_modulus}")
signing_key_openssl(ignored "${not_a_key}" rsa -pubin -inform DER -in "${work}/key.der" -pubout -outform DER
  -out "${work}/canonical.der")
signing_key_openssl(canonical_text "${not_a_key}" base64 -A -in "${work}/canonical.der")

string(LENGTH "${key_modulus}" modulus_length)
if(NOT modulus_length EQUAL signing_key_modulus_hex_chars OR NOT key_modulus MATCHES "^[89A-F]")
  signing_key_refuse("LAUNCHER_PACKAGE_SIGNING_PUBLIC_KEY is not a 2048-bit RSA key")
endif()
if(NOT LAUNCHER_PACKAGE_SIGNING_PUBLIC_KEY STREQUAL canonical_text)
  signing_key_refuse("LAUNCHER_PACKAGE_SIGNING_PUBLIC_KEY is not in the canonical encoding of its key; "
                     "the program would refuse it. The same key encoded canonically:\n${canonical_text}")
endif()

file(GLOB_RECURSE repository_private_keys "${LAUNCHER_TESTS_DIR}/*private*.pem")
if(NOT repository_private_keys)
  signing_key_refuse("No test key found below ${LAUNCHER_TESTS_DIR} (LAUNCHER_TESTS_DIR)")
endif()
set(LAUNCHER_SIGNING_KEY_IS_TEST_KEY OFF)
foreach(private_key IN LISTS repository_private_keys)
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    # A new or changed test key is checked at the next build.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${private_key}")
  endif()
  # A key of another kind cannot be an RSA key; no passphrase is ever asked.
  execute_process(COMMAND "${LAUNCHER_OPENSSL_PROGRAM}" rsa -in "${private_key}" -passin pass: -noout -modulus
    RESULT_VARIABLE code OUTPUT_VARIABLE test_modulus ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(code EQUAL 0 AND test_modulus STREQUAL "Modulus=${key_modulus}")
    set(LAUNCHER_SIGNING_KEY_IS_TEST_KEY ON)
    if(NOT LAUNCHER_AUTOMATION)
      signing_key_refuse("LAUNCHER_PACKAGE_SIGNING_PUBLIC_KEY is the public half of ${private_key}, "
                         "a test key for the test and demo builds only (LAUNCHER_AUTOMATION=ON); "
                         "a build without automation must be given the vendor's own key")
    endif()
  endif()
endforeach()
file(REMOVE_RECURSE "${work}")
