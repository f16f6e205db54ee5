// Threads with a stack size of our choosing and the small process facts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <semaphore>
#include <thread>

#include "os/os.hpp"
#include "os/thread.hpp"

namespace launcher {
namespace {

// Uses a part of its stack that the smallest stacks would not have.
void use_stack(void* done) {
    std::array<volatile char, 64u << 10> big{};
    big[big.size() - 1] = 1;
    static_cast<std::atomic<int>*>(done)->store(big[big.size() - 1] + big[0]);
}

TEST(OsThread, RunsOnAThreadWithTheGivenStackAndWaits) {
    std::atomic<int> done{0};
    ASSERT_EQ(os::run_on_thread_and_wait(8u << 20, use_stack, &done), 0);
    EXPECT_EQ(done.load(), 1);
}

TEST(OsThread, DetachedThreadRuns) {
    std::binary_semaphore ran{0};
    ASSERT_EQ(os::start_detached_thread(512u << 10, [](void* arg) { static_cast<std::binary_semaphore*>(arg)->release(); },
                                        &ran),
              0);
    EXPECT_TRUE(ran.try_acquire_for(std::chrono::seconds(30)));
}

TEST(OsProcessFacts, IdAndRandomBytes) {
    EXPECT_EQ(os::current_process_id(), static_cast<uint32_t>(::getpid()));
    std::array<unsigned char, 64> a{}, b{};
    ASSERT_TRUE(os::random_bytes(a));
    ASSERT_TRUE(os::random_bytes(b));
    EXPECT_NE(a, b);
    EXPECT_TRUE(os::random_bytes({}));
}

}  // namespace
}  // namespace launcher
