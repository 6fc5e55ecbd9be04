/*
 * Drives the COBS framing stream over a Wire double. wireGet feeds queued input bytes, wireWrite
 * keeps each block write separately, and wireDelete counts calls and returns aErrTimeout. The
 * tests compare written frames with frameOf, and check that after a corrupted frame the reader
 * gives one aErrPacket and then delivers the next good frame whole. They also cover idle
 * delimiters, wrapped read failures, and the create and destroy contract. readPacket reads one
 * byte per call, like the link reader, and takes the data length from the second byte.
 */
#include "aStream_CobsEncoding.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "cobs.h"
#include "crc8.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The wrapped stream: bytes to read, and every block write kept apart.
struct Wire {
    // Bytes wireGet hands out from the front, one per call.
    std::deque<uint8_t> input;
    // One entry per wireWrite call, so a test can count the frames sent.
    std::vector<Bytes> writes;
    bool failReads = false;
    int deletes = 0;
};

// aErrIO while failReads is set and aErrNotReady when the queue is empty; the framing stream turns
// both into aErrNotReady.
aErr wireGet(uint8_t* byte, void* ref) {
    auto* wire = static_cast<Wire*>(ref);
    if (wire->failReads) return aErrIO;
    if (wire->input.empty()) return aErrNotReady;
    *byte = wire->input.front();
    wire->input.pop_front();
    return aErrNone;
}

aErr wireWrite(const uint8_t* data, size_t length, void* ref) {
    static_cast<Wire*>(ref)->writes.emplace_back(data, data + length);
    return aErrNone;
}

aErr wireDelete(void* ref) {
    ++static_cast<Wire*>(ref)->deletes;
    return aErrTimeout;  // passed through by the framing stream's delete
}

// A frame as a correct sender makes it.
Bytes frameOf(const Bytes& packet) {
    // The body is the packet plus its CRC-8; it is encoded into a buffer sized by
    // cobs_max_encoded, trimmed to the encoded length, and ended with the delimiter.
    Bytes body = packet;
    body.push_back(crc8_create(packet.data(), packet.size()));
    Bytes frame(cobs_max_encoded(body.size()));
    frame.resize(cobs_encode(body.data(), body.size(), frame.data()));
    frame.push_back(0x00);
    return frame;
}

class CobsStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No put procedure is given, so single-byte writes reach wireWrite.
        ASSERT_EQ(aStream_CreateCobsEncoding(wireGet, nullptr, wireWrite, wireDelete, &wire, &stream), aErrNone);
    }
    void TearDown() override {
        if (stream) aStream_Destroy(&stream);
    }

    void arrive(const Bytes& bytes) { wire.input.insert(wire.input.end(), bytes.begin(), bytes.end()); }

    // Reads one packet's bytes as the link reader does, one byte a call,
    // collecting the results other than aErrNone and aErrNotReady.
    Bytes readPacket(std::vector<aErr>* errors = nullptr) {
        Bytes packet;
        // Starts at 2 for address and length, then becomes 2 plus the length byte: for {0x06,
        // 0x02, 0x55, 0x66} it becomes 4.
        size_t want = 2;
        for (int calls = 0; calls < 1000 && packet.size() < want; ++calls) {
            uint8_t byte = 0;
            const aErr err = aStream_Read(stream, &byte, 1);
            if (err == aErrNone) {
                packet.push_back(byte);
                if (packet.size() == 2) want = 2u + byte;
            } else if (err != aErrNotReady && errors) {
                errors->push_back(err);
            }
            // Stops once nothing is ready and the wire is drained, so a packet that never arrives
            // ends the loop early instead of using all 1000 calls.
            if (err == aErrNotReady && wire.input.empty()) break;
        }
        return packet;
    }

    Wire wire;
    aStream* stream = nullptr;
};

TEST_F(CobsStreamTest, EmptyPacketLeavesAsFiveBytes) {
    // Address 0x04 with no data: the code byte, address, length, CRC and delimiter make five
    // bytes.
    const uint8_t packet[2] = {0x04, 0x00};
    ASSERT_EQ(aStream_Write(stream, packet, sizeof packet), aErrNone);
    ASSERT_EQ(wire.writes.size(), 1u);
    EXPECT_EQ(wire.writes[0], (Bytes{0x02, 0x04, 0x02, 0x3B, 0x00}));
}

TEST_F(CobsStreamTest, FullPacketMakesA32ByteFrameAndArrivesIntact) {
    Bytes packet = {0x06, 28};
    // Every third data byte is zero, so the encoding must handle zeros inside the body; 28 is the
    // largest data length.
    for (uint8_t i = 0; i < 28; ++i) packet.push_back(static_cast<uint8_t>(i % 3 == 0 ? 0 : 0xF0 + i));
    ASSERT_EQ(aStream_Write(stream, packet.data(), packet.size()), aErrNone);
    ASSERT_EQ(wire.writes.size(), 1u);
    const Bytes frame = wire.writes[0];
    // 30 packet bytes plus the CRC make 31 body bytes; one code byte gives 32, and the delimiter
    // gives 33.
    EXPECT_EQ(frame.size(), 33u);  // 32 encoded bytes and the delimiter
    EXPECT_EQ(frame.back(), 0x00);

    arrive(frame);
    EXPECT_EQ(readPacket(), packet);
    // A whole-record read gets it in one piece too.
    arrive(frame);
    uint8_t whole[30] = {};
    aErr err = aErrNotReady;
    // Repeated until the frame has been gathered, since the first calls may only report
    // aErrNotReady.
    for (int i = 0; i < 100 && err == aErrNotReady; ++i) err = aStream_Read(stream, whole, sizeof whole);
    ASSERT_EQ(err, aErrNone);
    EXPECT_EQ(Bytes(whole, whole + 30), packet);
}

TEST_F(CobsStreamTest, PacketsInOneWriteLeaveAsSeparateFramesAndSplitOnesAreCompleted) {
    // Two packets back to back: address 0x04 with one data byte 0x11, then address 0x06 with no
    // data.
    const Bytes two = {0x04, 0x01, 0x11, 0x06, 0x00};
    ASSERT_EQ(aStream_Write(stream, two.data(), two.size()), aErrNone);
    ASSERT_EQ(wire.writes.size(), 2u);
    EXPECT_EQ(wire.writes[0], frameOf({0x04, 0x01, 0x11}));
    EXPECT_EQ(wire.writes[1], frameOf({0x06, 0x00}));

    const Bytes first = {0x08, 0x03, 0x01};
    const Bytes rest = {0x02, 0x03};
    ASSERT_EQ(aStream_Write(stream, first.data(), first.size()), aErrNone);
    // The length byte says 3 but only one data byte has come, so nothing is sent yet.
    EXPECT_EQ(wire.writes.size(), 2u);
    ASSERT_EQ(aStream_Write(stream, rest.data(), rest.size()), aErrNone);
    ASSERT_EQ(wire.writes.size(), 3u);
    EXPECT_EQ(wire.writes[2], frameOf({0x08, 0x03, 0x01, 0x02, 0x03}));
}

TEST_F(CobsStreamTest, RefusedBytesAreDroppedAndTheNextPacketGoesOut) {
    // An address of 0 and a length above 28 are refused.
    const Bytes bytes = {0x00, 0x04, 29, 0x06, 0x00};
    // 0x00 is refused and the assembler resets; 0x04 is taken as an address, 29 is refused and it
    // resets again; 0x06 and 0x00 then complete a packet. Refused bytes do not change the result,
    // so the write returns aErrNone.
    ASSERT_EQ(aStream_Write(stream, bytes.data(), bytes.size()), aErrNone);
    ASSERT_EQ(wire.writes.size(), 1u);
    EXPECT_EQ(wire.writes[0], frameOf({0x06, 0x00}));
}

Bytes withCrcAltered(const Bytes& packet) {
    Bytes body = packet;
    // Flips one bit of the CRC while the stuffing stays valid.
    body.push_back(static_cast<uint8_t>(crc8_create(packet.data(), packet.size()) ^ 0x20));
    Bytes frame(cobs_max_encoded(body.size()));
    frame.resize(cobs_encode(body.data(), body.size(), frame.data()));
    frame.push_back(0x00);
    return frame;
}

Bytes withLengthMismatch() {
    // Length byte says 2, one data byte follows; the CRC is right.
    return frameOf({0x06, 0x02, 0x11});
}

Bytes overlong() {
    Bytes packet(30, 0x11);
    packet[0] = 0x06;
    packet[1] = 28;
    // Adding the two bytes before the delimiter makes 34 encoded bytes, more than aCOBS_FRAME_MAX.
    Bytes frame = frameOf(packet);  // 32 encoded bytes
    frame.insert(frame.end() - 1, {0x22, 0x33});
    return frame;
}

// Each corrupted frame gives exactly one aErrPacket, and the good frame
// after it is delivered whole.
TEST_F(CobsStreamTest, CorruptedFramesGiveOneErrorAndTheNextFrameIsDelivered) {
    const Bytes good = {0x06, 0x02, 0x55, 0x66};
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"altered CRC", withCrcAltered(good)},
        {"length mismatch", withLengthMismatch()},
        {"broken stuffing", {0x02, 0x06, 0x09, 0x11, 0x00}},
        {"over-long frame", overlong()},
        {"too short", {0x02, 0x06, 0x00}},
    };
    // Each round queues the bad frame and then the good one on the same stream, so any state left
    // behind by the bad frame would show in the next read.
    for (const auto& [name, bad] : cases) {
        arrive(bad);
        arrive(frameOf(good));
        std::vector<aErr> errors;
        EXPECT_EQ(readPacket(&errors), good) << name;
        EXPECT_EQ(errors, std::vector<aErr>{aErrPacket}) << name;
        // All input was consumed, so nothing carries over into the next case.
        EXPECT_TRUE(wire.input.empty()) << name;
    }
}

TEST_F(CobsStreamTest, IdleDelimitersAreIgnoredAndWrappedFailuresReadAsNotReady) {
    // Delimiters arriving with an empty buffer are skipped, and the drained wire then reads as
    // aErrNotReady.
    arrive({0x00, 0x00, 0x00});
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    wire.failReads = true;
    // The wire's aErrIO comes back as aErrNotReady.
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    wire.failReads = false;
    // A stray delimiter before a frame is skipped in the same way.
    arrive({0x00});
    arrive(frameOf({0x04, 0x00}));
    EXPECT_EQ(readPacket(), (Bytes{0x04, 0x00}));
}

TEST(CobsStream, CreateAndDeleteContracts) {
    Wire wire;
    // A null result pointer gives aErrParam.
    EXPECT_EQ(aStream_CreateCobsEncoding(wireGet, nullptr, wireWrite, wireDelete, &wire, nullptr), aErrParam);
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateCobsEncoding(wireGet, nullptr, wireWrite, wireDelete, &wire, &stream), aErrNone);
    // A single byte passes unframed.
    const uint8_t one = 0x7E;
    ASSERT_EQ(aStream_Write(stream, &one, 1), aErrNone);
    ASSERT_EQ(wire.writes.size(), 1u);
    EXPECT_EQ(wire.writes[0], Bytes{0x7E});
    // The wrapped delete runs once and its result comes back.
    EXPECT_EQ(aStream_Destroy(&stream), aErrTimeout);
    EXPECT_EQ(wire.deletes, 1);
    // Destroy also sets the caller's pointer to null.
    EXPECT_EQ(stream, nullptr);
}

}  // namespace
