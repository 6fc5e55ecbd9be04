/*
 * Checks that pieces are joined verbatim, a doubled separator is kept and a lone argument comes
 * back unchanged.
 */
#include "BuildPath.h"

#include <gtest/gtest.h>

TEST(BuildPath, JoinsWithoutMergingSeparators) {
    EXPECT_EQ(BuildPath("a/", "b", nullptr), "a//b");
    EXPECT_EQ(BuildPath("/home/u", ".quenmark", "updater", nullptr), "/home/u/.quenmark/updater");
    EXPECT_EQ(BuildPath("only", nullptr), "only");
}
