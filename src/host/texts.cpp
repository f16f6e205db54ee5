/*
 * Builds the host's rejection texts, each a fixed label followed by the given text copied
 * unchanged.
 */
#include "host/host.hpp"

namespace launcher::host {

// Used when the command handler answers false for a name.
std::string command_not_found_text(std::string_view name) {
    return "未找到命令: " + std::string(name);
}

std::string operation_refused_text(std::string_view operation) {
    return "不允许的操作: " + std::string(operation);
}

std::string link_refused_text(std::string_view address) {
    return "不允许打开的地址: " + std::string(address);
}

}  // namespace launcher::host
