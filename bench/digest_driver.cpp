// Runs the package digest check on one file, the way the install worker does
// after a download, and reports the time it took.
//
//   digest_driver <file> <expected sha256>   -> "match <seconds>" or "mismatch <seconds>"
#include <chrono>
#include <cstdio>

#include "install/checks.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <file> <expected sha256>\n", argv[0]);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const bool matches = launcher::sha256_file_matches(argv[1], argv[2]);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%s %.6f\n", matches ? "match" : "mismatch", took.count());
    return matches ? 0 : 1;
}
