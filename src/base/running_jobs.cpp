/*
 * Tracks per name whether a job or a step holds it and how many jobs have started, all under one
 * mutex. Claims release through release when the Claim is destroyed, and only a step's release
 * wakes waiters.
 */
#include "base/running_jobs.hpp"

namespace launcher {

std::optional<RunningJobs::Claim> RunningJobs::try_claim(const std::string& name) {
    std::unique_lock lock(mutex_);
    Name& state = names_[name];
    // Waiting releases the mutex; only a held step blocks here, while a running job refuses at
    // once.
    step_ended_.wait(lock, [&] { return !state.step; });
    if (state.job) return std::nullopt;
    state.job = true;
    ++state.started;
    return Claim(this, name, true);
}

std::optional<std::uint64_t> RunningJobs::started_jobs(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto found = names_.find(name);
    // An unknown name reports 0 without adding an entry to the map.
    if (found == names_.end()) return 0;
    if (found->second.job) return std::nullopt;
    return found->second.started;
}

std::optional<RunningJobs::Claim> RunningJobs::try_step(const std::string& name,
                                                        std::optional<std::uint64_t> started_jobs) {
    std::unique_lock lock(mutex_);
    Name& state = names_[name];
    step_ended_.wait(lock, [&] { return !state.step; });
    // The step is refused when any job started after the caller read started_jobs.
    if (state.job || (started_jobs && state.started != *started_jobs)) return std::nullopt;
    state.step = true;
    return Claim(this, name, false);
}

void RunningJobs::release(const std::string& name, bool job) noexcept {
    {
        std::lock_guard lock(mutex_);
        Name& state = names_[name];
        (job ? state.job : state.step) = false;
    }
    // Only step releases notify, because the only waits are for steps to end.
    if (!job) step_ended_.notify_all();
}

}  // namespace launcher
