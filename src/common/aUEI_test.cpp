/*
 * Tests the UEI encoder and decoder by building packets from literal data and checking their
 * fields and data bytes. PacketHolder owns one packet that successive encodes reuse, and destroys
 * it at the end. make builds a packet from a byte list at address 4 unless told otherwise, and the
 * caller destroys it. The cases cover the big-endian helpers, which commands count as UEI, stream
 * detection, byte-string sequencing, request encoding by type, and reply decoding, including error
 * replies.
 */
#include "aUEI.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "aDefs.h"

namespace {

struct PacketHolder {
    aPacket* packet = aPacket_Create();
    ~PacketHolder() { aPacket_Destroy(&packet); }
    // Copies only the first dataSize bytes, so leftovers from an earlier, longer encode cannot
    // show up.
    std::vector<uint8_t> data() const { return {packet->data, packet->data + packet->dataSize}; }
};

aPacket* make(std::vector<uint8_t> data, uint8_t address = 4) {
    return aPacket_CreateWithData(address, data.size(), data.data());
}

TEST(aUEI, BigEndianHelpers) {
    uint8_t buffer[4] = {};
    aUEI_StoreShort(buffer, 0x1234);
    EXPECT_EQ(buffer[0], 0x12);
    EXPECT_EQ(buffer[1], 0x34);
    EXPECT_EQ(aUEI_RetrieveShort(buffer), 0x1234);
    aUEI_StoreInt(buffer, 0xDEADBEEF);
    EXPECT_EQ(buffer[0], 0xDE);
    EXPECT_EQ(buffer[3], 0xEF);
    EXPECT_EQ(aUEI_RetrieveInt(buffer), 0xDEADBEEFu);

    uint32_t words[2];
    // The raw bytes are copied into the words as they lie, so the check holds whatever the host
    // byte order.
    const uint8_t raw[8] = {0, 0, 1, 2, 0xA0, 0xB0, 0xC0, 0xD0};
    std::memcpy(words, raw, sizeof raw);
    aUEI_ModifyIntBuffer(words, 2);
    EXPECT_EQ(words[0], 0x0102u);
    EXPECT_EQ(words[1], 0xA0B0C0D0u);
}

TEST(aUEI, NonUEICommandSet) {
    const std::set<int> nonUEI = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
    // Every possible first byte is tried, and the set holds the commands expected to count as not
    // UEI-encoded.
    for (int command = 0; command < 256; ++command) {
        aPacket* p = make({static_cast<uint8_t>(command), 0, 0});
        EXPECT_EQ(aUEI_isNotUEIPayload(p), nonUEI.count(command) == 1) << command;
        EXPECT_EQ(aUEI_isUEIPayload(p), nonUEI.count(command) == 0) << command;
        aPacket_Destroy(&p);
    }
    // A null packet is not in the non-UEI set, so isUEIPayload, which negates isNotUEIPayload,
    // reports true.
    EXPECT_FALSE(aUEI_isNotUEIPayload(nullptr));
    EXPECT_TRUE(aUEI_isUEIPayload(nullptr));
}

TEST(aUEI, StreamPacketTest) {
    struct Case {
        std::vector<uint8_t> data;
        bool stream;
    } cases[] = {
        {{cmdSYSTEM, 0x08, 0x40, 1, 2}, true},
        {{cmdSYSTEM, 0x08, 0x40, 1}, false},             // only 4 data bytes
        {{cmdSYSTEM, 0x48, 0x40, 1, 2}, false},          // get flag
        {{cmdSYSTEM, 0x88, 0x40, 1, 2}, false},          // set flag
        {{cmdSYSTEM, 0x08, 0x20, 1, 2}, false},          // no stream bit
        {{cmdINFO, 0x08, 0x40, 1, 2}, false},            // not a UEI command
    };
    // Each case after the first changes one thing: data length, an option flag, the stream bit, or
    // the command.
    for (const auto& c : cases) {
        aPacket* p = make(c.data);
        EXPECT_EQ(aUEI_isStreamPacket(p), c.stream) << int(c.data[0]) << "/" << int(c.data[1]);
        aPacket_Destroy(&p);
    }
    EXPECT_FALSE(aUEI_isStreamPacket(nullptr));
}

TEST(aUEI, ByteStringSequenceByte) {
    // The last data byte 0x85 splits into sequence 5 and the continue flag. Five data bytes are
    // not a full slice.
    aPacket* p = make({cmdSYSTEM, 0x10, 0x20, 'a', 0x85});
    EXPECT_EQ(aUEI_getBytesSequence(p), 5);
    EXPECT_TRUE(aUEI_getBytesContinue(p));
    EXPECT_FALSE(aUEI_getBytesFullPacket(p));
    aPacket_Destroy(&p);
    std::vector<uint8_t> full(27, 0x01);
    for (size_t length : {26, 27, 28}) {
        full.resize(length, 0x01);
        p = make(full);
        EXPECT_EQ(aUEI_getBytesFullPacket(p), length >= 27) << length;
        aPacket_Destroy(&p);
    }
    // An empty packet has no last byte to read, so the sequence is 0 and continue is false.
    aPacket* empty = make({});
    EXPECT_EQ(aUEI_getBytesSequence(empty), 0);
    EXPECT_FALSE(aUEI_getBytesContinue(empty));
    aPacket_Destroy(&empty);
    EXPECT_EQ(aUEI_getBytesSequence(nullptr), 0);
}

// Option 0x48 and specifier 0x21 are copied through unchanged. The value follows them big-endian,
// after subindex byte 9 when one is given.
TEST(aUEI, EncodesRequestsByType) {
    uei request{};
    request.module = 6;
    request.command = cmdSYSTEM;
    request.option = 0x48;
    request.specifier = 0x21;
    struct Case {
        int32_t type;
        uint32_t value;
        std::vector<uint8_t> plain;
        std::vector<uint8_t> withSubindex;
    } cases[] = {
        {UEI_VOID, 0, {3, 0x48, 0x21}, {3, 0x48, 0x21, 9}},
        {UEI_BYTE, 0xAB, {3, 0x48, 0x21, 0xAB}, {3, 0x48, 0x21, 9, 0xAB}},
        {UEI_SHORT, 0x1234, {3, 0x48, 0x21, 0x12, 0x34}, {3, 0x48, 0x21, 9, 0x12, 0x34}},
        {UEI_INT, 0x01020304, {3, 0x48, 0x21, 1, 2, 3, 4}, {3, 0x48, 0x21, 9, 1, 2, 3, 4}},
    };
    PacketHolder h;
    for (const auto& c : cases) {
        request.type = c.type;
        // Clears all bits of the union before setting the member for this case.
        request.value.raw = 0;
        if (c.type == UEI_BYTE) request.value.byteVal = static_cast<uint8_t>(c.value);
        if (c.type == UEI_SHORT) request.value.shortVal = static_cast<uint16_t>(c.value);
        if (c.type == UEI_INT) request.value.intVal = c.value;
        ASSERT_EQ(aUEI_EncodeRequest(&request, h.packet), aErrNone);
        EXPECT_EQ(h.packet->address, 6);
        EXPECT_TRUE(aPacket_IsComplete(h.packet));
        EXPECT_EQ(h.data(), c.plain) << c.type;
        ASSERT_EQ(aUEI_EncodeRequestSubindex(&request, 9, h.packet), aErrNone);
        EXPECT_EQ(h.data(), c.withSubindex) << c.type;
    }
    // 3, 6 and -1 are not listed types, and UEI_BYTES (5) has its own encoder, so both request
    // encoders refuse all four.
    for (int32_t bad : {3, 5, 6, -1}) {
        request.type = bad;
        EXPECT_EQ(aUEI_EncodeRequest(&request, h.packet), aErrParam) << bad;
        EXPECT_EQ(aUEI_EncodeRequestSubindex(&request, 1, h.packet), aErrParam) << bad;
    }
}

TEST(aUEI, EncodesByteStringsInSequencedSlices) {
    // 130 full slices plus 5 bytes makes 3125 bytes, which gives 131 packets with a short last
    // one.
    std::vector<uint8_t> text(130 * UEI_BYTES_SLICE + 5);
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>(i * 7);
    uei request{};
    request.module = 4;
    request.command = 16;
    request.option = 0x82;
    request.specifier = 0x20;
    request.type = UEI_BYTES;
    request.value.bytes = text.data();
    request.bytesLength = text.size();
    const size_t count = aUEI_BytesPacketCount(text.size());
    ASSERT_EQ(count, 131u);
    PacketHolder h;
    std::vector<uint8_t> joined;
    for (size_t n = 0; n < count; ++n) {
        ASSERT_EQ(aUEI_EncodeBytesPacket(&request, n, h.packet), aErrNone);
        const auto data = h.data();
        EXPECT_EQ(data[0], 16);
        EXPECT_EQ(data[1], 0x82);
        // Sequence numbers wrap at 128, so packets 128 to 130 carry 0 to 2 again.
        EXPECT_EQ(aUEI_getBytesSequence(h.packet), n % 128) << n;
        EXPECT_EQ(aUEI_getBytesContinue(h.packet), n + 1 < count) << n;
        // Drops the three header bytes and the trailing sequence byte, so the slices rejoin into
        // the original text.
        joined.insert(joined.end(), data.begin() + 3, data.end() - 1);
    }
    EXPECT_EQ(joined, text);
    EXPECT_EQ(aUEI_EncodeBytesPacket(&request, count, h.packet), aErrParam);

    // An empty string with a null buffer is allowed. It yields one packet holding the header and a
    // sequence byte of 0 with no continue flag.
    request.bytesLength = 0;
    request.value.bytes = nullptr;
    ASSERT_EQ(aUEI_BytesPacketCount(0), 1u);
    ASSERT_EQ(aUEI_EncodeBytesPacket(&request, 0, h.packet), aErrNone);
    EXPECT_EQ(h.data(), (std::vector<uint8_t>{16, 0x82, 0x20, 0}));
}

TEST(aUEI, DecodesRepliesByLength) {
    struct Case {
        std::vector<uint8_t> data;
        int32_t type;
        uint32_t value;
    } cases[] = {
        {{3, 8, 0}, UEI_VOID, 0},
        {{3, 8, 0, 0x17}, UEI_BYTE, 0x17},
        {{3, 8, 0, 0x12, 0x34}, UEI_SHORT, 0x1234},
        {{3, 8, 0, 0xDE, 0xAD, 0xBE, 0xEF}, UEI_INT, 0xDEADBEEF},
        {{3, 8, 0, 1, 2, 3}, -7, 0x55},  // unlisted length leaves the record alone
    };
    // Each record starts as type -7 with value 0x55, so a length that decodes nothing shows up as
    // an unchanged record.
    for (const auto& c : cases) {
        uei record{};
        record.type = -7;
        record.value.intVal = 0x55;
        aPacket* p = make(c.data);
        ASSERT_EQ(aUEI_DecodeReply(p, &record), aErrNone);
        EXPECT_EQ(record.type, c.type) << c.data.size();
        uint32_t got = c.type == UEI_BYTE ? record.value.byteVal
                       : c.type == UEI_SHORT ? record.value.shortVal
                       : c.type == UEI_VOID ? 0
                                             : record.value.intVal;
        EXPECT_EQ(got, c.value) << c.data.size();
        aPacket_Destroy(&p);
    }
}

TEST(aUEI, ErrorReplyCarriesCodeAndMatchesOnIndexBits) {
    // Specifier 0x82 is the error flag plus index 2, and the error code is the fourth data byte.
    aPacket* p = make({3, 0x48, 0x80 | 0x02, aErrInvalidOption}, 6);
    EXPECT_TRUE(aUEI_IsReply(p, 6, 3, 0x48, 2));
    // Each false case differs from the match in exactly one field: option, module, or index.
    EXPECT_FALSE(aUEI_IsReply(p, 6, 3, 0x08, 2));
    EXPECT_FALSE(aUEI_IsReply(p, 4, 3, 0x48, 2));
    EXPECT_FALSE(aUEI_IsReply(p, 6, 3, 0x48, 3));
    uei record{};
    record.type = UEI_INT;
    ASSERT_EQ(aUEI_DecodeReply(p, &record), aErrNone);
    EXPECT_TRUE(record.specifier & SPECIFIER_ERROR);
    EXPECT_EQ(record.value.byteVal, aErrInvalidOption);
    // Decoding an error reply leaves the record's type as it was.
    EXPECT_EQ(record.type, UEI_INT);
    aPacket_Destroy(&p);

    // An error reply without its code byte must not read as success.
    p = make({3, 0x48, 0x80}, 6);
    ASSERT_EQ(aUEI_DecodeReply(p, &record), aErrNone);
    EXPECT_EQ(record.value.byteVal, aErrUnknown);
    aPacket_Destroy(&p);
}

}  // namespace
