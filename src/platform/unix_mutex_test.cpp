/*
 * Tests the wrapper's name limits, null handling and mutual exclusion between threads.
 */
#include "unix_mutex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

TEST(aMutex, NamesAndLimits) {
    aMutex* named = aMutex_Create("aLink_Managed");
    ASSERT_NE(named, nullptr);
    EXPECT_STREQ(aMutex_Identifier(named), "aLink_Managed");
    aMutex* unnamed = aMutex_Create(nullptr);
    EXPECT_STREQ(aMutex_Identifier(unnamed), "");
    // 255 characters is the longest accepted name; 256 gives null.
    aMutex* longest = aMutex_Create(std::string(255, 'n').c_str());
    EXPECT_NE(longest, nullptr);
    EXPECT_EQ(aMutex_Create(std::string(256, 'n').c_str()), nullptr);
    for (aMutex** m : {&named, &unnamed, &longest}) {
        EXPECT_EQ(aMutex_Destroy(m), aErrNone);
        EXPECT_EQ(*m, nullptr);
    }
    // Destroy nulled named, so a second destroy gets aErrParam.
    EXPECT_EQ(aMutex_Destroy(&named), aErrParam);
    EXPECT_EQ(aMutex_Lock(nullptr), aErrParam);
    EXPECT_EQ(aMutex_TryLock(nullptr), aErrParam);
    EXPECT_EQ(aMutex_Unlock(nullptr), aErrParam);
}

TEST(aMutex, ExcludesOtherThreads) {
    aMutex* m = aMutex_Create("test");
    ASSERT_EQ(aMutex_Lock(m), aErrNone);
    aErr fromOther = aErrNone;
    // TryLock from another thread finds the mutex held and reports aErrBusy instead of blocking.
    std::thread([&] { fromOther = aMutex_TryLock(m); }).join();
    EXPECT_EQ(fromOther, aErrBusy);
    ASSERT_EQ(aMutex_Unlock(m), aErrNone);

    int counter = 0;
    auto work = [&] {
        for (int i = 0; i < 10000; ++i) {
            aMutex_Lock(m);
            counter++;
            aMutex_Unlock(m);
        }
    };
    // Two threads each add 10000 under the lock; a lost increment would leave the counter below
    // 20000.
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 20000);
    aMutex_Destroy(&m);
}

}  // namespace
