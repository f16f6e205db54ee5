// The handle through which native code sends events to the page of a window.
#pragma once

#include <functional>
#include <string>

namespace launcher {

using Emitter = std::function<void(const std::string& event, const std::string& payload_json)>;

}  // namespace launcher
