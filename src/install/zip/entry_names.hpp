// Entry names: decoding the stored bytes, and deciding which names may be
// written below the target folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::zip {

// Stored name bytes as UTF-8: bytes taken as UTF-8 when the archive says so
// (invalid sequences become U+FFFD), otherwise as code page 437.
std::string decode_entry_name(std::string_view raw, bool utf8);

// The name read as a Windows path (slash and backslash both separate), with
// "." dropped and ".." applied. Nothing when the name holds a NUL, carries a
// drive or network prefix, starts at the root, or climbs above the top.
std::optional<std::vector<std::string>> safe_components(std::string_view name);

// A folder entry's name ends with a slash or a backslash.
bool is_folder_name(std::string_view name);

}  // namespace launcher::zip
