// The one shared state the commands work on. Each lock guards one member.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalog/records.hpp"
#include "httphost/httphost.hpp"
#include "process/child_table.hpp"

namespace launcher {

// The names of the jobs that run now. A job claims its name for its whole
// run, so that a second job of that name is refused instead of working on the
// same files at the same time; the claim is given back however the run ends.
class RunningJobs {
public:
    class Claim {
    public:
        Claim(Claim&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), name_(std::move(other.name_)) {}
        Claim& operator=(Claim&&) = delete;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim() {
            if (owner_) owner_->release(name_);
        }

        // The name stays claimed for as long as the process lives: for a job
        // whose last step is the end of the process.
        void keep() noexcept { owner_ = nullptr; }

    private:
        friend class RunningJobs;
        Claim(RunningJobs* owner, std::string name) : owner_(owner), name_(std::move(name)) {}
        RunningJobs* owner_;
        std::string name_;
    };

    // Nothing while a job of that name runs.
    std::optional<Claim> try_claim(const std::string& name) {
        std::lock_guard lock(mutex_);
        if (!names_.insert(name).second) return std::nullopt;
        return Claim(this, name);
    }

private:
    void release(const std::string& name) noexcept {
        std::lock_guard lock(mutex_);
        names_.erase(name);
    }

    std::mutex mutex_;
    std::set<std::string> names_;  // guarded by mutex_
};

struct AppState {
    std::filesystem::path base_dir;
    std::shared_ptr<ChildProcessTable> children;
    std::shared_ptr<RunningPlatformRegistry> registry;

    std::mutex platform_list_mutex;
    std::vector<PlatformView> platform_list;  // guarded by platform_list_mutex

    std::mutex http_host_mutex;
    HttpHost http_host;  // guarded by http_host_mutex

    // Platform ids whose install runs: two runs of one platform would share
    // its package, staging and back-up paths.
    RunningJobs platform_installs;
    // The launcher's own update, which owns "temp_update" from its start
    // until the launcher has ended.
    RunningJobs launcher_update;
};

}  // namespace launcher
