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
    // fewer than max_threads exist.
    void submit(std::function<void()> job);

    struct Shared;

private:
    Shared* shared_;  // lives as long as the process: worker threads are detached
};

ElasticPool& task_pool();
ElasticPool& blocking_pool();

// Text of a job that did not answer: it panicked or threw.
std::string failed_job_text(const std::string& detail);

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
// job becomes an error text instead of escaping into the caller.
template <class F>
auto run_blocking(F&& fn) -> typename detail::AsResult<std::invoke_result_t<F>>::type {
    using R = std::invoke_result_t<F>;
    using Out = typename detail::AsResult<R>::type;
    auto promise = std::make_shared<std::promise<Out>>();
    auto future = promise->get_future();
    blocking_pool().submit([promise, job = std::forward<F>(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                job();
                promise->set_value(Out{});
            } else {
                promise->set_value(Out(job()));
            }
        } catch (const PanicError& e) {
            promise->set_value(Out(Error{failed_job_text(e.message())}));
        } catch (const std::exception& e) {
            promise->set_value(Out(Error{failed_job_text(e.what())}));
        } catch (...) {
            promise->set_value(Out(Error{failed_job_text("unknown error")}));
        }
    });
    return future.get();
}

void sleep_for(std::chrono::milliseconds duration);

}  // namespace launcher
