#include <atomic>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "base/executor.hpp"
#include "syscall_fault.hpp"

namespace launcher {
namespace {

TEST(Executor, BlockingJobAnswersItsValueOrItsText) {
    auto value = run_blocking([] { return 42; });
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(value.value(), 42);

    auto text = run_blocking([]() -> Result<std::string> { return Error{"下载失败: HTTP 404 Not Found"}; });
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "下载失败: HTTP 404 Not Found");

    auto nothing = run_blocking([] {});
    EXPECT_TRUE(nothing.ok());
}

TEST(Executor, PanickingJobBecomesAFailureText) {
    auto r = run_blocking([]() -> Result<int> { panic("broken invariant"); });
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("broken invariant"), std::string::npos);
}

TEST(Executor, LongJobsDoNotStarveOthers) {
    // One job holds its thread until a second job, submitted later, has run.
    std::promise<void> second_ran;
    auto second_future = second_ran.get_future().share();
    std::thread holder([&] {
        auto r = run_blocking([second_future] {
            return second_future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        });
        EXPECT_TRUE(r.ok() && r.value());
    });
    auto r = run_blocking([&] { second_ran.set_value(); });
    EXPECT_TRUE(r.ok());
    holder.join();
}

// A job for which no thread can be started fails at once, and it is gone: a
// thread started later runs the queue in order and never meets it.
TEST(Executor, AJobWithoutAThreadFailsAndNeverRunsLater) {
    ElasticPool pool("test", 4);
    std::atomic<bool> failed_job_ran{false};
    bool armed = false;
    std::optional<std::string> thrown;
    std::thread([&] {
        armed = test::fail_thread_starts_on_this_thread();
        if (!armed) return;
        try {
            pool.submit([&] { failed_job_ran = true; });
        } catch (const std::system_error& e) {
            thrown = e.what();
        }
    }).join();
    ASSERT_TRUE(armed) << "no thread failure could be arranged";
    EXPECT_EQ(thrown, "Resource temporarily unavailable");

    std::promise<void> next_ran;
    pool.submit([&] { next_ran.set_value(); });
    ASSERT_EQ(next_ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(failed_job_ran);
}

}  // namespace
}  // namespace launcher
