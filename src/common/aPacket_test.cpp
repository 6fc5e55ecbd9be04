/*
 * Tests the packet assembler. Bytes fed one at a time to aPacket_AddByte form an address byte, a
 * length byte and then that many data bytes. A table-driven suite checks which bytes are accepted
 * or refused and when the packet counts as complete. Single tests cover bounds, overrun, the wire
 * form, field accessors, copy, reset, destroy, and records that lack the valid-packet marker.
 */
#include "aPacket.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Owns one packet for a test and destroys it at scope exit; aPacket_Destroy takes the pointer's
// address.
struct PacketHolder {
    aPacket* packet = aPacket_Create();
    ~PacketHolder() { aPacket_Destroy(&packet); }
};

// One table row: results gives the expected return for each byte of bytes in order, so both
// vectors need the same length; complete is the expected state after the last byte.
struct AddByteCase {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<aErr> results;
    bool complete;
};

class AddByteTable : public ::testing::TestWithParam<AddByteCase> {};

TEST_P(AddByteTable, AssemblesOrRefuses) {
    const AddByteCase& c = GetParam();
    PacketHolder h;
    ASSERT_NE(h.packet, nullptr);
    for (size_t i = 0; i < c.bytes.size(); ++i)
        EXPECT_EQ(aPacket_AddByte(h.packet, c.bytes[i]), c.results[i]) << c.name << " byte " << i;
    EXPECT_EQ(aPacket_IsComplete(h.packet), c.complete) << c.name;
}

// {0x04, 0x02, 0x10, 0x20} is address 4 with length 2 and two data bytes. A zero address and a
// length of 29 are refused, and length 0 completes at once. A byte after completion is refused and
// leaves the packet not complete.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddByteTable,
    ::testing::Values(
        AddByteCase{"two data bytes", {0x04, 0x02, 0x10, 0x20}, {aErrNone, aErrNone, aErrNone, aErrNone}, true},
        AddByteCase{"byte after completion", {0x04, 0x02, 0x10, 0x20, 0x30},
                    {aErrNone, aErrNone, aErrNone, aErrNone, aErrPacket}, false},
        AddByteCase{"zero address", {0x00}, {aErrPacket}, false},
        AddByteCase{"length 29", {0x04, 29}, {aErrNone, aErrPacket}, false},
        AddByteCase{"length 0 completes at once", {0x06, 0x00}, {aErrNone, aErrNone}, true},
        AddByteCase{"partial", {0x04, 0x03, 0x01}, {aErrNone, aErrNone, aErrNone}, false}),
    [](const auto& info) {
        // GoogleTest parameter names may hold only letters, digits and underscores, so "length 29"
        // becomes "length_29"; the unsigned char cast keeps negative values away from isalnum.
        std::string n = info.param.name;
        for (auto& ch : n) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(aPacket, AssembledPacketHoldsAddressAndData) {
    PacketHolder h;
    for (uint8_t b : {0x04, 0x02, 0x10, 0x20}) ASSERT_EQ(aPacket_AddByte(h.packet, b), aErrNone);
    EXPECT_EQ(h.packet->address, 0x04);
    EXPECT_EQ(h.packet->dataSize, 2);
    EXPECT_EQ(h.packet->data[0], 0x10);
    EXPECT_EQ(h.packet->data[1], 0x20);
}

// Address, length 28 and 28 data bytes make 30 bytes. From the 31st byte on, every byte answers
// aErrOverrun, the stored data stays, and only aPacket_Reset lets a new packet start.
TEST(aPacket, ThirtyFirstByteWithoutResetOverruns) {
    PacketHolder h;
    ASSERT_EQ(aPacket_AddByte(h.packet, 0x04), aErrNone);
    ASSERT_EQ(aPacket_AddByte(h.packet, 28), aErrNone);
    for (int i = 0; i < 28; ++i) ASSERT_EQ(aPacket_AddByte(h.packet, 0xAA), aErrNone);
    EXPECT_TRUE(aPacket_IsComplete(h.packet));
    EXPECT_EQ(aPacket_AddByte(h.packet, 0xAA), aErrOverrun);
    // Hundreds more bytes never wrap the count back into the data area.
    for (int i = 0; i < 600; ++i) EXPECT_EQ(aPacket_AddByte(h.packet, 0x55), aErrOverrun);
    EXPECT_EQ(h.packet->data[27], 0xAA);
    ASSERT_EQ(aPacket_Reset(h.packet), aErrNone);
    EXPECT_EQ(aPacket_AddByte(h.packet, 0x02), aErrNone);
    EXPECT_EQ(h.packet->address, 0x02);
}

// Once length 200 is refused, 300 more bytes never complete the packet, and aPacket_GetBytes
// refuses an incomplete packet with aErrPacket.
TEST(aPacket, RefusedLengthByteNeverLetsAWireFormOut) {
    PacketHolder h;
    aPacket_AddByte(h.packet, 0x04);
    EXPECT_EQ(aPacket_AddByte(h.packet, 200), aErrPacket);
    for (int i = 0; i < 300; ++i) aPacket_AddByte(h.packet, 0x11);
    EXPECT_FALSE(aPacket_IsComplete(h.packet));
    uint8_t wire[300];
    EXPECT_EQ(aPacket_GetBytes(h.packet, wire, sizeof wire, nullptr), aErrPacket);
}

// aPacket_CreateWithData accepts address 0, which aPacket_AddByte refuses, and keeps the 28-byte
// data limit; null data is refused only when bytes are asked for.
TEST(aPacket, CreateWithDataBounds) {
    uint8_t data[29] = {1, 2, 3};
    aPacket* full = aPacket_CreateWithData(0, 28, data);
    ASSERT_NE(full, nullptr);
    EXPECT_TRUE(aPacket_IsComplete(full));
    EXPECT_EQ(aPacket_CreateWithData(4, 29, data), nullptr);
    EXPECT_EQ(aPacket_CreateWithData(4, 1, nullptr), nullptr);
    aPacket* empty = aPacket_CreateWithData(4, 0, data);
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(aPacket_IsComplete(empty));
    aPacket_Destroy(&full);
    aPacket_Destroy(&empty);
}

// The wire form is address, length, data, so three data bytes need 5 bytes; with room for 4 the
// call answers aErrOverrun and leaves length at 0.
TEST(aPacket, GetBytesWritesWireFormAndChecksRoom) {
    const uint8_t data[] = {3, 0x48, 0x20};
    aPacket* p = aPacket_CreateWithData(0x06, sizeof data, data);
    uint8_t wire[5] = {};
    size_t length = 0;
    EXPECT_EQ(aPacket_GetBytes(p, wire, 4, &length), aErrOverrun);
    EXPECT_EQ(length, 0u);
    ASSERT_EQ(aPacket_GetBytes(p, wire, 5, &length), aErrNone);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(std::vector<uint8_t>(wire, wire + 5), (std::vector<uint8_t>{0x06, 3, 3, 0x48, 0x20}));
    EXPECT_EQ(aPacket_GetBytes(p, nullptr, 5, nullptr), aErrParam);
    aPacket_Destroy(&p);
}

// Command, option and index come from data bytes 0, 1 and 2, so each accessor answers aErrPacket
// until that many bytes exist.
TEST(aPacket, FieldAccessorsNeedEnoughData) {
    const uint8_t data[] = {92, 0xC2, 0xE3};
    uint8_t out = 0;
    for (size_t n = 0; n <= 3; ++n) {
        aPacket* p = aPacket_CreateWithData(4, n, data);
        EXPECT_EQ(aPacket_GetCmd(p, &out), n >= 1 ? aErrNone : aErrPacket) << n;
        EXPECT_EQ(aPacket_GetOption(p, &out), n >= 2 ? aErrNone : aErrPacket) << n;
        EXPECT_EQ(aPacket_GetIndex(p, &out), n >= 3 ? aErrNone : aErrPacket) << n;
        aPacket_Destroy(&p);
    }
    aPacket* p = aPacket_CreateWithData(4, 3, data);
    aPacket_GetCmd(p, &out);
    EXPECT_EQ(out, 92);
    // Option and index lose their high bits: 0xC2 reads as 0x02 and 0xE3 as 0x03, while command 92
    // is returned whole.
    aPacket_GetOption(p, &out);
    EXPECT_EQ(out, 0x02);
    aPacket_GetIndex(p, &out);
    EXPECT_EQ(out, 0x03);
    EXPECT_EQ(aPacket_GetCmd(p, nullptr), aErrParam);
    aPacket_Destroy(&p);
}

TEST(aPacket, CopyIsIndependentAndDestroyNullsPointer) {
    const uint8_t data[] = {7, 8};
    aPacket* original = aPacket_CreateWithData(4, 2, data);
    aPacket* copy = aPacket_Copy(original);
    ASSERT_NE(copy, nullptr);
    original->data[0] = 99;
    EXPECT_EQ(copy->data[0], 7);
    // Destroy nulls the caller's pointer, so a second Destroy through it answers aErrParam.
    EXPECT_EQ(aPacket_Destroy(&original), aErrNone);
    EXPECT_EQ(original, nullptr);
    EXPECT_EQ(aPacket_Destroy(&original), aErrParam);
    EXPECT_EQ(aPacket_Copy(nullptr), nullptr);
    aPacket_Destroy(&copy);
}

// A zero-filled record lacks the marker a created packet carries. The mutators answer aErrParam,
// the accessor answers aErrPacket, Copy returns null and Destroy refuses it.
TEST(aPacket, ForeignMarkerCountsAsNoPacket) {
    aPacket fake{};
    uint8_t out = 0;
    EXPECT_FALSE(aVALIDPACKET(&fake));
    EXPECT_EQ(aPacket_AddByte(&fake, 4), aErrParam);
    EXPECT_EQ(aPacket_Reset(&fake), aErrParam);
    EXPECT_EQ(aPacket_GetCmd(&fake, &out), aErrPacket);
    EXPECT_EQ(aPacket_Copy(&fake), nullptr);
    aPacket* pointer = &fake;
    EXPECT_EQ(aPacket_Destroy(&pointer), aErrParam);
}

}  // namespace
