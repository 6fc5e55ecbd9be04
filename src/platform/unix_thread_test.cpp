/*
 * Starts four threads that each increment one shared atomic, and checks that Destroy joins them
 * all.
 */
#include "unix_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

namespace {

void* bump(void* argument) {
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
    return nullptr;
}

TEST(aThread, RunsProcedureAndJoinsOnDestroy) {
    std::atomic<int> counter{0};
    aThread* threads[4];
    for (auto& t : threads) {
        t = aThread_Create(bump, &counter);
        ASSERT_NE(t, nullptr);
    }
    for (auto& t : threads) {
        EXPECT_EQ(aThread_Destroy(&t), 0);
        EXPECT_EQ(t, nullptr);
    }
    // Destroy joined every thread, so all their work is visible.
    EXPECT_EQ(counter.load(), 4);
    // Destroy nulled threads[0], so EINVAL comes back.
    EXPECT_EQ(aThread_Destroy(&threads[0]), EINVAL);
    EXPECT_EQ(aThread_Create(nullptr, nullptr), nullptr);
    aThread_Yield();
}

}  // namespace
