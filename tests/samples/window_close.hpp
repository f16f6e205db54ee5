// Closing a program's window from outside, as a window manager does when
// the user clicks its close button. Kept apart from the tests: Xlib's macros
// (None, Status, Bool, ...) clash with other headers.
#pragma once

#include <sys/types.h>

#include <string>

namespace launcher::test {

// Asks the viewable top-level window of process `pid` on `display` to close
// (WM_DELETE_WINDOW), once it shows up within a few seconds. False when it
// did not show up or the display cannot be opened.
bool close_window_of(const std::string& display, pid_t pid);

}  // namespace launcher::test
