// The platforms the launcher knows without asking the vendor: client
// executable name, display name and card colour per platform id.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace launcher {

struct BuiltinPlatform {
    std::string_view id;
    std::string_view exe_name;
    std::string_view display_name;
    std::string_view color;
};

// Every built-in platform in the table's own order; the page build writes
// its "platforms.json" from the same rows.
std::span<const BuiltinPlatform> builtin_platforms();

// Each lookup compares the id byte for byte and answers a copy of the value,
// or nothing for an unknown id. Safe from any thread; each table is built once
// on its first use.
std::optional<std::string> builtin_exe_name(std::string_view id);
std::optional<std::string> builtin_display_name(std::string_view id);
std::optional<std::string> builtin_color(std::string_view id);

}  // namespace launcher
