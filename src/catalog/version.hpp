// Version texts of platform packages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace launcher {

// major, minor, patch
using VersionTriple = std::array<std::uint32_t, 3>;

// Trims Unicode white space, drops any leading "v"/"V", splits at ".", "-"
// and "+", and reads the first three pieces as decimal numbers that fit in 32
// bits. Pieces after the third are ignored. Nothing when fewer than three
// pieces or one of the first three is not a number.
std::optional<VersionTriple> parse_version(std::string_view text);

// Whether `remote` is newer than `installed` (either may be empty): numbers
// first; with equal numbers a release beats an installed text that holds a
// "-"; texts that do not parse compare as bytes.
bool is_newer_version(std::string_view remote, std::string_view installed);

}  // namespace launcher
