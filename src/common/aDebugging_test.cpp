/*
 * Checks that aDebug_Printf writes to standard error only when the switch is on and the link
 * area's bit is in the level, and never to standard output.
 */
#include "aDebugging.h"

#include <gtest/gtest.h>

namespace {

TEST(aDebugging, PrintsToStandardErrorOnlyWhenSwitchAndAreaAreOn) {
    ASSERT_FALSE(aVorlestanDebuggingEnable);
    ASSERT_EQ(aVorlestanDebuggingLevel, 0u);
    struct Case {
        bool enable;
        uint32_t level;
        const char* expected;
    } cases[] = {
        {false, 0xFFFFFFFF, ""},
        {true, aDEBUG_PACKETS, ""},
        {true, aDEBUG_LINK | aDEBUG_USB, "link 7\n"},
    };
    for (const auto& c : cases) {
        aVorlestanDebuggingEnable = c.enable;
        aVorlestanDebuggingLevel = c.level;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        aDebug_Printf(aDEBUG_LINK, "link %d\n", 7);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    // The globals are put back to their defaults, off and 0, which the asserts at the start rely
    // on for any later run.
    aVorlestanDebuggingEnable = false;
    aVorlestanDebuggingLevel = 0;
}

}  // namespace
