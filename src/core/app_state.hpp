// The one shared state the commands work on. Each lock guards one member.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/running_jobs.hpp"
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

    // Platform ids whose install runs: two runs of one platform would share
    // its package, staging and back-up paths. The roll-back watches and the
    // stop touch those folders only in steps between installs; a watch holds
    // it beyond the state's own lifetime.
    std::shared_ptr<RunningJobs> platform_installs = std::make_shared<RunningJobs>();
    // The launcher's own update, which owns "temp_update" from its start
    // until the launcher has ended.
    RunningJobs launcher_update;
};

}  // namespace launcher
