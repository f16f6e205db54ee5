// minimize_window: minimises the window.
#include "core/commands/commands.hpp"

namespace launcher {

std::string minimize_window(host::Window* window) {
    if (window) window->minimize();
    return "null";
}

}  // namespace launcher
