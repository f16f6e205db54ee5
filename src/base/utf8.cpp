#include "base/utf8.hpp"

namespace launcher {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

struct Lead {
    std::size_t length;      // 0: never starts a sequence
    unsigned char low, high;  // range of the second byte
};

Lead lead_of(unsigned char b) {
    if (b < 0x80) return {1, 0, 0};
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
    if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
    return {0, 0, 0};
}

// How many bytes at the start of `bytes` belong to a (possibly truncated)
// prefix of a well-formed sequence; at least 1.
std::size_t valid_prefix(std::string_view bytes, const Lead& lead) {
    std::size_t i = 1;
    for (; i < lead.length && i < bytes.size(); ++i) {
        auto b = static_cast<unsigned char>(bytes[i]);
        unsigned char low = i == 1 ? lead.low : 0x80;
        unsigned char high = i == 1 ? lead.high : 0xBF;
        if (b < low || b > high) break;
    }
    return i;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes) {
    if (bytes.empty()) return 0;
    Lead lead = lead_of(static_cast<unsigned char>(bytes[0]));
    if (lead.length == 0) return 0;
    return valid_prefix(bytes, lead) == lead.length ? lead.length : 0;
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t n = utf8_sequence_length(bytes);
        if (n == 0) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        Lead lead = lead_of(static_cast<unsigned char>(bytes[0]));
        std::size_t n = lead.length == 0 ? 1 : valid_prefix(bytes, lead);
        if (lead.length != 0 && n == lead.length) {
            out.append(bytes.substr(0, n));
        } else {
            out += REPLACEMENT;
        }
        bytes.remove_prefix(n);
    }
    return out;
}

}  // namespace launcher
