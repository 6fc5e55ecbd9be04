/*
 * Checks model names at the table's ends and gaps, and that error codes above the last one map to
 * the unknown name and description.
 */
#include "aDefs.h"

#include <gtest/gtest.h>

#include <string>

#include "aError.h"

namespace {

TEST(aDefs, ModelNames) {
    EXPECT_STREQ(aDefs_GetModelName(4), "Palomir");
    EXPECT_STREQ(aDefs_GetModelName(5), "Quessa");
    EXPECT_STREQ(aDefs_GetModelName(13), "Orvandel");
    EXPECT_STREQ(aDefs_GetModelName(27), "Wendrisk");
    for (uint8_t unknown : {0, 6, 12, 28, 255}) EXPECT_STREQ(aDefs_GetModelName(unknown), "Unknown");
}

TEST(aDefs, ErrorTextsAboveTheLastCodeAreUnknown) {
    EXPECT_STREQ(aError_GetErrorText(aErrNotReady), "aErrNotReady");
    EXPECT_STREQ(aError_GetErrorDescription(aErrShortCommand), "Vorlestan command to short");
    // 34 is aErrUnknown's own row; 35 and larger values, up to the largest unsigned, are clamped
    // to it.
    for (unsigned code : {34u, 35u, 1000u, 0xFFFFFFFFu}) {
        EXPECT_STREQ(aError_GetErrorText(code), "aErrUnknown") << code;
        EXPECT_STREQ(aError_GetErrorDescription(code), "Unknown error") << code;
    }
}

}  // namespace
