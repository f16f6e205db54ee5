// Names of the jobs that run now, and the short steps that must not overlap
// them.
//
// A job claims its name for its whole run, so that a second job of that name
// is refused instead of working on the same files at the same time. A step is
// short work on those same files that is no job of its own (dropping or
// putting back a platform's roll-back copy): it is refused while a job of its
// name runs, and may also be refused when a job has started since a moment
// its caller noted. Steps of one name run one at a time, and a job that asks
// for its name while a step holds it waits for the step to end, so neither
// is refused because of the other's few file operations. Every claim is given
// back however its run ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace launcher {

class RunningJobs {
public:
    class Claim {
    public:
        Claim(Claim&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), name_(std::move(other.name_)), job_(other.job_) {}
        Claim& operator=(Claim&&) = delete;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim() {
            if (owner_) owner_->release(name_, job_);
        }

        // The name stays claimed for as long as the process lives: for a job
        // whose last step is the end of the process.
        void keep() noexcept { owner_ = nullptr; }

    private:
        friend class RunningJobs;
        Claim(RunningJobs* owner, std::string name, bool job) : owner_(owner), name_(std::move(name)), job_(job) {}
        RunningJobs* owner_;
        std::string name_;
        bool job_;
    };

    RunningJobs() = default;
    RunningJobs(const RunningJobs&) = delete;
    RunningJobs& operator=(const RunningJobs&) = delete;

    // A job's claim; nothing while a job of that name runs.
    std::optional<Claim> try_claim(const std::string& name);

    // How many jobs of `name` have started so far; nothing while one runs.
    // A step that is given this count later runs only when no job has
    // started in between.
    std::optional<std::uint64_t> started_jobs(const std::string& name);

    // A step's claim; nothing while a job of that name runs, or when
    // `started_jobs` is given and the count of started jobs is no longer it.
    // Steps do not count as jobs.
    std::optional<Claim> try_step(const std::string& name, std::optional<std::uint64_t> started_jobs = std::nullopt);

private:
    struct Name {
        bool job = false;
        bool step = false;
        std::uint64_t started = 0;
    };

    void release(const std::string& name, bool job) noexcept;

    std::mutex mutex_;
    std::condition_variable step_ended_;
    std::map<std::string, Name> names_;  // guarded by mutex_; a name stays once used, for its count
};

}  // namespace launcher
