// The one shared state the commands work on. Each lock guards one member.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "catalog/records.hpp"
#include "httphost/httphost.hpp"
#include "process/child_table.hpp"

namespace launcher {

struct AppState {
    std::filesystem::path base_dir;
    std::shared_ptr<ChildProcessTable> children;
    std::shared_ptr<RunningPlatformRegistry> registry;

    std::mutex platform_list_mutex;
    std::vector<PlatformView> platform_list;  // guarded by platform_list_mutex

    std::mutex http_host_mutex;
    HttpHost http_host;  // guarded by http_host_mutex
};

}  // namespace launcher
