// get_http_port: the port of the loopback service of this run.
#include <mutex>

#include "core/commands/commands.hpp"
#include "httphost/httphost.hpp"

namespace launcher {

uint16_t get_http_port(AppState& state) {
    std::lock_guard lock(state.http_host_mutex);
    return state.http_host.port;
}

}  // namespace launcher
