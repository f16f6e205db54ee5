// The window icon, drawn in code: the one picture of the launcher, shown by
// its window and rendered into the desktop's icon files when it is built.
#pragma once

#include <span>

namespace launcher::config {

inline constexpr int WINDOW_ICON_SIZE = 256;

// WINDOW_ICON_SIZE² pixels as RGBA, rows top to bottom: a white crown above a
// short bar on a blue disc, transparent outside the disc.
std::span<const unsigned char> window_icon_rgba();

}  // namespace launcher::config
