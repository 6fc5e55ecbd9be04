// The packet log ring, the link's packet log operations and the logger thread.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aLogger.h"
#include "aPacketDebug.h"
#include "unix_time.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Lets a unique_ptr free the ring through aPacketLog_Destroy when each test ends.
struct LogDeleter {
    void operator()(aPacketLog* log) const { aPacketLog_Destroy(&log); }
};
using Ring = std::unique_ptr<aPacketLog, LogDeleter>;

aErr putBytes(aPacketLog* log, uint8_t direction, const Bytes& bytes) {
    return aPacketLog_Put(log, direction, static_cast<uint8_t>(bytes.size()), bytes.data());
}

// The oldest record's direction and bytes; direction 0 when the ring is empty.
std::pair<uint8_t, Bytes> take(aPacketLog* log) {
    // 255 is the largest length a length byte can announce, so every record fits.
    uint8_t buffer[255];
    uint8_t direction = 0;
    uint32_t length = sizeof buffer;
    // Any failure, including aErrNotFound on an empty ring, comes back as direction 0, which no
    // record here uses.
    if (aPacketLog_Get(log, &direction, &length, buffer) != aErrNone) return {0, {}};
    return {direction, Bytes(buffer, buffer + length)};
}

TEST(aPacketLog, SizesAndArguments) {
    // A size above the maximum and one below the minimum of 3 are both refused.
    EXPECT_EQ(aPacketLog_Create(aPACKETLOG_MAX_SIZE + 1), nullptr);
    EXPECT_EQ(aPacketLog_Create(0), nullptr);
    Ring ring(aPacketLog_Create(64));
    ASSERT_TRUE(ring);
    EXPECT_EQ(aPacketLog_Put(nullptr, 1, 0, nullptr), aErrParam);
    // A non-zero length with null bytes is aErrParam.
    EXPECT_EQ(aPacketLog_Put(ring.get(), 1, 3, nullptr), aErrParam);
    uint8_t direction = 0;
    uint32_t length = 10;
    uint8_t buffer[10];
    EXPECT_EQ(aPacketLog_Get(ring.get(), &direction, &length, buffer), aErrNotFound);
    aPacketLog* none = nullptr;
    EXPECT_EQ(aPacketLog_Destroy(&none), aErrNone);
}

TEST(aPacketLog, OldestRecordsGiveWayAndOversizedOnesAreRefused) {
    Ring ring(aPacketLog_Create(64));
    // Records of 30 bytes take 32: a 64-byte ring keeps only the newest.
    for (uint8_t i = 1; i <= 3; ++i) EXPECT_EQ(putBytes(ring.get(), 1, Bytes(30, i)), aErrNone);
    EXPECT_EQ(take(ring.get()), std::make_pair(uint8_t{1}, Bytes(30, 3)));
    EXPECT_EQ(take(ring.get()).first, 0);

    // 62 + 2 fills the whole ring, which must never be full; 60 + 2 fits.
    EXPECT_EQ(putBytes(ring.get(), 2, Bytes(62, 7)), aErrOverrun);
    EXPECT_TRUE(aPacketLog_IsEmpty(ring.get()));
    EXPECT_EQ(putBytes(ring.get(), 2, Bytes(60, 8)), aErrNone);
    EXPECT_EQ(take(ring.get()), std::make_pair(uint8_t{2}, Bytes(60, 8)));
}

TEST(aPacketLog, RecordsWrapAroundTheEndInOrder) {
    Ring ring(aPacketLog_Create(50));
    std::vector<Bytes> kept;
    // Record i is i % 7 bytes of value i, so its first byte gives its order. Lengths up to 6 in a
    // 50-byte ring force both wraps and drops.
    for (uint8_t i = 0; i < 40; ++i) {
        const Bytes record(static_cast<size_t>(i % 7), i);
        ASSERT_EQ(putBytes(ring.get(), 1 + i % 3, record), aErrNone);
        // Read every other time, so head and tail pass the end at different points.
        if (i % 2) {
            const auto got = take(ring.get());
            ASSERT_NE(got.first, 0);
            kept.push_back(got.second);
        }
    }
    while (!aPacketLog_IsEmpty(ring.get())) kept.push_back(take(ring.get()).second);
    // Whatever was dropped, what remains comes out oldest first.
    ASSERT_GT(kept.size(), 20u);
    for (size_t i = 1; i < kept.size(); ++i) {
        // An empty record has no byte to compare, so any pair with one is skipped.
        if (!kept[i].empty() && !kept[i - 1].empty()) {
            EXPECT_LT(kept[i - 1][0], kept[i][0]);
        }
    }
}

TEST(aPacketLog, ASmallBufferLeavesTheRecordForALargerOne) {
    Ring ring(aPacketLog_Create(128));
    ASSERT_EQ(putBytes(ring.get(), 2, Bytes(30, 5)), aErrNone);
    uint8_t buffer[30];
    uint8_t direction = 0;
    uint32_t length = 10;
    // The record stays, with its direction and true length already filled in.
    EXPECT_EQ(aPacketLog_Get(ring.get(), &direction, &length, buffer), aErrOverrun);
    EXPECT_EQ(length, 30u);
    EXPECT_EQ(direction, 2);
    length = 30;
    // A second call with room for 30 bytes takes the same record.
    EXPECT_EQ(aPacketLog_Get(ring.get(), &direction, &length, buffer), aErrNone);
    EXPECT_EQ(Bytes(buffer, buffer + length), Bytes(30, 5));
}

// A link over a socket pair whose far end nobody answers: enough to record
// the packets the link writes and those the test sends it.
struct QuietLink {
    // device is the far end of the pair, which the test writes to. When socketpair fails, device
    // stays -1 and id stays 0, which each test asserts against.
    int device = -1;
    int32_t id = 0;
    QuietLink() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        device = fds[1];
        // The near end lives on the heap as the stream's reference, and the close procedure below
        // frees it.
        auto* fd = new int(fds[0]);
        aStream* stream = aStream_Create(
            [](uint8_t* byte, void* ref) {
                // Waits at most 20 ms for a byte, then reports aErrNotReady rather than blocking
                // the link.
                pollfd p{*static_cast<int*>(ref), POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) return aErrNotReady;
                const ssize_t n = recv(*static_cast<int*>(ref), byte, 1, MSG_DONTWAIT);
                return n == 1 ? aErrNone : aErrNotReady;
            },
            [](const uint8_t* byte, void* ref) {
                // MSG_NOSIGNAL turns a write to a closed peer into aErrIO rather than a SIGPIPE.
                return send(*static_cast<int*>(ref), byte, 1, MSG_NOSIGNAL) == 1 ? aErrNone : aErrIO;
            },
            [](const uint8_t* data, size_t length, void* ref) {
                return send(*static_cast<int*>(ref), data, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length)
                           ? aErrNone
                           : aErrIO;
            },
            [](void* ref) {
                close(*static_cast<int*>(ref));
                delete static_cast<int*>(ref);
                return aErrNone;
            },
            fd);
        id = aLink_Create(stream);
    }
    ~QuietLink() {
        // Destroying the link closes the near end through the stream's close procedure; the far
        // end is closed here.
        aLink_Destroy(&id);
        close(device);
    }
};

TEST(aLinkPacketDebug, SizeRulesAndOperationsWithoutARing) {
    QuietLink link;
    ASSERT_NE(link.id, 0);
    uint8_t direction = 0;
    uint32_t length = 8;
    uint8_t buffer[8];
    // Before any enable there is no ring, so each ring operation gives aErrNotReady.
    EXPECT_EQ(aLink_PacketDebug_Read(link.id, &direction, &length, buffer), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_Write(link.id, 3, 1, buffer), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_Disable(link.id), aErrNotReady);
    // 0x4000001 is one above aPACKETLOG_MAX_SIZE. The maximum itself, a negative size and 64 are
    // all accepted while no ring exists.
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(link.id, 0x4000001), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(link.id, 0x4000000), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(link.id, -5), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(link.id, 64), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_Enable(link.id), aErrNone);
    // Once Enable has made the ring, any size change is aErrBusy, even to the size in use.
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(link.id, 128), aErrBusy);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(link.id, 64), aErrBusy);
    // The 64-byte ring set before the enable is the one in use.
    EXPECT_EQ(aLink_PacketDebug_Write(link.id, 3, 62, Bytes(62, 'x').data()), aErrOverrun);
    for (auto call : {aLink_PacketDebug_Enable, aLink_PacketDebug_Disable})
        EXPECT_EQ(call(0), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(0, 10), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Read(0, &direction, &length, buffer), aErrParam);
}

// Takes the link's records until none arrives for a while.
std::vector<std::pair<uint8_t, Bytes>> drain(int32_t id, int quietMs = 300) {
    std::vector<std::pair<uint8_t, Bytes>> records;
    uint64_t last = aTime_GetMSTicks();
    while (aTime_GetMSTicks() - last < static_cast<uint64_t>(quietMs)) {
        uint8_t buffer[255];
        uint8_t direction = 0;
        uint32_t length = sizeof buffer;
        if (aLink_PacketDebug_Read(id, &direction, &length, buffer) == aErrNone) {
            records.emplace_back(direction, Bytes(buffer, buffer + length));
            last = aTime_GetMSTicks();
        } else {
            aTime_MSSleep(2);
        }
    }
    return records;
}

TEST(aLinkPacketDebug, RecordsWritesReadsAndMarkersOnlyWhileEnabled) {
    QuietLink link;
    ASSERT_NE(link.id, 0);
    ASSERT_EQ(aLink_PacketDebug_Enable(link.id), aErrNone);
    drain(link.id, 100);  // the route packet of the start is not ours
    const uint8_t marker[] = "START";
    // sizeof includes the terminating NUL, so the marker record holds 6 bytes.
    ASSERT_EQ(aLink_PacketDebug_Write(link.id, 3, sizeof marker, marker), aErrNone);
    const uint8_t data[] = {3, 0x48, 0x20};
    aPacket* out = aPacket_CreateWithData(6, sizeof data, data);
    // Recorded as sent (1) in wire form: address 6, length 3, then the three data bytes.
    ASSERT_EQ(aLink_PutPacket(link.id, out), aErrNone);
    aPacket_Destroy(&out);
    // Address 6, length 4 and four data bytes make a whole packet, which the link reads and
    // records as received (2).
    const uint8_t reply[] = {6, 4, 3, 8, 0, 19};
    ASSERT_EQ(send(link.device, reply, sizeof reply, 0), static_cast<ssize_t>(sizeof reply));

    const auto records = drain(link.id);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], std::make_pair(uint8_t{3}, Bytes(marker, marker + sizeof marker)));
    EXPECT_EQ(records[1], std::make_pair(uint8_t{1}, (Bytes{6, 3, 3, 0x48, 0x20})));
    EXPECT_EQ(records[2], std::make_pair(uint8_t{2}, Bytes(reply, reply + sizeof reply)));

    // Disabled, the ring keeps what it holds but records no more traffic.
    ASSERT_EQ(aLink_PacketDebug_Disable(link.id), aErrNone);
    ASSERT_EQ(send(link.device, reply, sizeof reply, 0), static_cast<ssize_t>(sizeof reply));
    // Traffic after Disable leaves no record.
    EXPECT_TRUE(drain(link.id, 200).empty());
}

TEST(aLinkPacketDebug, AResetDropsTheRingAndItsSize) {
    QuietLink link;
    ASSERT_NE(link.id, 0);
    ASSERT_EQ(aLink_PacketDebug_SetLogSize(link.id, 64), aErrNone);
    ASSERT_EQ(aLink_PacketDebug_Enable(link.id), aErrNone);
    const uint8_t marker[] = "x";
    ASSERT_EQ(aLink_PacketDebug_Write(link.id, 3, sizeof marker, marker), aErrNone);
    // A link over a caller's stream cannot make a new one; the reset still
    // starts its record afresh.
    aLink_Reset(link.id);
    uint8_t direction = 0;
    uint32_t length = 8;
    uint8_t buffer[8];
    // After the reset the ring is gone, so Read gives aErrNotReady until Enable makes a new one.
    EXPECT_EQ(aLink_PacketDebug_Read(link.id, &direction, &length, buffer), aErrNotReady);
    ASSERT_EQ(aLink_PacketDebug_Enable(link.id), aErrNone);
    // The new ring has the default size again: a record the 64-byte one refused fits.
    EXPECT_EQ(aLink_PacketDebug_Write(link.id, 3, 62, Bytes(62, 'y').data()), aErrNone);
}

TEST(aLinkPacketDebug, PooledWritesRecordEveryPacket) {
    QuietLink link;
    ASSERT_NE(link.id, 0);
    // With pooled packets on, the batch of 20 goes out through aLink_PutPackets, yet each packet
    // must still get its own sent record, in order.
    ASSERT_EQ(aLink_EnablePooledPackets(link.id, true), aErrNone);
    ASSERT_EQ(aLink_PacketDebug_Enable(link.id), aErrNone);
    drain(link.id, 100);
    std::vector<aPacket*> packets;
    for (uint8_t i = 0; i < 20; ++i) {
        // Command 23 followed by i, so the records show their order.
        const uint8_t data[2] = {23, i};
        packets.push_back(aPacket_CreateWithData(6, 2, data));
    }
    ASSERT_EQ(aLink_PutPackets(link.id, packets.data(), packets.size()), aErrNone);
    for (aPacket*& p : packets) aPacket_Destroy(&p);
    const auto records = drain(link.id);
    ASSERT_EQ(records.size(), 20u);
    for (uint8_t i = 0; i < 20; ++i) EXPECT_EQ(records[i], std::make_pair(uint8_t{1}, (Bytes{6, 2, 23, i})));
}

struct LoggerDeleter {
    void operator()(aLogger* logger) const { aLogger_Destroy(&logger); }
};

std::string tempPath(const char* name) {
    // The process id keeps test runs in parallel from sharing a file.
    return testing::TempDir() + name + std::to_string(getpid());
}

// The procedure gets only the file and ref, so the test shares the call count, the self-disable
// result and the logger through globals.
std::atomic<int> gCalls{0};
std::atomic<aErr> gSelfDisable{aErrUnknown};
aLogger* gLogger = nullptr;

void countingProc(aFile* file, uint32_t ref) {
    // Only the first call writes, which gives the file its first line.
    if (gCalls.fetch_add(1) == 0) aFile_Printf(file, "ref %u\n", ref);
    // The procedure itself cannot end its own thread.
    if (gCalls.load() == 3) gSelfDisable = aLogger_Disable(gLogger);
    aTime_MSSleep(1);
}

TEST(aLogger, RunsItsProcedureUntilDisabledFromOutside) {
    const std::string path = tempPath("logger");
    std::remove(path.c_str());
    // A null procedure and a file that cannot be opened both give null.
    EXPECT_EQ(aLogger_Create(1, nullptr, path.c_str()), nullptr);
    EXPECT_EQ(aLogger_Create(1, countingProc, "/nonexistent-dir/x"), nullptr);
    EXPECT_EQ(aLogger_Enable(nullptr), aErrParam);
    EXPECT_EQ(aLogger_Disable(nullptr), aErrParam);

    gCalls = 0;
    gLogger = aLogger_Create(42, countingProc, path.c_str());
    ASSERT_NE(gLogger, nullptr);
    EXPECT_EQ(aLogger_Disable(gLogger), aErrNone);  // not enabled: nothing to do
    ASSERT_EQ(aLogger_Enable(gLogger), aErrNone);
    // A second enable while running returns early with aErrNone and starts no second thread.
    EXPECT_EQ(aLogger_Enable(gLogger), aErrNone);
    // The thread keeps running past its own disable call.
    while (gCalls.load() < 10) aTime_MSSleep(1);
    EXPECT_EQ(gSelfDisable.load(), aErrNone);
    EXPECT_EQ(aLogger_Disable(gLogger), aErrNone);
    const int calls = gCalls.load();
    // The outside disable has waited for the thread, so the count stays fixed afterwards.
    aTime_MSSleep(20);
    EXPECT_EQ(gCalls.load(), calls);
    EXPECT_EQ(aLogger_Destroy(&gLogger), aErrNone);
    EXPECT_EQ(gLogger, nullptr);
    // The pointer is now null, which Destroy ignores with aErrNone.
    EXPECT_EQ(aLogger_Destroy(&gLogger), aErrNone);

    std::ifstream in(path);
    std::string line;
    // The file was opened unbuffered, so the procedure's line is in it once the logger is gone.
    std::getline(in, line);
    EXPECT_EQ(line, "ref 42");
    std::remove(path.c_str());
}

TEST(aLogger, ThreadRefusalGivesResourceAndLeavesItDisabled) {
    const std::string path = tempPath("refused");
    aLogger* logger = aLogger_Create(1, countingProc, path.c_str());
    ASSERT_NE(logger, nullptr);
    aThread_RefuseCreations(0, 1);
    // aErrResource shows that aThread_Create failed. Enable must then leave enabled false, so
    // Destroy can still free the logger.
    EXPECT_EQ(aLogger_Enable(logger), aErrResource);
    aThread_RefuseCreations(0, 0);
    EXPECT_FALSE(logger->enabled.load());
    EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
    std::remove(path.c_str());
}

}  // namespace
