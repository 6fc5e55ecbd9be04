/*
 * Checks the port path codec and the calls that take a path: each accepted text parses to a
 * nonzero value that formats back to the same text, refused texts and values are rejected, and
 * stream and link creation reject a path that does not parse.
 */
#include <gtest/gtest.h>

#include <string>

#include "unix_discovery.h"
#include "unix_streamusb.h"

namespace {

TEST(UsbPortPath, TakesOnlyWhatTheSystemCouldNameAPort) {
    // Accepted forms reach bus 255, port 31 and seven ports after the bus, and each must survive a
    // parse and format round trip unchanged.
    const char* good[] = {"1-1", "1-2.3", "255-31.31.31.31.31.31.31", "12-1.2.3.4.5.6.7", "3-10"};
    for (const char* text : good) {
        uint64_t packed = 0;
        ASSERT_TRUE(aUSBPortPath_Parse(text, &packed)) << text;
        EXPECT_NE(packed, 0u) << text;
        char back[aUSB_PORT_PATH_SIZE];
        ASSERT_TRUE(aUSBPortPath_Format(packed, back)) << text;
        EXPECT_EQ(std::string(back), text);
    }
    const char* bad[] = {"", "1", "1-", "-1", "0-1", "256-1", "1-0", "1-32", "1-2.", "1-.2", "01-2", "1-02",
                         "1-1.2.3.4.5.6.7.8", "1-2,3", "1-2.3 ", "usb1", "1-2-3", "4294967297-1"};
    // Parsing with a null output pointer must still judge the text, so a refused form never needs
    // somewhere to write.
    for (const char* text : bad)
        EXPECT_FALSE(aUSBPortPath_Parse(text, nullptr)) << text;
    EXPECT_FALSE(aUSBPortPath_Parse(nullptr, nullptr));
}

TEST(UsbPortPath, DifferentPathsPackDifferently) {
    uint64_t a = 0, b = 0, c = 0;
    ASSERT_TRUE(aUSBPortPath_Parse("1-2", &a));
    ASSERT_TRUE(aUSBPortPath_Parse("1-2.1", &b));
    ASSERT_TRUE(aUSBPortPath_Parse("2-2", &c));
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    char text[aUSB_PORT_PATH_SIZE];
    // Values no path packs to: no bus, no depth, a zero port, bits past the depth.
    const uint64_t none[] = {0, 1, a & ~uint64_t{0xFF}, 1 | uint64_t{1} << 8, a | uint64_t{1} << 40};
    for (uint64_t value : none)
        EXPECT_FALSE(aUSBPortPath_Format(value, text)) << value;
    // Each failed format leaves an empty string, so the buffer holds no stale text after a
    // refusal.
    EXPECT_STREQ(text, "");
}

TEST(UsbPortPath, APinnedStreamOrLinkNeedsAWellFormedPath) {
    // A non-null starting value shows that a refused path resets the stream pointer to null.
    aStream* stream = reinterpret_cast<aStream*>(1);
    EXPECT_EQ(aStream_CreateUSBAtPort(0xDEADDEAD, "1-2.", &stream), aErrParam);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(aStream_CreateUSBAtPort(0xDEADDEAD, nullptr, &stream), aErrParam);
    EXPECT_EQ(aLink_CreateUSBAtPort(0xDEADDEAD, "1-0"), 0);
    EXPECT_EQ(aLink_CreateUSBAtPort(0xDEADDEAD, nullptr), 0);
}

}  // namespace
