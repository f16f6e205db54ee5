/*
 * Builds the application context with its compiled-in application id and main window label and
 * title, then copies both into the host's options.
 */
#include "core/app_context.hpp"

namespace launcher {

AppContext build_app_context() {
    AppContext context;
    context.application_id = "com.tarnvale.launcher";
    context.window.label = "main";
    context.window.title = "Corvane";
    return context;
}

host::HostOptions host_options_from_context(const AppContext& context) {
    host::HostOptions options;
    options.application_id = context.application_id;
    options.window = context.window;
    return options;
}

}  // namespace launcher
