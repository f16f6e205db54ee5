/*
 * Tests the package checks: SHA-256 digest comparison against a file, strict base64 decoding, the
 * signature check over a package's digest text, the two-byte zip test and the in-use test of a
 * running program. Each table-driven test writes a file into a TempDir and runs the check once per
 * case under SCOPED_TRACE, so a failure names its case. Digests and signatures come from the test
 * helpers, so every expected value is computed from the same bytes the file holds.
 */
#include "install/checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "launcher_folder.hpp"
#include "os/os.hpp"
#include "test_util.hpp"


namespace launcher {
namespace {

using test::base64;
using test::package_signature;
using test::sha256_hex;
using test::sign_bytes;
using test::TempDir;
using test::write_file;

// Returns a copy with every character upper-cased; the cast to unsigned char keeps std::toupper
// defined for bytes above 0x7f.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

TEST(DigestCheck, ComparesTheWholeTextWithoutCaseAndWithoutTrimming) {
    TempDir dir;
    const std::string content = "platform package bytes";
    write_file(dir / "p.zip", content);
    const std::string digest = sha256_hex(content);
    std::string mixed = digest;
    // Upper-cases every second character, so for a lower-case digest the text mixes cases, e.g.
    // "ab12" becomes "Ab12".
    for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(mixed[i]));

    struct Case {
        const char* name;
        std::string expected;
        bool matches;
    };
    // Only the exact 64-character text matches. Case is ignored, but a blank, a line break, a
    // missing or extra character, another file's digest or an empty text each fail.
    const Case cases[] = {
        {"lower case", digest, true},
        {"upper case", upper(digest), true},
        {"mixed case", mixed, true},
        {"trailing blank", digest + " ", false},
        {"trailing line break", digest + "\n", false},
        {"leading blank", " " + digest, false},
        {"63 characters", digest.substr(0, 63), false},
        {"65 characters", digest + "0", false},
        {"65 characters, prefix ok", digest + digest.substr(0, 1), false},
        {"another file's digest", sha256_hex("other bytes"), false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sha256_file_matches(dir / "p.zip", c.expected), c.matches);
    }
}

TEST(DigestCheck, HashesFilesAcrossReadBoundaries) {
    TempDir dir;
    struct Case {
        const char* name;
        size_t size;
    };
    // Sizes around FILE_HASH_CHUNK_BYTES exercise the chunked read: an empty file, one full chunk,
    // a chunk plus one byte, and three chunks plus a partial one must all hash like the whole
    // string hashed at once.
    const Case cases[] = {
        {"empty", 0},
        {"one byte", 1},
        {"exactly one read", FILE_HASH_CHUNK_BYTES},
        {"one read and a byte", FILE_HASH_CHUNK_BYTES + 1},
        {"several reads", 3 * FILE_HASH_CHUNK_BYTES + 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content(c.size, '\0');
        // Fills the file with a deterministic, varying byte pattern so the expected digest can be
        // recomputed from the same string.
        for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
        write_file(dir / "f", content);
        // value_or("") turns a failed hash into an empty text that cannot equal a 64-character
        // digest, so a failure shows as a mismatch rather than a crash.
        EXPECT_EQ(sha256_file_hex(dir / "f").value_or(""), sha256_hex(content));
        EXPECT_TRUE(sha256_file_matches(dir / "f", sha256_hex(content)));
    }
}

TEST(Base64Strict, AcceptsOnlyCanonicalStandardBase64) {
    struct Case {
        const char* text;
        bool ok;
        std::string bytes;
    };
    // Canonical means the standard alphabet with + and /, a length that is a multiple of four, =
    // only as final padding, and zero bits in the unused low part of the last character. For
    // example, "TQ==" decodes to "M", but "TR==" sets one of those bits and is refused. An empty
    // text decodes to zero bytes.
    const Case cases[] = {
        {"", true, ""},
        {"TWFu", true, "Man"},
        {"TWE=", true, "Ma"},
        {"TQ==", true, "M"},
        {"+/+/", true, "\xfb\xff\xbf"},
        {"TWE", false, ""},       // padding missing
        {"TQ", false, ""},        // padding missing
        {"TR==", false, ""},      // non-zero bits after the last byte
        {"TWF=", false, ""},      // non-zero bits after the last byte
        {"-_-_", false, ""},      // URL-safe alphabet
        {"TW\nF", false, ""},     // line break inside
        {"TW Fu", false, ""},     // blank inside
        {"T===", false, ""},
        {"====", false, ""},
        {"TQ==TWFu", false, ""},  // padding before the end
        {"TWFu=", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = decode_base64_strict(c.text);
        // ASSERT ends the case before decoded is dereferenced when it is unexpectedly empty.
        ASSERT_EQ(decoded.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.bytes);
        }
    }
}

class SignatureCheck : public ::testing::Test {
protected:
    // Each test starts from a package whose hex digest text, not its raw bytes, has been signed;
    // good holds that signature in base64.
    void SetUp() override {
        write_file(package, content);
        signature = sign_bytes(sha256_hex(content));
        good = base64(signature);
    }
    TempDir dir;
    std::filesystem::path package = dir / "alpha.zip";
    std::string content = "PK\x03\x04 pretend archive";
    std::vector<unsigned char> signature;
    std::string good;
};

TEST_F(SignatureCheck, AcceptsOnlyAStrictSignatureOverTheDigestText) {
    // The key gives 256-byte signatures. That is 85 full groups of three bytes plus one byte, so
    // 86 groups make 344 characters, ending in "==" at positions 342 and 343.
    ASSERT_EQ(signature.size(), 256u);
    ASSERT_EQ(good.size(), 344u);
    ASSERT_EQ(good.substr(342), "==");

    std::string url_safe = good;
    std::replace(url_safe.begin(), url_safe.end(), '+', '-');
    std::replace(url_safe.begin(), url_safe.end(), '/', '_');
    // Guards the URL-safe case: if the signature had neither + nor /, the replaced text would
    // equal good and prove nothing.
    ASSERT_NE(url_safe, good) << "signature happens to use neither '+' nor '/'";

    // 256 bytes end in one byte of a last group: two characters carry 8 bits
    // and 4 spare bits. Setting a spare bit changes the text, not the bytes.
    std::string spare_bits = good;
    {
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // Character 341 is the second of the last group; its six bits hold the low two bits of the
        // last byte and four spare bits. Or-ing its alphabet index with 1 sets the lowest spare
        // bit, e.g. index 16 ('Q') becomes 17 ('R').
        size_t v = std::string_view(alphabet).find(spare_bits[341]);
        spare_bits[341] = alphabet[v | 1];
    }

    std::vector<unsigned char> longer = signature;
    longer.push_back(0);
    std::vector<unsigned char> shorter(signature.begin(), signature.end() - 1);

    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // Blanks and line breaks are accepted only around the text. A change of form inside it, a
    // length other than 256 bytes, or a signature over anything but this file's lower-case digest
    // text with this key is refused, as are an empty or all-blank text.
    const Case cases[] = {
        {"valid", good, true},
        {"blanks and line breaks around", " \r\n\t" + good + "\r\n  ", true},
        {"line break inside", good.substr(0, 76) + "\n" + good.substr(76), false},
        {"blank inside", good.substr(0, 100) + " " + good.substr(100), false},
        {"URL-safe alphabet", url_safe, false},
        {"padding missing", good.substr(0, 342), false},
        {"non-zero trailing bits", spare_bits, false},
        {"257 bytes", base64(longer), false},
        {"255 bytes", base64(shorter), false},
        {"signed over the raw file", base64(sign_bytes(content)), false},
        {"signed over the upper-case digest text", base64(sign_bytes(upper(sha256_hex(content)))), false},
        {"signed over another file", package_signature("other content"), false},
        {"signed with another key", base64(sign_bytes(sha256_hex(content), "other_private.pem")), false},
        {"empty", "", false},
        {"blank", " \n\t ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verify_package_signature(package, c.text), c.valid);
    }
}

// A signature whose first byte is zero is numerically the same value at 255
// bytes or with a zero byte put in front at 257; a verifier that pads or
// strips would take either. Neither is a signature of the key's length.
TEST_F(SignatureCheck, RefusesWrongLengthsEvenWhenTheNumberIsRight) {
    std::string bytes;
    std::vector<unsigned char> sig;
    // Tries up to 20000 texts until one's signature starts with a zero byte, which happens about
    // one time in 256; the package then holds that text so the signature is valid.
    for (int i = 0; i < 20000; ++i) {
        bytes = "package " + std::to_string(i);
        sig = sign_bytes(sha256_hex(bytes));
        if (sig[0] == 0) break;
    }
    ASSERT_EQ(sig[0], 0) << "no signature with a leading zero byte found";
    write_file(package, bytes);
    // Confirms the found signature is accepted at its full 256 bytes before the two altered
    // lengths are tried.
    ASSERT_TRUE(verify_package_signature(package, base64(sig)));

    std::vector<unsigned char> stripped(sig.begin() + 1, sig.end());
    std::vector<unsigned char> widened = sig;
    widened.insert(widened.begin(), 0);
    EXPECT_FALSE(verify_package_signature(package, base64(stripped)));
    EXPECT_FALSE(verify_package_signature(package, base64(widened)));
}

TEST_F(SignatureCheck, FailsWhenTheFileChanges) {
    // Appending one byte changes the digest, so the signature made in SetUp no longer matches.
    write_file(package, content + "x");
    EXPECT_FALSE(verify_package_signature(package, good));
}

TEST(ZipCheck, LooksAtTheFirstTwoBytesOnly) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        bool zip;
    };
    // Only the first two bytes decide, and they must be exactly upper-case P then K; nothing after
    // them matters, so "PK" alone counts as a zip.
    const Case cases[] = {
        {"empty", "", false},
        {"one byte", "P", false},
        {"PK only", "PK", true},
        {"local header", std::string("PK\x03\x04", 4) + "rest", true},
        {"PK then anything", "PK-not-really", true},
        {"lower case", "pk", false},
        {"reversed", "KP", false},
        {"executable", "\x7f" "ELF", false},
        {"MZ executable", "MZ\x90", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "f", c.content);
        EXPECT_EQ(is_zip_file(dir / "f"), c.zip);
    }
    // A folder is not a zip file even though its path exists.
    EXPECT_FALSE(is_zip_file(dir.path()));
}

TEST(Checks, MissingFileIsFalseEverywhere) {
    TempDir dir;
    const auto missing = dir / "missing.zip";
    // Each expected value is well-formed, so only the missing file can make these checks answer
    // false.
    EXPECT_FALSE(sha256_file_matches(missing, sha256_hex("")));
    EXPECT_FALSE(verify_package_signature(missing, package_signature("")));
    EXPECT_FALSE(is_zip_file(missing));
    EXPECT_FALSE(os::is_file_in_use(missing));
}

TEST(Checks, FolderIsNoPackage) {
    TempDir dir;
    // A folder path is refused by the digest and signature checks rather than hashed as if it were
    // a file.
    EXPECT_FALSE(sha256_file_matches(dir.path(), sha256_hex("")));
    EXPECT_FALSE(verify_package_signature(dir.path(), package_signature("")));
}

TEST(InUseCheck, RunningExecutableIsInUseUntilItEnds) {
    TempDir dir;
    const auto exe = dir / "client.exe";
    // A copy of a real program is needed so the system can run it; before it starts, the copy is
    // not in use.
    std::filesystem::copy_file("/bin/sleep", exe);
    EXPECT_FALSE(os::is_file_in_use(exe));

    test::RunningCopy client(exe);
    ASSERT_GT(client.pid(), 0);
    EXPECT_TRUE(os::is_file_in_use(exe));

    client.stop();
    // Once the process has been stopped the file is free again, and the folder holding it is not
    // reported as in use.
    EXPECT_FALSE(os::is_file_in_use(exe));
    EXPECT_FALSE(os::is_file_in_use(dir.path()));
}

}  // namespace
}  // namespace launcher
