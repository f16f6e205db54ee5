// Extracts one archive with unzip_to_dir; used by bench/extract.sh.
#include <cstdio>

#include "install/zip/zip.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE FOLDER\n", argv[0]);
        return 2;
    }
    const auto result = launcher::unzip_to_dir(argv[1], argv[2]);
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
