#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/executor.hpp"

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

}  // namespace
}  // namespace launcher
