/*
 * Checks packing, parsing, text formatting, comparison against the built-in protocol version and
 * the feature list against fixed expected values.
 */
#include "aVersion.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(aVersion, PackChoosesLayoutAndParsesBack) {
    // Each case gives the three parts, the exact value aVersion_Pack must return and whether it
    // counts as legacy; 2.14 and 2.15 sit on either side of the layout switch.
    struct Case {
        uint8_t major, minor, patch;
        uint32_t packed;
        bool legacy;
    } cases[] = {
        {2, 15, 1, 0x2F020F01, false},
        {2, 14, 1, 0x2E000001, true},
        {3, 0, 0, 0x2F030000, false},
        {1, 2, 42, 0x1200002A, true},
        {0, 0, 0, 0x00000000, true},
    };
    for (const auto& c : cases) {
        const uint32_t packed = aVersion_Pack(c.major, c.minor, c.patch);
        EXPECT_EQ(packed, c.packed) << int(c.major) << "." << int(c.minor);
        EXPECT_EQ(aVersion_IsLegacyFormat(packed), c.legacy);
        EXPECT_EQ(aVersion_ParseMajor(packed), c.major);
        EXPECT_EQ(aVersion_ParseMinor(packed), c.minor);
        EXPECT_EQ(aVersion_ParsePatch(packed), c.patch);
    }
}

TEST(aVersion, ParseStringBothLayouts) {
    char text[32];
    // 0x2F020C04 is current layout with major 2, minor 0x0C and patch 4; 6 is the length of
    // "2.12.4".
    EXPECT_EQ(aVersion_ParseString(0x2F020C04, text, sizeof text), 6);
    EXPECT_STREQ(text, "2.12.4");
    aVersion_ParseString(0x1200002A, text, sizeof text);
    EXPECT_STREQ(text, "1.2.42");
    // The legacy patch is 24 bits wide.
    aVersion_ParseString(0x13FFFFFF, text, sizeof text);
    EXPECT_STREQ(text, "1.3.16777215");
}

TEST(aVersion, LibraryVersionAndComparison) {
    EXPECT_STREQ(aVersion_GetString(), "2.12.4");
    // The same pointer on every call, because the static buffer is built only once.
    EXPECT_EQ(aVersion_GetString(), aVersion_GetString());
    EXPECT_EQ(aVersion_GetMajor(), 2);
    EXPECT_EQ(aVersion_GetMinor(), 12);
    EXPECT_EQ(aVersion_GetPatch(), 4);
    EXPECT_TRUE(aVersion_IsAtLeast(2, 12, 4));
    // 2.11.200 is lower than 2.12.4 in minor, so it passes despite its higher patch.
    EXPECT_TRUE(aVersion_IsAtLeast(2, 11, 200));
    EXPECT_TRUE(aVersion_IsAtLeast(1, 255, 255));
    EXPECT_FALSE(aVersion_IsAtLeast(2, 12, 5));
    EXPECT_FALSE(aVersion_IsAtLeast(2, 13, 0));
    EXPECT_FALSE(aVersion_IsAtLeast(3, 0, 0));
    // Major alone decides here, even though the wanted minor and patch exceed the given ones.
    EXPECT_TRUE(aVersion_IsAtLeastCompare(3, 0, 0, 2, 200, 200));
}

TEST(aVersion, Features) {
    EXPECT_TRUE(aVersion_HasFeature("VERSION"));
    // Names are compared exactly, case included.
    EXPECT_FALSE(aVersion_HasFeature("version"));
    EXPECT_FALSE(aVersion_HasFeature(nullptr));
    char* list = aVersion_GetFeatureList();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "VERSION - Version Query API");
    EXPECT_EQ(aVersion_DestroyFeatureList(&list), aErrNone);
    EXPECT_EQ(list, nullptr);
    // A second destroy sees the nulled pointer and reports aErrParam instead of freeing twice.
    EXPECT_EQ(aVersion_DestroyFeatureList(&list), aErrParam);
}

}  // namespace
