/*
 * Tests RunningJobs' two kinds of hold. A claim shuts out any other claim of the same name until
 * it is released. A step runs only while no job of its name runs, and, given a mark from
 * started_jobs, only if no job has started since that mark. The tests release claims by scope end,
 * reset, exception and keep(), and check that a step makes later callers wait rather than refusing
 * them.
 */
#include "base/running_jobs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace launcher {
namespace {

using namespace std::chrono_literals;

TEST(RunningJobs, AClaimHoldsItsNameUntilItEndsHoweverItEnds) {
    RunningJobs jobs;
    {
        auto alpha = jobs.try_claim("alpha");
        ASSERT_TRUE(alpha.has_value());
        EXPECT_FALSE(jobs.try_claim("alpha").has_value());
        EXPECT_TRUE(jobs.try_claim("beta").has_value());
        // Moving the claim hands it on; only the last holder gives it back.
        auto moved = std::move(alpha);
        // This destroys the moved-from claim, which must not give back the name that `moved` still
        // holds.
        alpha.reset();
        EXPECT_FALSE(jobs.try_claim("alpha").has_value());
    }
    // The claim leaves by exception, and its destructor still releases the name, so the next claim
    // succeeds.
    EXPECT_THROW(
        {
            auto alpha = jobs.try_claim("alpha");
            if (alpha) throw std::runtime_error("the run broke");
        },
        std::runtime_error);
    EXPECT_TRUE(jobs.try_claim("alpha").has_value());

    // keep() on a temporary claim leaves the name held after the temporary is destroyed.
    jobs.try_claim("gamma")->keep();
    EXPECT_FALSE(jobs.try_claim("gamma").has_value());
}

TEST(RunningJobs, AStepRunsOnlyBetweenJobsAndOnlyWhenNoneStartedSinceItsMark) {
    RunningJobs jobs;
    EXPECT_EQ(jobs.started_jobs("alpha"), 0u);
    const auto before_any = jobs.started_jobs("alpha");
    {
        auto job = jobs.try_claim("alpha");
        ASSERT_TRUE(job.has_value());
        EXPECT_EQ(jobs.started_jobs("alpha"), std::nullopt) << "no mark while a job runs";
        // During a job a step is refused both with and without a mark.
        EXPECT_FALSE(jobs.try_step("alpha").has_value());
        EXPECT_FALSE(jobs.try_step("alpha", before_any).has_value());
        EXPECT_TRUE(jobs.try_step("beta").has_value()) << "other names are free";
    }
    const auto after_one = jobs.started_jobs("alpha");
    EXPECT_EQ(after_one, 1u);
    // The mark is 0 but one job has started since, so the step is refused.
    EXPECT_FALSE(jobs.try_step("alpha", before_any).has_value()) << "a job started since the mark";
    {
        auto step = jobs.try_step("alpha", after_one);
        ASSERT_TRUE(step.has_value());
    }
    // Steps are no jobs: they leave the count where it was.
    EXPECT_EQ(jobs.started_jobs("alpha"), after_one);
    EXPECT_TRUE(jobs.try_step("alpha").has_value());
}

TEST(RunningJobs, AJobOrAStepThatAsksDuringAStepWaitsForItInsteadOfBeingRefused) {
    struct Case {
        const char* name;
        bool asks_as_job;
    };
    for (const Case& c : {Case{"a job", true}, Case{"another step", false}}) {
        SCOPED_TRACE(c.name);
        RunningJobs jobs;
        auto step = jobs.try_step("alpha");
        ASSERT_TRUE(step.has_value());

        // The second request runs on another thread, because it blocks while the step is held.
        auto asked = std::async(std::launch::async, [&] {
            return (c.asks_as_job ? jobs.try_claim("alpha") : jobs.try_step("alpha")).has_value();
        });
        // Still pending after 200 ms shows that the call waits rather than answering an empty
        // optional.
        EXPECT_EQ(asked.wait_for(200ms), std::future_status::timeout);

        // Releasing the step lets the waiting call go on and obtain its hold.
        step.reset();
        EXPECT_TRUE(asked.get());
    }
}

}  // namespace
}  // namespace launcher
