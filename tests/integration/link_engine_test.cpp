// The link engine against a socket-pair peer that the test drives byte by
// byte, for the framing, sync and heartbeat rules.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "link_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kSyncRequests = {0xAD, 0, 0xAD, 0, 0xAD, 0, 0xAD, 0, 0xAD, 0, 0xAD, 0};
const Bytes kRouteOn = {0xAF, 1, 1};
const Bytes kRouteOff = {0xAF, 1, 0};
const Bytes kInSync = {0x04, 0, 0x04, 0};

// The device end, played by the test.
class Peer {
public:
    explicit Peer(int fd) : m_fd(fd) {}
    ~Peer() { close(m_fd); }

    void write(const Bytes& bytes) { ASSERT_EQ(send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()); }

    // Exactly n bytes, or fewer when none come for 5 s.
    Bytes read(size_t n) {
        Bytes got;
        while (got.size() < n) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            uint8_t b[4096];
            const ssize_t r = recv(m_fd, b, std::min(sizeof b, n - got.size()), 0);
            if (r <= 0) break;
            got.insert(got.end(), b, b + r);
        }
        return got;
    }

private:
    int m_fd;
};

bool acceptAll(const aPacket*, void*) {
    return true;
}

class LinkEngine : public ::testing::Test {
protected:
    // The link's reads wait up to a second for data, so that an empty read
    // (which restarts a sync) does not come between the test's steps.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer = std::make_unique<Peer>(fds[1]);
        stream = linktest::makeFdStream(fds[0], &state, 1000);
        ASSERT_NE(stream, nullptr);
    }
    void TearDown() override {
        if (id) aLink_Destroy(&id);
    }

    void createStarted() {
        id = aLink_Create(stream);
        ASSERT_NE(id, 0);
        ASSERT_EQ(peer->read(3), kRouteOn);
    }

    // Runs aLink_Sync while the peer answers the six requests with answer.
    aErr syncWith(const Bytes& answer) {
        auto sync = std::async(std::launch::async, [this] { return aLink_Sync(id); });
        EXPECT_EQ(peer->read(12), kSyncRequests);
        peer->write(answer);
        return sync.get();
    }

    // Waits for the reader to have restarted the sync exchange and answers it.
    void expectResyncAndAnswer() {
        EXPECT_EQ(peer->read(12), kSyncRequests);
        EXPECT_EQ(aLink_GetStatus(id), (uint32_t)kLinkSyncing);
        peer->write(kInSync);
        for (int i = 0; i < 500 && aLink_GetStatus(id) != kLinkRunning; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(aLink_GetStatus(id), (uint32_t)kLinkRunning);
    }

    aStream* stream = nullptr;
    linktest::FdStreamRef state;
    std::unique_ptr<Peer> peer;
    int32_t id = 0;
};

TEST_F(LinkEngine, SyncCompletesAfterAddressZeroAddressZero) {
    createStarted();
    EXPECT_EQ(syncWith(kInSync), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), (uint32_t)kLinkRunning);
}

// A USB read waits a second for its first byte: the sync must not wait for
// the reader's empty read to send its requests.
TEST_F(LinkEngine, SyncDoesNotWaitForTheReadersEmptyRead) {
    state->waitMs = 4000;
    createStarted();
    EXPECT_EQ(syncWith(kInSync), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), (uint32_t)kLinkRunning);
}

TEST_F(LinkEngine, SecondAnswerFromAnotherAddressRestartsSync) {
    createStarted();
    auto sync = std::async(std::launch::async, [this] { return aLink_Sync(id); });
    ASSERT_EQ(peer->read(12), kSyncRequests);
    peer->write({0x04, 0x00, 0x06});
    // Back at the start state, the next byte sends six new requests.
    peer->write({0x04});
    ASSERT_EQ(peer->read(12), kSyncRequests);
    peer->write(kInSync);
    EXPECT_EQ(sync.get(), aErrNone);
}

TEST_F(LinkEngine, FramingErrorsRestartSyncAndDropThePartialPacket) {
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"length byte 29", {0x04, 29}},
        {"odd address", {0x05}},
        {"zero address", {0x00}},
    };
    createStarted();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer->write(c.bytes);
        expectResyncAndAnswer();
        peer->write({0x04, 1, 0x42});
        aPacket* packet = aLink_AwaitPacket(id, 5000);
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(packet->address, 0x04);
        EXPECT_EQ(packet->dataSize, 1);
        EXPECT_EQ(packet->data[0], 0x42);
        aPacket_Destroy(&packet);
        EXPECT_EQ(aLink_GetPacket(id), nullptr);
    }
}

TEST_F(LinkEngine, HeartbeatIsAnsweredAndNotQueued) {
    createStarted();
    peer->write({0x04, 2, 0, 1, 0x04, 1, 0x42});
    EXPECT_EQ(peer->read(4), (Bytes{0x04, 2, 0, 3}));
    aPacket* packet = aLink_AwaitPacket(id, 5000);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->data[0], 0x42);
    aPacket_Destroy(&packet);
    EXPECT_EQ(aLink_GetPacket(id), nullptr);
}

struct FilterLog {
    int seen = 0;
};

bool takeHeartbeats(const aPacket* packet, void* reference) {
    ++static_cast<FilterLog*>(reference)->seen;
    return packet->dataSize == 2 && packet->data[0] == 0;
}

TEST_F(LinkEngine, HeartbeatTakenByTheFilterIsNeitherAnsweredNorQueued) {
    createStarted();
    FilterLog log;
    ASSERT_EQ(aLink_InstallUserPacketFilter(id, takeHeartbeats, &log), aErrNone);
    peer->write({0x04, 2, 0, 0, 0x04, 1, 0x42});
    aPacket* packet = aLink_AwaitPacket(id, 5000);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->data[0], 0x42);
    aPacket_Destroy(&packet);
    EXPECT_EQ(log.seen, 2);
    // An answer would have been queued before the marker was read, so the
    // next bytes out are the packet put now.
    aPacket* marker = aPacket_CreateWithData(0x04, 1, Bytes{0x77}.data());
    ASSERT_EQ(aLink_PutPacket(id, marker), aErrNone);
    aPacket_Destroy(&marker);
    EXPECT_EQ(peer->read(3), (Bytes{0x04, 1, 0x77}));

    ASSERT_EQ(aLink_InstallUserPacketFilter(id, nullptr, nullptr), aErrNone);
    peer->write({0x04, 2, 0, 0});
    EXPECT_EQ(peer->read(4), (Bytes{0x04, 2, 0, 2}));
}

TEST_F(LinkEngine, PooledPacketsGoOutInWritesOfAtMost4096Bytes) {
    id = sCreate(-1, 0, kLinkTypeStream);
    ASSERT_EQ(aLink_Init(id, stream), id);
    sChangeUseCount(sLookupEntryByID(id), 1);
    ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
    Bytes expected;
    for (int i = 0; i < 200; ++i) {
        uint8_t data[28];
        for (int j = 0; j < 28; ++j) data[j] = static_cast<uint8_t>(i + j);
        aPacket* packet = aPacket_CreateWithData(0x04, 28, data);
        ASSERT_EQ(aLink_PutPacket(id, packet), aErrNone);
        aPacket_Destroy(&packet);
        expected.push_back(0x04);
        expected.push_back(28);
        expected.insert(expected.end(), data, data + 28);
    }
    expected.insert(expected.end(), kRouteOn.begin(), kRouteOn.end());
    ASSERT_EQ(aLink_Start(id), aErrNone);
    EXPECT_EQ(peer->read(expected.size()), expected);
    const auto writes = state->writes();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[0], 136u * 30);
    for (size_t size : writes) EXPECT_LE(size, 4096u);
}

// Records which thread ran the user filter for the packet it watches.
struct ReaderLog {
    uint8_t command;
    std::mutex lock;
    std::thread::id reader;
};

bool noteReader(const aPacket* packet, void* reference) {
    auto* log = static_cast<ReaderLog*>(reference);
    if (packet->dataSize >= 1 && packet->data[0] == log->command) {
        std::lock_guard<std::mutex> hold(log->lock);
        log->reader = std::this_thread::get_id();
    }
    return false;
}

bool isCommand42(const aPacket* packet, void*) {
    return packet->dataSize >= 1 && packet->data[0] == 0x42;
}

void awaitCallers(int32_t id, int count) {
    for (int i = 0; i < 500 && sGetLink(id)->awaiting.load() != count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(sGetLink(id)->awaiting.load(), count);
}

TEST_F(LinkEngine, AwaitingCallerReadsItsOwnReplyAndStillAnswersHeartbeats) {
    createStarted();
    ReaderLog log{0x42, {}, {}};
    ASSERT_EQ(aLink_InstallUserPacketFilter(id, noteReader, &log), aErrNone);
    auto waiter = std::async(std::launch::async, [this] {
        aPacket* reply = aLink_AwaitFirst(id, isCommand42, nullptr, 10000);
        const bool got = reply != nullptr;
        aPacket_Destroy(&reply);
        return std::make_pair(got, std::this_thread::get_id());
    });
    awaitCallers(id, 1);
    // The reader thread may still be in the read it began before the caller
    // came; once that read has ended it leaves the stream to the caller.
    peer->write({0x04, 2, 0, 1});
    EXPECT_EQ(peer->read(4), (Bytes{0x04, 2, 0, 3}));
    peer->write({0x04, 2, 0, 1, 0x04, 1, 0x42});
    EXPECT_EQ(peer->read(4), (Bytes{0x04, 2, 0, 3}));
    const auto [got, callerThread] = waiter.get();
    EXPECT_TRUE(got);
    {
        std::lock_guard<std::mutex> hold(log.lock);
        EXPECT_EQ(log.reader, callerThread);
    }
    EXPECT_EQ(aLink_GetPacket(id), nullptr);
    ASSERT_EQ(aLink_InstallUserPacketFilter(id, nullptr, nullptr), aErrNone);
}

TEST_F(LinkEngine, StopEndsTheWaitOfACallerReadingForItself) {
    createStarted();
    auto waiter = std::async(std::launch::async, [this] { return aLink_AwaitFirst(id, acceptAll, nullptr, 60000); });
    awaitCallers(id, 1);
    EXPECT_EQ(aLink_Stop(sGetLink(id)), aErrNone);
    EXPECT_EQ(waiter.get(), nullptr);
    EXPECT_EQ(aLink_GetStatus(id), (uint32_t)kLinkStopped);
}

TEST_F(LinkEngine, PutPacketsOnARunningLinkPoolsOnlyWhenAsked) {
    createStarted();
    auto batchOf = [](int count) {
        std::vector<aPacket*> packets;
        for (int i = 0; i < count; ++i) {
            uint8_t data[28];
            for (int j = 0; j < 28; ++j) data[j] = static_cast<uint8_t>(i * 3 + j);
            packets.push_back(aPacket_CreateWithData(0x04, 28, data));
        }
        return packets;
    };
    auto bytesOf = [](const std::vector<aPacket*>& packets) {
        Bytes bytes;
        for (const aPacket* p : packets) {
            bytes.push_back(p->address);
            bytes.push_back(p->dataSize);
            bytes.insert(bytes.end(), p->data, p->data + p->dataSize);
        }
        return bytes;
    };
    const size_t before = state->writes().size();
    std::vector<aPacket*> plain = batchOf(3);
    std::vector<const aPacket*> view(plain.begin(), plain.end());
    ASSERT_EQ(aLink_PutPackets(id, view.data(), view.size()), aErrNone);
    EXPECT_EQ(peer->read(90), bytesOf(plain));
    EXPECT_EQ(state->writes(), [&] {
        auto w = state->writes();
        w.resize(before);
        w.insert(w.end(), {30u, 30u, 30u});
        return w;
    }());

    ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
    std::vector<aPacket*> pooled = batchOf(200);
    view.assign(pooled.begin(), pooled.end());
    ASSERT_EQ(aLink_PutPackets(id, view.data(), view.size()), aErrNone);
    EXPECT_EQ(peer->read(200 * 30), bytesOf(pooled));
    const auto writes = state->writes();
    ASSERT_EQ(writes.size(), before + 5);
    EXPECT_EQ(writes[before + 3], 136u * 30);
    EXPECT_EQ(writes[before + 4], 64u * 30);

    // One invalid packet refuses the whole batch.
    aPacket bad{};
    view.assign({plain[0], &bad});
    EXPECT_EQ(aLink_PutPackets(id, view.data(), view.size()), aErrParam);
    EXPECT_EQ(aLink_PutPackets(id, view.data(), 0), aErrParam);
    EXPECT_EQ(state->writes().size(), before + 5);
    for (aPacket* p : plain) aPacket_Destroy(&p);
    for (aPacket* p : pooled) aPacket_Destroy(&p);
}

TEST_F(LinkEngine, StartAndStopAreIdempotentAndStopSendsRouteOff) {
    createStarted();
    aLink* link = sGetLink(id);
    EXPECT_EQ(aLink_Start(id), aErrNone);
    EXPECT_EQ(aLink_Stop(link), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), (uint32_t)kLinkStopped);
    EXPECT_EQ(aLink_Stop(link), aErrNone);
    EXPECT_EQ(aLink_Start(id), aErrNone);
    // One route-on per real start, the route-off of the one real stop between them.
    EXPECT_EQ(peer->read(6), (Bytes{0xAF, 1, 0, 0xAF, 1, 1}));
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_EQ(peer->read(3), kRouteOff);
}

TEST_F(LinkEngine, FailingStreamKeepsRetryingInIOErrorAndRecovers) {
    createStarted();
    state->failReads = true;
    for (int i = 0; i < 500 && aLink_GetStatus(id) != kLinkIOError; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(aLink_GetStatus(id), (uint32_t)kLinkIOError);
    const uint64_t before = state->readCalls;
    while (state->readCalls < before + 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(aLink_GetStatus(id), (uint32_t)kLinkIOError);

    // A reply wait on a broken link gives up at once rather than after its time-out.
    auto wait = std::async(std::launch::async, [this] { return aLink_AwaitFirst(id, acceptAll, nullptr, 60000); });
    ASSERT_EQ(wait.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(wait.get(), nullptr);

    // Once the stream reads again, the first empty read resynchronises.
    state->failReads = false;
    expectResyncAndAnswer();
}

// On a pooled link single puts go through the writer, so that packets put
// one by one while a transfer is in progress leave together in as few
// writes as fit, never one write each.
TEST_F(LinkEngine, SinglePutsOnAPooledLinkGatherBehindATransferInProgress) {
    createStarted();
    ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
    const size_t before = state->writes().size();
    state->closeGate();
    Bytes expected;
    auto putter = std::async(std::launch::async, [&] {
        for (int i = 0; i < 200; ++i) {
            uint8_t data[28];
            for (int j = 0; j < 28; ++j) data[j] = static_cast<uint8_t>(i + j);
            aPacket* packet = aPacket_CreateWithData(0x04, 28, data);
            EXPECT_EQ(aLink_PutPacket(id, packet), aErrNone);
            aPacket_Destroy(&packet);
            expected.push_back(0x04);
            expected.push_back(28);
            expected.insert(expected.end(), data, data + 28);
        }
    });
    // The puts never wait for a transfer; a put that wrote itself would.
    const bool putsReturned = putter.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(putsReturned);
    EXPECT_TRUE(state->writeHeld());
    state->openGate();
    putter.get();
    EXPECT_EQ(peer->read(expected.size()), expected);
    const auto writes = state->writes();
    ASSERT_GT(writes.size(), before);
    EXPECT_LE(writes.size() - before, 3u);
    for (size_t i = before; i < writes.size(); ++i) EXPECT_LE(writes[i], 4096u);
}

}  // namespace
