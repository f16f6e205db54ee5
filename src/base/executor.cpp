/*
 * Runs queued jobs on pools of detached threads that grow on demand and shrink when idle. submit
 * queues a job under the shared mutex and starts a thread only when the queue outgrows the idle
 * threads, up to max_threads. worker_loop takes jobs in queue order and exits after ten idle
 * seconds. Failures escaping a job are turned into failed-job text by caught_failure_text.
 */
#include "base/executor.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "base/log.hpp"

namespace launcher {

// Everything submit and the workers share, guarded by mutex; threads counts workers started and
// not yet exited, idle counts those waiting on wake.
struct ElasticPool::Shared {
    std::string name;
    size_t max_threads;
    std::mutex mutex;
    std::condition_variable wake;
    struct Queued {
        uint64_t ticket;
        std::function<void()> job;
    };
    std::deque<Queued> queue;
    // Pre-incremented in submit, so tickets start at 1 and each is unique; a failed spawn uses its
    // ticket to find its own job again.
    uint64_t next_ticket = 0;
    size_t threads = 0;
    size_t idle = 0;
};

namespace {

constexpr auto IDLE_THREAD_LINGER = std::chrono::seconds(10);

void worker_loop(ElasticPool::Shared* s);

}  // namespace

ElasticPool::ElasticPool(std::string name, size_t max_threads)
    : shared_(new Shared{std::move(name), max_threads, {}, {}, {}, 0, 0}) {}

void ElasticPool::submit(std::function<void()> job) {
    bool spawn = false;
    uint64_t ticket = 0;
    {
        std::lock_guard lock(shared_->mutex);
        ticket = ++shared_->next_ticket;
        shared_->queue.push_back({ticket, std::move(job)});
        // A thread is counted before it starts, so a concurrent submit sees it: with 2 jobs
        // queued, 1 idle thread and threads below max, a thread is started.
        if (shared_->queue.size() > shared_->idle && shared_->threads < shared_->max_threads) {
            ++shared_->threads;
            spawn = true;
        }
    }
    // Enough idle threads: wake one of them; if none is idle, the job waits for a busy worker to
    // finish its current one.
    if (!spawn) {
        shared_->wake.notify_one();
        return;
    }
    try {
        // The worker gets the raw Shared pointer, which is never deleted, so a detached thread
        // never outlives it.
        std::thread(worker_loop, shared_).detach();
    } catch (...) {
        // The system has no thread to give. The caller is told the job failed,
        // so the job must never run later: take it back, unless a thread that
        // came free meanwhile has already started it.
        std::lock_guard lock(shared_->mutex);
        --shared_->threads;
        auto queued = std::find_if(shared_->queue.begin(), shared_->queue.end(),
                                   [ticket](const Shared::Queued& q) { return q.ticket == ticket; });
        // Another worker already took the job, so it will run: submit returns normally and the
        // exception is dropped.
        if (queued == shared_->queue.end()) return;
        shared_->queue.erase(queued);
        throw;
    }
}

namespace {

void worker_loop(ElasticPool::Shared* s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        while (s->queue.empty()) {
            ++s->idle;
            // The predicate makes this false only when the timeout passed with the queue still
            // empty; then the thread uncounts itself under the lock and exits.
            bool woke = s->wake.wait_for(lock, IDLE_THREAD_LINGER, [s] { return !s->queue.empty(); });
            --s->idle;
            if (!woke) {
                --s->threads;
                return;
            }
        }
        // The job is moved out and the lock dropped, so other workers and submit can proceed while
        // it runs.
        auto job = std::move(s->queue.front().job);
        s->queue.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // Tasks and jobs answer their own failures; what still gets here
            // is logged, and nothing may unwind out of a worker.
            (void)caught_failure_text();
        }
        // The job and its captures are destroyed before the lock is taken again, so their
        // destructors never run under the mutex.
        job = nullptr;
        lock.lock();
    }
}

}  // namespace

ElasticPool& task_pool() {
    // Created once and never deleted; at most 64 task threads.
    static ElasticPool* pool = new ElasticPool("task", 64);
    return *pool;
}

ElasticPool& blocking_pool() {
    static ElasticPool* pool = new ElasticPool("blocking", 512);
    return *pool;
}

std::string failed_job_text(const std::string& detail) {
    return "后台任务失败: " + detail;
}

// Must be called inside a catch handler: the bare throw rethrows the exception in flight. A
// PanicError is not logged again, because panic logged it before throwing.
std::string caught_failure_text(source_location where) {
    std::string detail;
    try {
        throw;
    } catch (const PanicError& e) {
        return failed_job_text(e.message());
    } catch (const std::exception& e) {
        detail = e.what();
    } catch (...) {
        detail = "unknown error";
    }
    write_log("panic", panic_text(detail, where));
    return failed_job_text(detail);
}

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace launcher
