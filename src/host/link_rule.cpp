#include "host/link_rule.hpp"

#include <glib.h>

namespace launcher::host {

namespace {

struct CodePoint {
    gunichar value;
    std::size_t length;  // 0 when the bytes are not UTF-8
};

CodePoint next_code_point(std::string_view s) {
    if (s.empty()) return {0, 0};
    gunichar c = g_utf8_get_char_validated(s.data(), static_cast<gssize>(s.size()));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return {0, 0};
    return {c, static_cast<std::size_t>(g_utf8_skip[static_cast<unsigned char>(s[0])])};
}

bool is_word(gunichar c) {
    return c == '_' || g_unichar_isalnum(c) || g_unichar_ismark(c);
}

}  // namespace

bool link_allowed(std::string_view address) {
    static constexpr std::string_view prefixes[] = {"mailto:", "tel:", "http://", "https://"};
    for (std::string_view prefix : prefixes) {
        if (!address.starts_with(prefix)) continue;
        std::string_view rest = address.substr(prefix.size());
        // A run of one or more word characters, then any one character other
        // than a line break: the run may end anywhere before that character.
        bool any_word = false;
        while (!rest.empty()) {
            CodePoint cp = next_code_point(rest);
            if (any_word && cp.length != 0 && cp.value != '\n') return true;
            if (any_word && cp.length == 0 && rest[0] != '\n') return true;
            if (cp.length == 0 || !is_word(cp.value)) break;
            any_word = true;
            rest.remove_prefix(cp.length);
        }
    }
    return false;
}

}  // namespace launcher::host
