// Which addresses the page may have opened in the user's default browser.
#pragma once

#include <string_view>

namespace launcher::host {

// True for "http://", "https://", "mailto:" or "tel:" followed by a word
// character (letter, digit, underscore) and at least one more character.
bool link_allowed(std::string_view address);

}  // namespace launcher::host
