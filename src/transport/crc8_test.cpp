/*
 * Checks the CRC-8 against known answers through both the whole-buffer and the byte-by-byte path,
 * and checks that any single flipped bit in a 30-byte frame changes the result.
 */
#include "crc8.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct KnownCrc {
    std::vector<uint8_t> bytes;
    uint8_t crc;
};

TEST(Crc8, KnownAnswers) {
    const char* check = "123456789";
    const std::vector<KnownCrc> cases = {
        {{}, 0x00},
        {std::vector<uint8_t>(check, check + std::strlen(check)), 0xA1},
        // The frame of the packet to address 4 with no data.
        {{0x04, 0x00}, 0x3B},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crc8_create(c.bytes.data(), c.bytes.size()), c.crc) << c.bytes.size() << " bytes";
        // Starting from 0 matches the initial value crc8_create uses.
        uint8_t running = 0;
        for (uint8_t byte : c.bytes) running = crc8_update(running, byte);
        EXPECT_EQ(running, c.crc);
        EXPECT_TRUE(crc8_check(c.bytes.data(), c.bytes.size(), c.crc));
        // Flipping the lowest bit of the expected value must make the check fail, so crc8_check
        // truly compares.
        EXPECT_FALSE(crc8_check(c.bytes.data(), c.bytes.size(), static_cast<uint8_t>(c.crc ^ 0x01)));
    }
}

TEST(Crc8, EverySingleBitErrorChangesTheCrc) {
    uint8_t frame[30];
    for (size_t i = 0; i < sizeof frame; ++i) frame[i] = static_cast<uint8_t>(i * 37 + 5);
    const uint8_t good = crc8_create(frame, sizeof frame);
    for (size_t i = 0; i < sizeof frame; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            frame[i] ^= static_cast<uint8_t>(1u << bit);
            EXPECT_FALSE(crc8_check(frame, sizeof frame, good)) << "byte " << i << " bit " << bit;
            // Flipping the bit back restores the frame, so each check sees exactly one error.
            frame[i] ^= static_cast<uint8_t>(1u << bit);
        }
    }
}

}  // namespace
