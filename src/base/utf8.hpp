// UTF-8 checks shared by everything that turns outside bytes into text:
// vendor answers, loopback requests, page paths, stored records.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace launcher {

// Length of the well-formed UTF-8 sequence at the start of `bytes` (1 to 4),
// or 0 when it does not start with one. Overlong forms, surrogates and code
// points above U+10FFFF are not well formed.
std::size_t utf8_sequence_length(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The bytes as text, every maximal ill-formed part replaced by one U+FFFD:
// a truncated sequence gives one replacement, and the byte that cut it off
// starts the next character.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace launcher
