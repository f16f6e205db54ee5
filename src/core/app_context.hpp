// Glue between start-up and the compiled-in application configuration: the
// context is built once, on the context thread, and turned into the host's
// options.
#pragma once

#include "host/host.hpp"

namespace launcher {

struct AppContext {
    std::string application_id;
    host::WindowSettings window;
};

AppContext build_app_context();

host::HostOptions host_options_from_context(const AppContext& context);

}  // namespace launcher
