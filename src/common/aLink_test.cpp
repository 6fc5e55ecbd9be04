#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "unix_thread.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The host end of a socket pair as a link stream; reads wait briefly so an
// idle reader sleeps.
aErr pairGet(uint8_t* byte, void* ref) {
    const int fd = *static_cast<int*>(ref);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) return aErrNotReady;
    const ssize_t n = recv(fd, byte, 1, MSG_DONTWAIT);
    if (n == 1) return aErrNone;
    return n < 0 && errno == EAGAIN ? aErrNotReady : aErrIO;
}

aErr pairWrite(const uint8_t* data, size_t length, void* ref) {
    const int fd = *static_cast<int*>(ref);
    while (length > 0) {
        const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0) return aErrIO;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return aErrNone;
}

aErr pairPut(const uint8_t* byte, void* ref) {
    return pairWrite(byte, 1, ref);
}

aErr pairDelete(void* ref) {
    auto* fd = static_cast<int*>(ref);
    close(*fd);
    delete fd;
    return aErrNone;
}

// A socket pair: the link's stream on one end, the device's bytes on the other.
struct Pair {
    int device = -1;
    aStream* stream = nullptr;
    Pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        device = fds[1];
        stream = aStream_Create(pairGet, pairPut, pairWrite, pairDelete, new int(fds[0]));
    }
    ~Pair() { close(device); }

    // Up to n bytes, ending early when none come for waitMs.
    Bytes read(size_t n, int waitMs = 5000) {
        Bytes got;
        while (got.size() < n) {
            pollfd p{device, POLLIN, 0};
            if (poll(&p, 1, waitMs) <= 0) break;
            uint8_t buffer[4096];
            const ssize_t r = recv(device, buffer, std::min(sizeof buffer, n - got.size()), 0);
            if (r <= 0) break;
            got.insert(got.end(), buffer, buffer + r);
        }
        return got;
    }
};

aErr putTagged(int32_t id, uint8_t address, uint8_t tag) {
    const uint8_t data[2] = {0x55, tag};
    aPacket* packet = aPacket_CreateWithData(address, sizeof data, data);
    const aErr err = aLink_PutPacket(id, packet);
    aPacket_Destroy(&packet);
    return err;
}

TEST(LinkTable, IdsGrowAndLookupsFindTheNewestMatch) {
    const int32_t older = sCreate2(0x1234, 7, 9, kLinkTypeTCPIP);
    const int32_t newer = sCreate2(0x1234, 7, 9, kLinkTypeTCPIP);
    const int32_t usb = sCreate(0x1234, 0, kLinkTypeUSB);
    ASSERT_NE(older, 0);
    EXPECT_EQ(newer, older + 1);
    EXPECT_EQ(usb, newer + 1);

    EXPECT_EQ(sLookupEntryByIdentifier(0x1234, kLinkTypeTCPIP)->id, newer);
    EXPECT_EQ(sLookupEntryByIdentifier(0x1234, kLinkTypeUSB)->id, usb);
    EXPECT_EQ(sLookupEntryByIdentifier(0x1234, kLinkTypeSerial), nullptr);
    EXPECT_EQ(sLookupEntryByTrident(0x1234, 7, 9)->id, newer);
    EXPECT_EQ(sLookupEntryByTrident(0x1234, 7, 8), nullptr);
    EXPECT_EQ(sGetLink(usb), sLookupEntryByID(usb)->link);

    aLinkEntry* entry = sLookupEntryByID(older);
    EXPECT_EQ(sChangeUseCount(entry, 2), 2);
    EXPECT_EQ(sChangeUseCount(entry, -1), 1);

    for (int32_t id : {older, newer, usb}) {
        aLinkEntry* extracted = sExtractEntry(id);
        ASSERT_NE(extracted, nullptr);
        sFreeEntry(&extracted);
        EXPECT_EQ(extracted, nullptr);
        EXPECT_EQ(sLookupEntryByID(id), nullptr);
    }
    // Ids are never handed out twice.
    const int32_t next = sCreate(1, 0, kLinkTypeStream);
    EXPECT_EQ(next, usb + 1);
    int32_t doomed = next;
    aLink_Destroy(&doomed);
}

TEST(LinkApi, UnknownIdsAndMissingArgumentsChangeNothing) {
    int32_t unknown = 987654;
    EXPECT_EQ(aLink_GetStatus(unknown), (uint32_t)kLinkInvalid);
    EXPECT_EQ(aLink_Start(unknown), aErrParam);
    EXPECT_EQ(aLink_Stop(nullptr), aErrParam);
    EXPECT_EQ(aLink_Sync(unknown), aErrParam);
    EXPECT_EQ(aLink_Reset(unknown), aErrParam);
    EXPECT_EQ(aLink_ForceRoute(unknown, 1), aErrNotFound);
    EXPECT_EQ(aLink_EnablePooledPackets(unknown, true), aErrParam);
    EXPECT_EQ(aLink_InstallUserPacketFilter(unknown, nullptr, nullptr), aErrParam);
    aPacket* packet = aPacket_Create();
    EXPECT_EQ(aLink_PutPacket(unknown, packet), aErrParam);
    aPacket_Destroy(&packet);
    EXPECT_EQ(aLink_GetPacket(unknown), nullptr);
    EXPECT_EQ(aLink_AwaitPacket(unknown, 0), nullptr);
    EXPECT_EQ(aLink_DrainPackets(unknown, [](const aPacket*, void*) { return true; }, nullptr), 0u);
    EXPECT_EQ(aLink_Create(nullptr), 0);
    EXPECT_EQ(aLink_Init(unknown, nullptr), 0);
    EXPECT_EQ(aLink_Destroy(nullptr), aErrParam);
    EXPECT_EQ(aLink_Destroy(&unknown), aErrParam);
    EXPECT_EQ(unknown, 0);
    EXPECT_EQ(aLink_RegisterStreamFactory(8, nullptr), aErrParam);
    EXPECT_EQ(aLink_RegisterStreamFactory(-1, nullptr), aErrParam);
}

TEST(LinkApi, LinkWithoutStreamIsInvalidAndNeverStartsThreads) {
    int32_t id = sCreate(-1, 0, kLinkTypeStream);
    ASSERT_EQ(aLink_Init(id, nullptr), id);
    EXPECT_EQ(aLink_GetStatus(id), (uint32_t)kLinkInvalid);
    // Stop on a link that never ran leaves it stopping, without joining anything.
    EXPECT_EQ(aLink_Stop(sGetLink(id)), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), (uint32_t)kLinkStopping);
    // No factory for the type: the reset refuses.
    EXPECT_EQ(aLink_Reset(id), aErrParam);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_EQ(id, 0);
}

TEST(LinkApi, EntryWithoutInitialisedRecordIsDestroyedCleanly) {
    int32_t id = sCreate(-1, 0, kLinkTypeStream);
    EXPECT_EQ(aLink_ForceRoute(id, 1), aErrParam);
    EXPECT_EQ(aLink_GetStatus(id), (uint32_t)kLinkInvalid);
    // Neither FIFO exists, so the second FIFO destruction finds nothing.
    EXPECT_EQ(aLink_Destroy(&id), aErrNotFound);
    EXPECT_EQ(id, 0);
}

// Puts that write their packet themselves and puts that queue behind the
// writer (route packets keep it busy) must still leave each thread's
// packets on the wire in the order that thread put them.
TEST(LinkWriter, EachThreadsPacketsKeepTheirOrderAcrossDirectAndQueuedWrites) {
    Pair pair;
    ASSERT_NE(pair.stream, nullptr);
    int32_t id = aLink_Create(pair.stream);
    ASSERT_NE(id, 0);
    ASSERT_EQ(pair.read(3), (Bytes{0xAF, 1, 1}));

    constexpr int kPerThread = 250;
    const size_t expected = 2 * kPerThread * 4 + kPerThread * 3;
    // Read while the threads put, so that no write waits on a full socket.
    Bytes wire;
    std::thread device([&] { wire = pair.read(expected); });
    std::vector<std::thread> threads;
    for (uint8_t address : {0x04, 0x06}) {
        threads.emplace_back([id, address] {
            for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(putTagged(id, address, static_cast<uint8_t>(i)), aErrNone);
        });
    }
    threads.emplace_back([id] {
        for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(aLink_ForceRoute(id, 1), aErrNone);
    });
    for (auto& t : threads) t.join();
    device.join();
    ASSERT_EQ(wire.size(), expected);
    std::map<uint8_t, std::vector<int>> tags;
    int routes = 0;
    for (size_t at = 0; at + 1 < wire.size(); at += 2u + wire[at + 1]) {
        if (wire[at] == 0xAF) {
            ++routes;
        } else {
            ASSERT_EQ(wire[at + 1], 2) << "at byte " << at;
            tags[wire[at]].push_back(wire[at + 3]);
        }
    }
    EXPECT_EQ(routes, kPerThread);
    std::vector<int> inOrder(kPerThread);
    for (int i = 0; i < kPerThread; ++i) inOrder[i] = i;
    EXPECT_EQ(tags[0x04], inOrder);
    EXPECT_EQ(tags[0x06], inOrder);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

// Without running threads nothing may be written by the putting thread:
// puts wait in the queue and go out, in order, once the writer runs.
TEST(LinkWriter, PutsOnALinkThatIsNotRunningWaitInTheQueue) {
    Pair pair;
    ASSERT_NE(pair.stream, nullptr);
    int32_t id = sCreate(-1, 0, kLinkTypeStream);
    ASSERT_EQ(aLink_Init(id, pair.stream), id);
    sChangeUseCount(sLookupEntryByID(id), 1);
    for (uint8_t tag = 1; tag <= 3; ++tag) ASSERT_EQ(putTagged(id, 0x04, tag), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(sGetLink(id)->outFifo.load()), 3u);
    EXPECT_TRUE(pair.read(1, 50).empty());

    ASSERT_EQ(aLink_Start(id), aErrNone);
    EXPECT_EQ(pair.read(15), (Bytes{0x04, 2, 0x55, 1, 0x04, 2, 0x55, 2, 0x04, 2, 0x55, 3, 0xAF, 1, 1}));

    ASSERT_EQ(aLink_Stop(sGetLink(id)), aErrNone);
    EXPECT_EQ(pair.read(3), (Bytes{0xAF, 1, 0}));
    ASSERT_EQ(putTagged(id, 0x04, 4), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(sGetLink(id)->outFifo.load()), 1u);
    EXPECT_TRUE(pair.read(1, 50).empty());
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

// A start whose writer thread cannot be made reports it and leaves a status
// that no caller takes for connected; the link then starts normally.
TEST(LinkApi, StartWithoutItsWriterThreadFailsAndIsNotRunning) {
    Pair pair;
    ASSERT_NE(pair.stream, nullptr);
    int32_t id = sCreate(-1, 0, kLinkTypeStream);
    ASSERT_EQ(aLink_Init(id, pair.stream), id);
    ASSERT_EQ(sChangeUseCountById(id, 1), aErrNone);
    for (int skip : {1, 0}) {
        aThread_RefuseCreations(skip, 1);
        EXPECT_EQ(aLink_Start(id), aErrResource) << "skip " << skip;
        aThread_RefuseCreations(0, 0);
        EXPECT_EQ(aLink_GetStatus(id), (uint32_t)kLinkStopped) << "skip " << skip;
    }
    EXPECT_EQ(aLink_Start(id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), (uint32_t)kLinkRunning);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

// The table's combined operations: sharing adds a use to the matching entry
// only, a sharing server refuses, and the last dropped use hands the entry
// over while the id stops finding it.
TEST(LinkTable, ShareAndDropWorkInOneStep) {
    const int32_t tcp = sCreate2(0x5151, 7, 9, kLinkTypeTCPIP);
    const int32_t usb = sCreate(0x5151, 0, kLinkTypeUSB);
    int32_t found = -1;
    EXPECT_EQ(sShareEntry(0x5151, 7, 8, kLinkTypeTCPIP, kLinkMatchTrident, true, &found), aErrNotFound);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(sShareEntry(0x5151, 7, 9, kLinkTypeTCPIP, kLinkMatchTrident, true, &found), aErrNone);
    EXPECT_EQ(found, tcp);
    EXPECT_EQ(sShareEntry(0x5151, 0, 0, kLinkTypeUSB, kLinkMatchIdentifier, true, &found), aErrNone);
    EXPECT_EQ(found, usb);
    EXPECT_EQ(sLookupEntryByID(tcp)->use_count, 1);

    sLookupEntryByID(usb)->server = reinterpret_cast<aServer*>(&found);
    EXPECT_EQ(sShareEntry(0x5151, 0, 0, kLinkTypeUSB, kLinkMatchIdentifier, true, &found), aErrBusy);
    EXPECT_EQ(sLookupEntryByID(usb)->use_count, 1);
    EXPECT_EQ(sShareEntry(0x5151, 0, 0, kLinkTypeUSB, kLinkMatchIdentifier, false, &found), aErrNone);
    EXPECT_EQ(sLookupEntryByID(usb)->use_count, 2);
    sLookupEntryByID(usb)->server = nullptr;

    EXPECT_EQ(sChangeUseCountById(tcp, 1), aErrNone);
    aLinkEntry* last = nullptr;
    EXPECT_EQ(sDropUse(tcp, &last), aErrNone);
    EXPECT_EQ(last, nullptr);
    EXPECT_EQ(sDropUse(tcp, &last), aErrNone);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->id, tcp);
    EXPECT_EQ(sLookupEntryByID(tcp), nullptr);
    EXPECT_EQ(sHoldLink(tcp), nullptr);
    sFreeEntry(&last);
    EXPECT_EQ(sDropUse(tcp, &last), aErrNotFound);
    EXPECT_EQ(sChangeUseCountById(tcp, 1), aErrNotFound);
    aLink* held = sHoldLink(usb);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->holds.load(), 1);
    sReleaseLink(held);
    EXPECT_EQ(held->holds.load(), 0);
    for (int use = 0; use < 2; ++use) {
        int32_t doomed = usb;
        EXPECT_EQ(aLink_Destroy(&doomed), use == 0 ? aErrNone : aErrNotFound);
    }
    EXPECT_EQ(sLookupEntryByID(usb), nullptr);
}

bool takeNothing(const aPacket*, void*) {
    return false;
}

bool acceptAll(const aPacket*, void*) {
    return true;
}

// Threads keep calling on a link while another destroys it: each call works
// on the live link or finds nothing, and none touches a freed record (the
// sanitizer builds check the second part).
TEST(LinkLifetime, CallsRacingADestroyFindTheLinkOrNothing) {
    constexpr int kRounds = 60;
    for (int round = 0; round < kRounds; ++round) {
        Pair pair;
        ASSERT_NE(pair.stream, nullptr);
        const int32_t id = aLink_Create(pair.stream);
        ASSERT_NE(id, 0);
        // The device side takes everything, so that no write waits on it.
        std::atomic<bool> draining{true};
        std::thread device([&] {
            while (draining) pair.read(4096, 10);
        });
        std::atomic<bool> go{false};
        std::vector<std::thread> callers;
        for (int kind = 0; kind < 5; ++kind) {
            callers.emplace_back([id, kind, &go] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < 400 && aLink_GetStatus(id) != kLinkInvalid; ++i) {
                    aPacket* packet = nullptr;
                    switch (kind) {
                    case 0: packet = aLink_AwaitFirst(id, acceptAll, nullptr, 5); break;
                    case 1: putTagged(id, 0x04, static_cast<uint8_t>(i)); break;
                    case 2:
                        aLink_InstallUserPacketFilter(id, takeNothing, nullptr);
                        aLink_GetDropCount(id);
                        break;
                    case 3: packet = aLink_AwaitPacket(id, 5); break;
                    default: aLink_ForceRoute(id, 1); aLink_EnablePooledPackets(id, i & 1); break;
                    }
                    aPacket_Destroy(&packet);
                }
            });
        }
        go = true;
        std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 8)));
        int32_t doomed = id;
        EXPECT_EQ(aLink_Destroy(&doomed), aErrNone);
        for (auto& caller : callers) caller.join();
        draining = false;
        device.join();
        EXPECT_EQ(aLink_GetStatus(id), (uint32_t)kLinkInvalid);
        EXPECT_EQ(putTagged(id, 0x04, 1), aErrParam);
        EXPECT_EQ(aLink_AwaitFirst(id, acceptAll, nullptr, 5), nullptr);
        EXPECT_EQ(aLink_InstallUserPacketFilter(id, takeNothing, nullptr), aErrParam);
    }
}

}  // namespace
