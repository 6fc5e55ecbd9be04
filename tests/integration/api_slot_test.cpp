// Store slots and factory data against the simulated device over TCP/IP.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "Module.h"
#include "aDefs.h"
#include "api_support.h"
#include "sim_module.h"
#include "sim_slots.h"

using namespace Quenmark::Vorlestan;

namespace {

using Bytes = std::vector<uint8_t>;
// Address of the simulated module; every slot and factory call in this file is aimed at it.
constexpr uint8_t kModule = 6;

// Bytes counting up from start, wrapping past 255 as uint8_t does; counting(3) is {1, 2, 3}, which
// makes any misplaced chunk show in a comparison.
Bytes counting(size_t n, uint8_t start = 1) {
    Bytes bytes(n);
    std::iota(bytes.begin(), bytes.end(), start);
    return bytes;
}

// Connects each test to a fresh simulator and gives the slot keyed {1, 2} a capacity of 100 bytes,
// so loads up to 100 bytes fit and 101 do not.
struct Slots : testing::Test {
    void SetUp() override {
        ASSERT_EQ(module.setConfig(apitest::directConfig()), aErrNone);
        ASSERT_EQ(module.connectFromSpec(sim.spec()), aErrNone);
        link = module.getLink();
        // The simulator serves from its own thread, so every access to its slot state is made
        // under the slot mutex.
        std::lock_guard<std::mutex> lock(slots().mutex);
        slots().slots[{1, 2}].capacity = 100;
    }
    sim::SimSlotState& slots() { return *sim.state->slots; }
    // Returns a copy taken under the lock, so the test can inspect it while the simulator may
    // still be running.
    std::vector<Bytes> requests() {
        std::lock_guard<std::mutex> lock(slots().mutex);
        return slots().requests;
    }
    void setContent(const Bytes& content) {
        std::lock_guard<std::mutex> lock(slots().mutex);
        slots().slots[{1, 2}].content = content;
    }

    apitest::SimTcpDevice sim;
    Module module{2};
    Link* link = nullptr;
};

// The open request names the two slot keys. Each write carries cmdSLOT, 7 and the handle, then at
// most 25 data bytes, so 60 bytes go as 25, 25 and 10. The close is cmdSLOT, 8 and the handle,
// making five requests in all.
TEST_F(Slots, LoadingSixtyBytesSendsTwentyFiveTwentyFiveTenThenCloses) {
    const Bytes data = counting(60);
    ASSERT_EQ(link->loadStoreSlot(kModule, 1, 2, data.data(), data.size()), aErrNone);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0], (Bytes{cmdSLOT, 4, 1, 2}));
    // The handle the device gave at open is taken from the first write, since only requests are
    // recorded.
    const uint8_t handle = sent[1][2];
    const size_t lengths[] = {25, 25, 10};
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const Bytes& write = sent[1 + i];
        EXPECT_EQ(Bytes(write.begin(), write.begin() + 3), (Bytes{cmdSLOT, 7, handle}));
        EXPECT_EQ(Bytes(write.begin() + 3, write.end()), Bytes(data.begin() + at, data.begin() + at + lengths[i]));
        at += lengths[i];
    }
    EXPECT_EQ(sent[4], (Bytes{cmdSLOT, 8, handle}));

    // Read back, the size is the 60 bytes loaded and the capacity is still the 100 seeded by
    // SetUp.
    size_t size = 0, capacity = 0;
    EXPECT_EQ(link->storeSlotSize(kModule, 1, 2, &size), aErrNone);
    EXPECT_EQ(size, 60u);
    EXPECT_EQ(link->storeSlotCapacity(kModule, 1, 2, &capacity), aErrNone);
    EXPECT_EQ(capacity, 100u);
    uint8_t back[60] = {};
    EXPECT_EQ(link->unloadStoreSlot(kModule, 1, 2, back, sizeof back, &size), aErrNone);
    EXPECT_EQ(size, 60u);
    EXPECT_EQ(Bytes(back, back + size), data);
}

TEST_F(Slots, AWrongSumGivesIOAndTheSlotIsStillClosed) {
    {
        std::lock_guard<std::mutex> lock(slots().mutex);
        // One write is answered with a wrong sum, so the load stops after its first 25 of 30
        // bytes.
        slots().wrongWriteSums = 1;
    }
    const Bytes data = counting(30);
    EXPECT_EQ(link->loadStoreSlot(kModule, 1, 2, data.data(), data.size()), aErrIO);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);  // open, the first write, close
    // Subcommand 8 is the close, sent even though the load failed.
    EXPECT_EQ(sent.back()[1], 8);
}

// The same missing slot gives aErrMedia when loading (the open fails) but aErrNotFound when asking
// its size.
TEST_F(Slots, ErrorsOfTheDevice) {
    const Bytes data = counting(10);
    // No such slot: the open fails.
    EXPECT_EQ(link->loadStoreSlot(kModule, 9, 9, data.data(), data.size()), aErrMedia);
    size_t size = 0;
    EXPECT_EQ(link->storeSlotSize(kModule, 9, 9, &size), aErrNotFound);
    // More than the slot holds: the device's own code.
    const Bytes big = counting(101);
    EXPECT_EQ(link->loadStoreSlot(kModule, 1, 2, big.data(), big.size()), aErrOverrun);
    // After the device refuses the oversized load, the last request is still a close.
    EXPECT_EQ(requests().back()[1], 8);
}

// 40 stored bytes into a 30-byte buffer: the first 30 are copied, length reports 30 and the result
// is aErrOverrun.
TEST_F(Slots, UnloadingIntoASmallerBufferReadsWhatFitsAndSaysOverrun) {
    setContent(counting(40));
    uint8_t buffer[30] = {};
    size_t length = 0;
    EXPECT_EQ(link->unloadStoreSlot(kModule, 1, 2, buffer, sizeof buffer, &length), aErrOverrun);
    EXPECT_EQ(length, 30u);
    EXPECT_EQ(Bytes(buffer, buffer + 30), counting(30));
}

TEST_F(Slots, AReadTimeoutIsTheResultEvenWhenTheCloseWorks) {
    setContent(counting(10));
    {
        std::lock_guard<std::mutex> lock(slots().mutex);
        // With reads unanswered, the unload times out; length keeps its 77, so it is written only
        // on success.
        slots().silentReads = true;
    }
    uint8_t buffer[10];
    size_t length = 77;
    EXPECT_EQ(link->unloadStoreSlot(kModule, 1, 2, buffer, sizeof buffer, &length), aErrTimeout);
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(requests().back()[1], 8);
}

// Replaces the simulator's factory handler with one that answers every request with an error reply
// of the full packet length. A 26-byte buffer cannot hold it and gives aErrOverrun, while a
// 64-byte buffer lets the device's aErrNotFound come through.
TEST_F(Slots, FactoryErrorReplyThatReachesTheCapacityIsAnOverrun) {
    // A full-length error reply: its data bytes alone fill the buffer.
    sim.device.setHandler(cmdFACTORY, [](sim::SimDevice& d, const sim::SimPacket& p) {
        sim::SimPacket reply;
        reply.address = p.address;
        reply.length = aMAX_PACKET_DATA;
        reply.data[0] = cmdFACTORY;
        // Keeps the low four bits of the request's second byte and sets the top bit.
        reply.data[1] = static_cast<uint8_t>(0x80 | (p.data[1] & 0x0F));
        reply.data[2] = aErrNotFound;
        d.send(reply);
    });
    uint8_t small[26];
    size_t length = 0;
    EXPECT_EQ(link->getFactoryData(kModule, 3, small, sizeof small, &length), aErrOverrun);
    uint8_t roomy[64];
    EXPECT_EQ(link->getFactoryData(kModule, 3, roomy, sizeof roomy, &length), aErrNotFound);
}

// 60 bytes go as 26, 26 and 8 in packets of two header bytes plus data; only the first has the
// 0x40 bit. An end packet {cmdFACTORY, 0x20, 0, 60} follows, carrying the total length.
TEST_F(Slots, FactoryDataRoundTripsInChunksOfTwentySix) {
    const Bytes data = counting(60);
    ASSERT_EQ(link->setFactoryData(kModule, 3, data.data(), data.size()), aErrNone);
    auto sent = requests();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0][1], 0x40 | 0x10 | 3);
    EXPECT_EQ(sent[0].size(), 28u);
    EXPECT_EQ(sent[1][1], 0x10 | 3);
    EXPECT_EQ(sent[2].size(), 2u + 8);
    EXPECT_EQ(sent[3], (Bytes{cmdFACTORY, 0x20, 0, 60}));

    uint8_t buffer[64] = {};
    size_t length = 0;
    ASSERT_EQ(link->getFactoryData(kModule, 3, buffer, sizeof buffer, &length), aErrNone);
    EXPECT_EQ(length, 60u);
    EXPECT_EQ(Bytes(buffer, buffer + length), data);
    // The get adds nothing after the set's end packet in the recorded requests.
    EXPECT_EQ(requests().back(), (Bytes{cmdFACTORY, 0x20, 0, 60}));

    // A full reply that reaches the buffer's capacity is an overrun.
    uint8_t small[26];
    EXPECT_EQ(link->getFactoryData(kModule, 3, small, sizeof small, &length), aErrOverrun);
    // A selector without data: the device's code.
    EXPECT_EQ(link->getFactoryData(kModule, 5, buffer, sizeof buffer, &length), aErrNotFound);
}

// With no data, no chunk is sent; the end packet alone goes, with a length of 0.
TEST_F(Slots, SettingNoFactoryDataSendsOnlyTheEnd) {
    ASSERT_EQ(link->setFactoryData(kModule, 2, nullptr, 0), aErrNone);
    EXPECT_EQ(requests(), (std::vector<Bytes>{{cmdFACTORY, 0x20, 0, 0}}));
}

}  // namespace

namespace {

// The program's options give a device that streams, holds a slot and a
// factory block from the start.
TEST(SimDeviceOptions, StreamSlotAndFactoryOptionsSeedTheDevice) {
    // Each badly formed value makes applyOption return false, and the streamed string is printed
    // with a failed check.
    sim::SimSettings settings;
    for (const char* bad : {"3:22", "3:22:0:4", "3:64:0", "3:22:0:3:0", "3:22:x"})
        EXPECT_FALSE(sim::applyOption(settings, "stream", bad)) << bad;
    for (const char* bad : {"1", "1:2:3:ABC", "1:2:1:AABB", "1:256"}) EXPECT_FALSE(sim::applyOption(settings, "slot", bad)) << bad;
    for (const char* bad : {"16:AA", "1", "1:G0"}) EXPECT_FALSE(sim::applyOption(settings, "factory", bad)) << bad;
    ASSERT_TRUE(sim::applyOption(settings, "stream", "3:22:0:1:2000:3"));
    // A slot value gives the two keys, a capacity and hex content; the three bytes read back
    // below.
    ASSERT_TRUE(sim::applyOption(settings, "slot", "1:2:100:0A0B0C"));
    ASSERT_TRUE(sim::applyOption(settings, "factory", "0x3:DEADBEEF"));

    apitest::SimTcpDevice sim(settings);
    Module module(2);
    ASSERT_EQ(module.setConfig(apitest::directConfig()), aErrNone);
    ASSERT_EQ(module.connectFromSpec(sim.spec()), aErrNone);
    Link* link = module.getLink();
    uint8_t buffer[16] = {};
    size_t length = 0;
    ASSERT_EQ(link->unloadStoreSlot(kModule, 1, 2, buffer, sizeof buffer, &length), aErrNone);
    EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{0x0A, 0x0B, 0x0C}));
    ASSERT_EQ(link->getFactoryData(kModule, 3, buffer, sizeof buffer, &length), aErrNone);
    EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));

    std::mutex mutex;
    std::vector<uint32_t> values;
    // Keeps only packets getStreamSample can read; the mutex is needed because the link's worker
    // runs the callback.
    auto callback = [&](const aPacket* packet, void*) -> uint8_t {
        uint32_t value = 0;
        if (Link::getStreamSample(packet, nullptr, &value, nullptr) == aErrNone) {
            std::lock_guard<std::mutex> lock(mutex);
            values.push_back(value);
        }
        return 0;
    };
    ASSERT_EQ(link->registerStreamCallback(kModule, cmdSYSTEM, 22, 0, true, callback, nullptr), aErrNone);
    // Polls for up to 2000 × 5 ms, about 10 s, until three values arrive.
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (values.size() >= 3) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Taken off before the values are read: the worker has ended by then.
    ASSERT_EQ(link->registerStreamCallback(kModule, cmdSYSTEM, 22, 0, false, nullptr, nullptr), aErrNone);
    // Equality with exactly {1, 2, 3} shows the samples came in order and that no fourth one
    // arrived.
    EXPECT_EQ(values, (std::vector<uint32_t>{1, 2, 3}));
}

}  // namespace
