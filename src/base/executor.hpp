// The launcher's small executor. Command tasks run on worker threads; the
// jobs they hand off (network, install, launch) run on a separate pool of
// blocking threads and are awaited. Both pools grow on demand, because a job
// may hold its thread for minutes (a download) and must not starve the rest.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <type_traits>

#include "base/panic.hpp"
#include "base/result.hpp"

namespace launcher {

class ElasticPool {
public:
    ElasticPool(std::string name, size_t max_threads);
    ElasticPool(const ElasticPool&) = delete;
    ElasticPool& operator=(const ElasticPool&) = delete;

    // Queues the job; an idle thread takes it, or a new one is started while
    // fewer than max_threads exist. When that thread cannot be started, the
    // job is taken back (it never runs) and the std::system_error is thrown.
    void submit(std::function<void()> job);

    struct Shared;

private:
    Shared* shared_;  // lives as long as the process: worker threads are detached
};

ElasticPool& task_pool();
ElasticPool& blocking_pool();

// Text of a job that did not answer: it panicked or threw.
std::string failed_job_text(const std::string& detail);

// Called inside a catch handler at a task or job boundary: the failed-job
// text for the exception in flight. A panic has already logged itself; any
// other exception unwound just as far as a panic would, so it is logged here
// as a panic line placed at `where`, the boundary that caught it (where it
// was thrown is not known). An exception of no standard type has no text and
// counts as "unknown error".
std::string caught_failure_text(source_location where = source_location::current());

namespace detail {
template <class T>
struct AsResult {
    using type = Result<T>;
};
template <class T>
struct AsResult<Result<T>> {
    using type = Result<T>;
};
}  // namespace detail

// Runs fn on the blocking pool and waits for it. A panic or an exception in the
// job becomes the failed-job text (logged as a panic line) instead of
// escaping into the caller.
template <class F>
auto run_blocking(F&& fn) -> typename detail::AsResult<std::invoke_result_t<F>>::type {
    using R = std::invoke_result_t<F>;
    using Out = typename detail::AsResult<R>::type;
    auto promise = std::make_shared<std::promise<Out>>();
    auto future = promise->get_future();
    try {
        blocking_pool().submit([promise, job = std::forward<F>(fn)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    job();
                    promise->set_value(Out{});
                } else {
                    promise->set_value(Out(job()));
                }
            } catch (...) {
                promise->set_value(Out(Error{caught_failure_text()}));
            }
        });
    } catch (...) {
        // No thread for the job: it never runs, and it fails like a job that threw.
        return Out(Error{caught_failure_text()});
    }
    return future.get();
}

void sleep_for(std::chrono::milliseconds duration);

}  // namespace launcher
