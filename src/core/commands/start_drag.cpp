// start_drag: moves the window with the pointer.
#include "core/commands/commands.hpp"

namespace launcher {

std::string start_drag(host::Window* window) {
    if (window) window->start_drag();
    return "null";
}

}  // namespace launcher
