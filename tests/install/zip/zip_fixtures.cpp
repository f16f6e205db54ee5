/*
 * Tests build deterministic input with sample_data and write it with write_file, then archive it
 * with build_zip or an external tool through run_in. After extraction, tree snapshots both folders
 * for comparison, reading each file back through read_file.
 */
#include "zip_fixtures.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace ziptest {

Entry file(std::string name, std::string data, uint16_t method) {
    Entry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.method = method;
    return e;
}

void write_file(const fs::path& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    // The one check after writing catches both a failed open and a failed write, since a failed
    // open leaves the stream failed.
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    // For a file that cannot be opened nothing is inserted, so the result is an empty string, not
    // an error.
    s << f.rdbuf();
    return s.str();
}

int run_in(const fs::path& dir, const std::string& command) {
    // The subshell lets the command's own redirections and pipes work, for example ">
    // ../zip-streamed.zip". Its output on both streams is discarded.
    const std::string line = "cd '" + dir.string() + "' && ( " + command + " ) >/dev/null 2>&1";
    const int status = std::system(line.c_str());
    // A command ended by a signal gives -1 instead of an exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string sample_data(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    static const char* words[] = {"platform ", "launcher ", "package ", "version ", "\n", "0123456789", "zip ",
                                  "deflate64 ", "window ", "token "};
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        const uint32_t r = rng();
        // Far repeats start only after 70000 bytes exist. back is between 40000 and 59999, so
        // start never underflows, and len is between 300 and 3299.
        if (r % 50 == 0 && out.size() > 70000) {
            // A long repeat from far back, beyond Deflate's 32 KiB window.
            const size_t back = 40000 + r % 20000, len = 300 + (r >> 8) % 3000;
            const size_t start = out.size() - back;
            // Copying from start while appending stays behind the end, and the size check stops
            // the copy at the requested length.
            for (size_t i = 0; i < len && out.size() < size; ++i) out.push_back(out[start + i]);
        } else if (r % 7 == 0) {
            // One random byte is taken from the next rng output, so later draws shift with it.
            out.push_back(static_cast<char>(rng()));
        } else {
            out += words[r % 10];
        }
    }
    // Trims the last word's overshoot, for example a 3-byte request gets only the first 3 bytes of
    // a whole word.
    out.resize(size);
    return out;
}

std::vector<std::pair<std::string, std::string>> tree(const fs::path& dir) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
        // generic_string uses '/' separators, so names match archive entry names.
        const std::string rel = fs::relative(item.path(), dir).generic_string();
        if (item.is_directory())
            out.emplace_back(rel + "/", "");
        else
            out.emplace_back(rel, read_file(item.path()));
    }
    // Sorting removes the unspecified directory iteration order, so identical trees compare equal.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace ziptest
