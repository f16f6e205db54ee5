// Downloads one address to one path with the launcher's download engine, for
// bench/download.sh. Exit code 0 on success; the failure text on stderr.
#include <cstdio>

#include "install/download.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <url> <destination>\n", argv[0]);
        return 2;
    }
    auto result = launcher::download_with_resume(argv[1], argv[2], nullptr);
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
