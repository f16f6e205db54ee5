// Unpacking of ZIP packages (platform packages and launcher updates).
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace launcher {

// Writes every entry of the archive into `dir`, creating `dir` with all
// missing parents first. Entries whose names would lead outside `dir` are
// skipped. Extraction stops at the first failure in archive order and leaves
// every entry before it as writing them one after the other would; of the
// later entries written at the same time, only files that were whole and
// checked before the failure stay. Every failure after `dir` exists reads
// "解压失败: " and its cause; a failure to create `dir` is the system's text
// alone.
Result<void> unzip_to_dir(const std::filesystem::path& archive, const std::filesystem::path& dir);

// "解压失败: " followed by the system's wording of `errnum`.
std::string map_unzip_error(int errnum);

}  // namespace launcher
