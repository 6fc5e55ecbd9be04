/*
 * Exercises the packet FIFO through its public calls only. Each fixture test gets a fresh FIFO,
 * which the fixture destroys unless the test already did and left the id 0. Test packets carry a
 * tag in their second data byte so order can be checked, and a Filter accepts by address while
 * counting how often it was asked, which proves each packet is offered once. Threads from
 * std::async act as waiting consumers, and their futures are waited on with bounds so that a lost
 * wake-up fails the test instead of hanging it.
 */
#include "packetfifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Two data bytes: a constant first byte, then the tag that tests read back.
aPacket* make(uint8_t address, uint8_t tag = 0) {
    const uint8_t data[] = {23, tag};
    return aPacket_CreateWithData(address, sizeof data, data);
}

// Puts a packet and releases the caller's own copy.
aErr put(uint64_t id, uint8_t address, uint8_t tag = 0) {
    // The FIFO stores its own copy, so the caller's packet can be destroyed at once.
    aPacket* p = make(address, tag);
    const aErr err = aPacketFifo_Put(id, p);
    aPacket_Destroy(&p);
    return err;
}

// Destroys whatever a removal returned, even when an assertion leaves the test early; tag() is -1
// when nothing was returned.
struct Taken {
    aPacket* packet;
    explicit Taken(aPacket* p) : packet(p) {}
    ~Taken() { aPacket_Destroy(&packet); }
    int tag() const { return packet ? packet->data[1] : -1; }
};

// Accepts packets whose address matches. The call count is atomic because the filter may run on a
// waiter thread while the test thread reads it.
struct Filter {
    uint8_t address;
    std::atomic<int> calls{0};
    static bool accept(const aPacket* packet, void* ref) {
        auto* self = static_cast<Filter*>(ref);
        self->calls++;
        return packet->address == self->address;
    }
};

// The id is 0 when creation failed or a test destroyed the FIFO itself, and then no second destroy
// is attempted.
struct FifoFixture : ::testing::Test {
    uint64_t id = aPacketFifo_Create();
    ~FifoFixture() override {
        if (id) aPacketFifo_Destroy(&id);
    }
};

TEST_F(FifoFixture, KeepsOrderAndHandsOutCopies) {
    ASSERT_NE(id, 0u);
    aPacket* mine = make(4, 1);
    ASSERT_EQ(aPacketFifo_Put(id, mine), aErrNone);
    // Changing and destroying the original after Put must not reach the queued copy, which still
    // reads tag 1.
    mine->data[1] = 99;
    aPacket_Destroy(&mine);
    ASSERT_EQ(put(id, 4, 2), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(id), 2u);
    Taken first(aPacketFifo_Get(id)), second(aPacketFifo_Get(id)), none(aPacketFifo_Get(id));
    EXPECT_EQ(first.tag(), 1);
    EXPECT_EQ(second.tag(), 2);
    EXPECT_EQ(none.packet, nullptr);
}

// 1000 packets fit. The 1001st makes the length 1001, over the limit, so the queue, that packet
// included, is emptied while Put still reports aErrNone. The next put starts a fresh queue.
TEST_F(FifoFixture, OverflowEmptiesTheQueueSilently) {
    for (int i = 0; i < aPACKETFIFO_MAX_LENGTH; ++i) ASSERT_EQ(put(id, 4), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(id), 1000u);
    EXPECT_EQ(put(id, 4), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(id), 0u);
    EXPECT_EQ(put(id, 4, 7), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(id), 1u);
    Taken t(aPacketFifo_Await(id, 0));
    EXPECT_EQ(t.tag(), 7);
}

TEST_F(FifoFixture, AwaitWithZeroTimeout) {
    // A zero timeout checks the queue once and returns at once.
    Taken none(aPacketFifo_Await(id, 0));
    EXPECT_EQ(none.packet, nullptr);
    Filter filter{4};
    Taken noneFirst(aPacketFifo_AwaitFirst(id, Filter::accept, &filter, 0));
    EXPECT_EQ(noneFirst.packet, nullptr);
    put(id, 2, 1);
    put(id, 4, 2);
    Taken oldest(aPacketFifo_Await(id, 0));
    EXPECT_EQ(oldest.tag(), 1);
    // Only the address-4 packet is left after the plain Await took the oldest, so the filter
    // accepts it.
    Taken match(aPacketFifo_AwaitFirst(id, Filter::accept, &filter, 0));
    EXPECT_EQ(match.tag(), 2);
}

// The address-2 packet is offered and rejected, then the address-4 one is accepted: two calls, and
// the rejected packet stays queued.
TEST_F(FifoFixture, AwaitFirstOffersEachQueuedPacketOnce) {
    put(id, 2, 1);
    put(id, 4, 2);
    Filter filter{4};
    Taken match(aPacketFifo_AwaitFirst(id, Filter::accept, &filter, 100));
    EXPECT_EQ(match.tag(), 2);
    EXPECT_EQ(filter.calls.load(), 2);
    EXPECT_EQ(aPacketFifo_GetLength(id), 1u);
    Taken left(aPacketFifo_Get(id));
    EXPECT_EQ(left.packet->address, 2);
}

// Each put wakes the waiter, but the examined mark limits every wake to packets newer than those
// already offered. Three rejects plus one accept make four calls, and the three rejected packets
// remain.
TEST_F(FifoFixture, AwaitFirstOffersArrivingPacketsOnceEach) {
    Filter filter{4};
    std::atomic<bool> waiting{false};
    auto waiter = std::async(std::launch::async, [&] {
        waiting = true;
        return aPacketFifo_AwaitFirst(id, Filter::accept, &filter, 10000);
    });
    while (!waiting) std::this_thread::yield();
    for (uint8_t tag = 1; tag <= 3; ++tag) {
        put(id, 2, tag);
        std::this_thread::sleep_for(5ms);
    }
    put(id, 4, 9);
    Taken match(waiter.get());
    EXPECT_EQ(match.tag(), 9);
    EXPECT_EQ(filter.calls.load(), 4);
    EXPECT_EQ(aPacketFifo_GetLength(id), 3u);
}

TEST_F(FifoFixture, AwaitFirstAfterKeepsTheExaminedMarkAcrossCalls) {
    Filter filter{4};
    int64_t examined = aPACKETFIFO_NONE_EXAMINED;
    put(id, 2, 1);
    // The first call offers tag 1 and moves the mark past it, the second offers only tag 2 and the
    // third only tag 3.
    Taken none(aPacketFifo_AwaitFirstAfter(id, Filter::accept, &filter, 0, &examined));
    EXPECT_EQ(none.packet, nullptr);
    put(id, 2, 2);
    Taken stillNone(aPacketFifo_AwaitFirstAfter(id, Filter::accept, &filter, 0, &examined));
    EXPECT_EQ(stillNone.packet, nullptr);
    put(id, 4, 3);
    Taken match(aPacketFifo_AwaitFirstAfter(id, Filter::accept, &filter, 100, &examined));
    EXPECT_EQ(match.tag(), 3);
    // Three packets, three offers, though the first was queued for all three calls.
    EXPECT_EQ(filter.calls.load(), 3);
    // A null mark is refused with null.
    EXPECT_EQ(aPacketFifo_AwaitFirstAfter(id, Filter::accept, &filter, 0, nullptr), nullptr);
}

TEST_F(FifoFixture, PutManyQueuesAllInOrderOrNothing) {
    std::vector<aPacket*> owned = {make(4, 1), make(4, 2), make(4, 3)};
    std::vector<const aPacket*> batch(owned.begin(), owned.end());
    ASSERT_EQ(aPacketFifo_PutMany(id, batch.data(), batch.size()), aErrNone);
    // A zeroed packet fails validation. Every packet is checked before any copy, so the whole
    // batch is refused and the length stays 3.
    aPacket bad{};
    batch.push_back(&bad);
    EXPECT_EQ(aPacketFifo_PutMany(id, batch.data(), batch.size()), aErrParam);
    EXPECT_EQ(aPacketFifo_PutMany(id, nullptr, 1), aErrParam);
    EXPECT_EQ(aPacketFifo_GetLength(id), 3u);
    for (int tag = 1; tag <= 3; ++tag) {
        Taken t(aPacketFifo_Get(id));
        EXPECT_EQ(t.tag(), tag);
    }
    // The overflow rule holds inside a batch: the packet past the limit
    // empties the queue and the rest of the batch starts it again.
    for (int i = 0; i < aPACKETFIFO_MAX_LENGTH - 1; ++i) ASSERT_EQ(put(id, 4), aErrNone);
    batch.pop_back();
    // After 999 puts, the batch's first packet makes 1000, the second makes 1001 and clears the
    // queue, and the third alone remains, with tag 3.
    ASSERT_EQ(aPacketFifo_PutMany(id, batch.data(), batch.size()), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(id), 1u);
    Taken last(aPacketFifo_Get(id));
    EXPECT_EQ(last.tag(), 3);
    for (aPacket* p : owned) aPacket_Destroy(&p);
}

TEST_F(FifoFixture, DestructionWakesWaiters) {
    Filter filter{4};
    // Both wait up to 60 s. The 20 ms sleep gives them time to block, so destruction must wake
    // them to return null.
    auto plain = std::async(std::launch::async, [&] { return aPacketFifo_Await(id, 60000); });
    auto filtered = std::async(std::launch::async,
                               [&] { return aPacketFifo_AwaitFirst(id, Filter::accept, &filter, 60000); });
    std::this_thread::sleep_for(20ms);
    uint64_t copy = id;
    ASSERT_EQ(aPacketFifo_Destroy(&id), aErrNone);
    EXPECT_EQ(id, 0u);
    // Bounded so that a missed wake-up fails the test instead of hanging it.
    ASSERT_EQ(plain.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(filtered.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(plain.get(), nullptr);
    EXPECT_EQ(filtered.get(), nullptr);
    // The saved id is already unregistered, so a second destroy finds nothing.
    EXPECT_EQ(aPacketFifo_Destroy(&copy), aErrNotFound);
}

TEST_F(FifoFixture, AwaitNotEmptyWaitsWithoutTaking) {
    EXPECT_FALSE(aPacketFifo_AwaitNotEmpty(id, 0));
    // It returns once a packet arrives but takes nothing, so the length stays 1 and Get still
    // returns it.
    auto waiter = std::async(std::launch::async, [&] { return aPacketFifo_AwaitNotEmpty(id, 10000); });
    std::this_thread::sleep_for(20ms);
    put(id, 4, 1);
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_TRUE(aPacketFifo_AwaitNotEmpty(id, 0));
    EXPECT_EQ(aPacketFifo_GetLength(id), 1u);
    Taken first(aPacketFifo_Get(id));
    EXPECT_EQ(first.tag(), 1);

    // Destroying the FIFO wakes this waiter with false instead of letting it sleep 60 s.
    auto orphan = std::async(std::launch::async, [&] { return aPacketFifo_AwaitNotEmpty(id, 60000); });
    std::this_thread::sleep_for(20ms);
    uint64_t stale = id;
    ASSERT_EQ(aPacketFifo_Destroy(&id), aErrNone);
    ASSERT_EQ(orphan.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(orphan.get());
    EXPECT_FALSE(aPacketFifo_AwaitNotEmpty(stale, 0));
}

TEST_F(FifoFixture, DrainKeepsOrderOfTheRest) {
    // Odd tags go to address 2 and even tags to address 4. The drain offers all six once, removes
    // 2, 4 and 6, and keeps 1, 3, 5 in order.
    for (uint8_t tag = 1; tag <= 6; ++tag) put(id, tag % 2 ? 2 : 4, tag);
    Filter filter{4};
    EXPECT_EQ(aPacketFifo_DrainPackets(id, Filter::accept, &filter), 3u);
    EXPECT_EQ(filter.calls.load(), 6);
    std::vector<int> tags;
    while (aPacket* p = aPacketFifo_Get(id)) {
        tags.push_back(p->data[1]);
        aPacket_Destroy(&p);
    }
    EXPECT_EQ(tags, (std::vector<int>{1, 3, 5}));
    put(id, 4);
    put(id, 4);
    // A filter matching nothing removes none; one matching both removes both and empties the
    // queue.
    Filter none{8};
    EXPECT_EQ(aPacketFifo_DrainPackets(id, Filter::accept, &none), 0u);
    Filter all{4};
    EXPECT_EQ(aPacketFifo_DrainPackets(id, Filter::accept, &all), 2u);
    EXPECT_EQ(aPacketFifo_GetLength(id), 0u);
}

TEST_F(FifoFixture, GetFirstLeavesOthersAndWindowFollowsRemovals) {
    put(id, 2, 1);
    put(id, 4, 2);
    put(id, 4, 3);
    Filter filter{4};
    // GetFirst takes tag 2 from the middle, leaving tags 1 and 3 queued in order.
    Taken a(aPacketFifo_GetFirst(id, Filter::accept, &filter));
    EXPECT_EQ(a.tag(), 2);
    Taken oldest(aPacketFifo_Get(id));
    EXPECT_EQ(oldest.tag(), 1);
    // The examined mark starts at the new oldest packet, so it is still offered.
    Taken b(aPacketFifo_AwaitFirst(id, Filter::accept, &filter, 0));
    EXPECT_EQ(b.tag(), 3);
}

// After destruction, every call on the stale id reports nothing, aErrParam or aErrNotFound.
TEST(aPacketFifo, UnregisteredIdsAndInvalidPackets) {
    uint64_t id = aPacketFifo_Create();
    uint64_t stale = id;
    ASSERT_EQ(aPacketFifo_Destroy(&id), aErrNone);
    Filter filter{4};
    EXPECT_EQ(put(stale, 4), aErrParam);
    EXPECT_EQ(aPacketFifo_Get(stale), nullptr);
    EXPECT_EQ(aPacketFifo_Await(stale, 0), nullptr);
    EXPECT_EQ(aPacketFifo_GetFirst(stale, Filter::accept, &filter), nullptr);
    EXPECT_EQ(aPacketFifo_AwaitFirst(stale, Filter::accept, &filter, 0), nullptr);
    EXPECT_EQ(aPacketFifo_DrainPackets(stale, Filter::accept, &filter), 0u);
    EXPECT_EQ(aPacketFifo_GetLength(stale), 0u);
    EXPECT_EQ(aPacketFifo_Destroy(&stale), aErrNotFound);
    EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);

    uint64_t live = aPacketFifo_Create();
    // Ids are not reused, so the new FIFO cannot answer to the stale id.
    EXPECT_NE(live, stale);
    // A zeroed packet and a null one are both refused, and nothing is queued.
    aPacket fake{};
    EXPECT_EQ(aPacketFifo_Put(live, &fake), aErrParam);
    EXPECT_EQ(aPacketFifo_Put(live, nullptr), aErrParam);
    EXPECT_EQ(aPacketFifo_GetLength(live), 0u);
    aPacketFifo_Destroy(&live);
}

TEST(aPacketFifo, ProducersAndConsumersLoseNothing) {
    uint64_t id = aPacketFifo_Create();
    // Three producers at 250 each make 750 packets, below the 1000 limit, so no overflow clear can
    // lose any.
    constexpr int kPerProducer = 250;  // tags fit one data byte
    std::vector<std::thread> producers;
    for (uint8_t p = 1; p <= 3; ++p) {
        producers.emplace_back([id, p] {
            for (int i = 0; i < kPerProducer; ++i) put(id, static_cast<uint8_t>(p * 2), static_cast<uint8_t>(i));
        });
    }
    // Indexed by address; the producers use 2, 4 and 6, so 8 slots suffice.
    std::vector<int> lastTag(8, -1);
    int received = 0;
    while (received < 3 * kPerProducer) {
        // Bounded at 10 s so that a lost wake-up fails the assertion instead of blocking forever.
        aPacket* packet = aPacketFifo_Await(id, 10000);
        ASSERT_NE(packet, nullptr);
        // Each producer's packets arrive in the order it put them.
        EXPECT_GT(packet->data[1], lastTag[packet->address]);
        lastTag[packet->address] = packet->data[1];
        aPacket_Destroy(&packet);
        received++;
    }
    for (auto& t : producers) t.join();
    aPacketFifo_Destroy(&id);
}

}  // namespace
