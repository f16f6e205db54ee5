// Test-side helpers of the ZIP suites: files, sample data, folder trees and
// running the real zip/7zz tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "zip_writer.hpp"

namespace ziptest {

namespace fs = std::filesystem;

// A file entry for build_zip.
Entry file(std::string name, std::string data, uint16_t method = DEFLATE);
void write_file(const fs::path& path, const std::string& data);
std::string read_file(const fs::path& path);
// Runs a shell command line in `dir`; its exit status.
int run_in(const fs::path& dir, const std::string& command);
// Data that compresses a little, with long repeats, deterministic.
std::string sample_data(size_t size, uint32_t seed);
// Relative path -> content ("/" suffix for folders) of everything below `dir`.
std::vector<std::pair<std::string, std::string>> tree(const fs::path& dir);

using TempDir = launcher::test::TempDir;

}  // namespace ziptest
