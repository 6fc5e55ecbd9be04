// Stream keys, stream packet decoding, the callback queue, and the stream,
// packet log, slot and factory operations of a link without a connection.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Entity.h"
#include "Link.h"
#include "LocklessQueue.h"

using namespace Quenmark::Vorlestan;

namespace {

// aPacket_Destroy takes the pointer's address, so the deleter hands over its local copy.
struct PacketDeleter {
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using Owned = std::unique_ptr<aPacket, PacketDeleter>;

// Wraps a new packet with the given sender address and data bytes so each check frees it
// automatically.
Owned packetOf(uint8_t address, std::vector<uint8_t> data) {
    return Owned(aPacket_CreateWithData(address, data.size(), data.data()));
}

// A sample of type 1-3 (or 5-7 with subindex 9): timestamp 0x0102030405060708.
std::vector<uint8_t> sampleData(uint8_t type, uint32_t value) {
    // Header bytes: command, option, an index byte with bit 0x40 set, and the type.
    std::vector<uint8_t> d = {3, 22, 0x40 | 1, type};
    if (type >= 5) d.push_back(9);
    for (uint8_t b = 1; b <= 8; ++b) d.push_back(b);
    // Value width from the type: 1 and 5 give 1 byte, 2 and 6 give 2, 3 and 7 give 4; e.g. type 7:
    // 5 header bytes + 8 + 4 + 1 sequence byte = 18.
    const int width = (type - 1) % 4 == 0 ? 1 : (type - 1) % 4 == 1 ? 2 : 4;
    // Most significant byte first, the order getStreamSample reads.
    for (int i = width - 1; i >= 0; --i) d.push_back(static_cast<uint8_t>(value >> (8 * i)));
    // A zero sequence byte marks a single sample rather than part of a byte string.
    d.push_back(0);
    return d;
}

TEST(LinkStream, KeysAndTheirElements) {
    const uint64_t key = Link::createStreamKey(6, 3, 22, 1, 9);
    // Subindex 9 in bits 32-39, then module 6, command 3, option 22 (0x16) and index 1.
    EXPECT_EQ(key, 0x0906031601ull);
    const uint8_t expected[] = {6, 3, 22, 1, 9};
    for (uint8_t element = 0; element < 5; ++element) EXPECT_EQ(Link::getStreamKeyElement(key, element), expected[element]);
    // Element numbers past the subindex give 0.
    EXPECT_EQ(Link::getStreamKeyElement(key, 5), 0);
}

TEST(LinkStream, SamplesOfEveryTypeDecode) {
    struct Case {
        uint8_t type;
        uint32_t value;
        uint8_t subindex;
    };
    for (const Case& c : {Case{1, 0xAB, 0}, Case{2, 0xABCD, 0}, Case{3, 0xABCDEF01, 0}, Case{5, 0xAB, 9},
                          Case{6, 0xABCD, 9}, Case{7, 0xABCDEF01, 9}}) {
        SCOPED_TRACE(static_cast<int>(c.type));
        Owned packet = packetOf(6, sampleData(c.type, c.value));
        uint8_t type = 0;
        EXPECT_TRUE(Link::getStreamPacketType(packet.get(), &type));
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(Link::isSubindexType(type), c.type >= 5);
        EXPECT_TRUE(Link::isStreamSample(packet.get()));
        uint64_t timestamp = 0;
        uint32_t value = 0;
        // Starts non-zero so the check proves 0 is written for types without a subindex.
        uint8_t subindex = 0xEE;
        ASSERT_EQ(Link::getStreamSample(packet.get(), &timestamp, &value, &subindex), aErrNone);
        EXPECT_EQ(timestamp, 0x0102030405060708ull);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(subindex, c.subindex);
        // All outputs may be null.
        EXPECT_EQ(Link::getStreamSample(packet.get(), nullptr, nullptr, nullptr), aErrNone);
    }
    uint32_t high = 0, low = 0;
    Link::getTimestampParts(0x0102030405060708ull, &high, &low);
    EXPECT_EQ(high, 0x01020304u);
    EXPECT_EQ(low, 0x05060708u);
}

TEST(LinkStream, PacketsThatAreNoSamples) {
    // Type byte 8: no stream packet type at all.
    std::vector<uint8_t> data = sampleData(1, 5);
    // Byte 8 lies outside the sample type range while the sequence byte stays 0.
    data[3] = 8;
    uint8_t type = 0xEE;
    EXPECT_FALSE(Link::getStreamPacketType(packetOf(6, data).get(), &type));
    // The type output is set even on failure, to a value equal to 0.
    EXPECT_EQ(type, 0);
    EXPECT_EQ(Link::getStreamSample(packetOf(6, data).get(), nullptr, nullptr, nullptr), aErrPacket);
    // Type 1 one byte too long: a stream packet, but no sample.
    data = sampleData(1, 5);
    // Inserted before the sequence byte, so the last byte stays 0 but the type 1 packet is 15
    // bytes instead of 14.
    data.insert(data.end() - 1, 0);
    EXPECT_TRUE(Link::getStreamPacketType(packetOf(6, data).get(), &type));
    EXPECT_FALSE(Link::isStreamSample(packetOf(6, data).get()));
    EXPECT_EQ(Link::getStreamSample(packetOf(6, data).get(), nullptr, nullptr, nullptr), aErrPacket);
    // A non-zero sequence byte makes it part of a byte string.
    data = sampleData(3, 5);
    data.back() = 0x81;
    EXPECT_TRUE(Link::getStreamPacketType(packetOf(6, data).get(), &type));
    EXPECT_EQ(type, Link::STREAM_PACKET_BYTES);
    EXPECT_EQ(Link::getStreamSample(packetOf(6, data).get(), nullptr, nullptr, nullptr), aErrSize);
    // Replies and non-UEI commands are never stream packets.
    data = sampleData(3, 5);
    data[1] |= 0x40;
    EXPECT_FALSE(Link::isStreamPacket(packetOf(6, data).get()));
    data = sampleData(3, 5);
    data[0] = 4;
    EXPECT_FALSE(Link::isStreamPacket(packetOf(6, data).get()));
}

TEST(LocklessQueue, HoldsOneLessThanItsCapacityInOrder) {
    LocklessQueue_SPSC<int> queue(500);
    for (int i = 0; i < 499; ++i) ASSERT_TRUE(queue.push(int{i}));
    // Capacity 500 holds only 499 items, so the next push fails.
    EXPECT_FALSE(queue.push(500));
    int out = -1;
    for (int i = 0; i < 499; ++i) {
        ASSERT_TRUE(queue.pop(out));
        EXPECT_EQ(out, i);
    }
    EXPECT_FALSE(queue.pop(out));
}

TEST(LocklessQueue, OneProducerAndOneConsumerLoseNothing) {
    LocklessQueue_SPSC<std::unique_ptr<int>> queue(16);
    constexpr int kCount = 100000;
    std::thread producer([&] {
        for (int i = 0; i < kCount;) {
            auto value = std::make_unique<int>(i);
            // i advances only on a successful push, so every number is pushed exactly once.
            if (queue.push(std::move(value))) ++i;
            else std::this_thread::yield();
        }
    });
    int expected = 0;
    std::unique_ptr<int> out;
    while (expected < kCount) {
        if (!queue.pop(out)) {
            std::this_thread::yield();
            continue;
        }
        // Values must arrive in push order, none lost or repeated.
        ASSERT_EQ(*out, expected);
        ++expected;
    }
    producer.join();
}

TEST(LinkStream, OperationsWithoutAConnection) {
    Link link("unconnected");
    // Odd modules are refused before the connection is looked at.
    EXPECT_EQ(link.registerStreamCallback(3, 3, 22, 0, true, nullptr, nullptr), aErrParam);
    EXPECT_EQ(link.registerStreamCallback(0xFF, 3, 22, 0, true, nullptr, nullptr), aErrParam);
    // An even module passes that check and fails when the filter cannot be installed; the failed
    // registration is undone, as the next checks show.
    EXPECT_EQ(link.enableStream(6, 3, 22, 0, true), aErrConnection);
    EXPECT_TRUE(link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    uint32_t value = 0;
    // aErrNotFound, since the failed enable left nothing in the table.
    EXPECT_EQ(link.getStreamValue(6, 3, 22, 0, 0, &value), aErrNotFound);
    Link::StreamStatusEntry entries[2];
    size_t count = 0;
    // The connection check comes before the argument checks here.
    EXPECT_EQ(link.getStreamStatus(6, 3, 0xFF, 0, 0xFF, entries, 2, &count), aErrConnection);
    uint8_t state = 0;
    EXPECT_EQ(link.isLinkStreaming(6, &state), aErrConnection);

    EXPECT_EQ(link.enablePacketLog("/dev/null"), aErrConfiguration);
    EXPECT_EQ(link.disablePacketLog(), aErrConfiguration);

    uint8_t buffer[8] = {};
    size_t size = 0;
    EXPECT_EQ(link.storeSlotCapacity(6, 0, 0, &size), aErrConnection);
    // A null output is refused before the connection check, as in the other slot calls below.
    EXPECT_EQ(link.storeSlotSize(6, 0, 0, nullptr), aErrParam);
    EXPECT_EQ(link.loadStoreSlot(6, 0, 0, nullptr, 1), aErrParam);
    EXPECT_EQ(link.loadStoreSlot(6, 0, 0, buffer, 1), aErrConnection);
    EXPECT_EQ(link.unloadStoreSlot(6, 0, 0, buffer, sizeof buffer, nullptr), aErrParam);
    EXPECT_EQ(link.unloadStoreSlot(6, 0, 0, buffer, sizeof buffer, &size), aErrConnection);
    EXPECT_EQ(link.getFactoryData(6, 1, buffer, sizeof buffer, &size), aErrConnection);
    EXPECT_EQ(link.setFactoryData(6, 1, buffer, 0), aErrConnection);

    // Entities without a module, and a module's log without a connection.
    EntityClass entity;
    // A default-constructed entity has no module and refuses with aErrResource.
    EXPECT_EQ(entity.setStreamEnabled(true), aErrResource);
    EXPECT_EQ(entity.registerOptionCallback(1, true, nullptr, nullptr), aErrResource);
    EXPECT_EQ(entity.getStreamStatus(entries, 2, &count), aErrResource);
    Module module(6);
    EXPECT_EQ(module.enablePacketLog("/dev/null"), aErrConfiguration);
    EXPECT_EQ(module.disablePacketLog(), aErrConfiguration);
}

}  // namespace
