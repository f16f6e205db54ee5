#include "catalog/version.hpp"

#include <cstddef>

namespace launcher {

namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of the white-space character that `text` starts with, 0 if none.
// Only the encodings of the characters above are recognised; any other byte
// sequence, valid or not, is no white space.
std::size_t space_prefix(std::string_view text) {
    if (text.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) return is_unicode_space(b0) ? 1 : 0;
    if (b0 == 0xC2 && text.size() >= 2) {
        const auto b1 = static_cast<unsigned char>(text[1]);
        return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
    }
    if ((b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3) && text.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(text[1]);
        const auto b2 = static_cast<unsigned char>(text[2]);
        if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
        const char32_t c = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | char32_t(b2 & 0x3F);
        return is_unicode_space(c) ? 3 : 0;
    }
    return 0;
}

// Length of the white-space character that `text` ends with, 0 if none.
std::size_t space_suffix(std::string_view text) {
    for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        if (text.size() < len) break;
        if (space_prefix(text.substr(text.size() - len)) == len) return len;
    }
    return 0;
}

std::string_view trim(std::string_view text) {
    while (std::size_t n = space_prefix(text)) text.remove_prefix(n);
    while (std::size_t n = space_suffix(text)) text.remove_suffix(n);
    return text;
}

bool is_separator(char c) { return c == '.' || c == '-' || c == '+'; }

std::optional<std::uint32_t> parse_number(std::string_view piece) {
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<VersionTriple> parse_version(std::string_view text) {
    text = trim(text);
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);

    VersionTriple triple{};
    std::size_t start = 0;
    for (std::size_t i = 0; i < triple.size(); ++i) {
        if (start > text.size()) return std::nullopt;  // fewer than three pieces
        std::size_t end = start;
        while (end < text.size() && !is_separator(text[end])) ++end;
        const auto number = parse_number(text.substr(start, end - start));
        if (!number) return std::nullopt;
        triple[i] = *number;
        start = end + 1;  // past the separator; past the end when there was none
    }
    return triple;
}

bool is_newer_version(std::string_view remote, std::string_view installed) {
    if (remote.empty()) return false;
    if (installed.empty()) return true;
    const auto r = parse_version(remote);
    const auto i = parse_version(installed);
    if (r && i) {
        if (*r != *i) return *r > *i;
        // Equal numbers: a release is newer than an installed pre-release.
        // Pre-release texts are never ordered against each other.
        const bool installed_pre = installed.find('-') != std::string_view::npos;
        const bool remote_pre = remote.find('-') != std::string_view::npos;
        return installed_pre && !remote_pre;
    }
    // char_traits<char> compares as unsigned bytes.
    return remote.compare(installed) > 0;
}

}  // namespace launcher
