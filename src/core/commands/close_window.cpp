// close_window: closes the window, which ends the launcher.
#include "core/commands/commands.hpp"

namespace launcher {

std::string close_window(host::Window* window) {
    if (window) window->close();
    return "null";
}

}  // namespace launcher
