#include "aStreamsocket.h"
#include "aStreamInternal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
constexpr int kAcceptWaitMs = 5000;

// Reads are polled this many times at most before a test gives up, so a
// stream that never delivers fails the test instead of hanging it.
constexpr int kMaxPolls = 500;

// A plain TCP server on a loopback ephemeral port.
class LoopbackServer {
  public:
    // On port (0: any free one); with a backlog of 0 a second connection
    // waiting to be accepted makes the server drop every further attempt
    // unanswered, as a host that vanished does.
    explicit LoopbackServer(uint16_t port = 0, int backlog = 4) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = kLoopback;
        address.sin_port = htons(port);
        socklen_t length = sizeof(address);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(listener_, backlog) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "loopback server: " << strerror(errno);
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackServer() {
        for (int fd : accepted_) close(fd);
        if (listener_ >= 0) close(listener_);
    }
    uint16_t port() const { return port_; }

    // The next connection, or -1 when none came in time.
    int accept() {
        pollfd watch{listener_, POLLIN, 0};
        if (poll(&watch, 1, kAcceptWaitMs) != 1) return -1;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd >= 0) accepted_.push_back(fd);
        return fd;
    }
    // True when a connection is waiting to be accepted.
    bool pending(int waitMs) {
        pollfd watch{listener_, POLLIN, 0};
        return poll(&watch, 1, waitMs) == 1;
    }
    // Closes an accepted connection with a reset instead of an orderly end.
    void reset(int fd) {
        linger now{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
        close(fd);
        std::erase(accepted_, fd);
    }
    void stopListening() {
        close(listener_);
        listener_ = -1;
    }

  private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::vector<int> accepted_;
};

// Polls single-byte reads until a byte comes or kMaxPolls reads have passed.
aErr readByte(aStream* stream, uint8_t* byte) {
    aErr err = aErrNotReady;
    for (int i = 0; i < kMaxPolls && err == aErrNotReady; ++i) err = aStream_Read(stream, byte, 1);
    return err;
}

class SocketStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(aStream_CreateSocket(kLoopback, server.port(), &stream), aErrNone);
        ASSERT_NE(stream, nullptr);
        peer = server.accept();
        ASSERT_GE(peer, 0);
    }
    void TearDown() override { aStream_Destroy(&stream); }

    LoopbackServer server;
    aStream* stream = nullptr;
    int peer = -1;
};

TEST(SocketStreamCreate, NothingListeningOrNoResultGivesResourceError) {
    uint16_t freePort;
    {
        LoopbackServer probe;
        freePort = probe.port();
    }
    aStream* stream = reinterpret_cast<aStream*>(0x1);
    EXPECT_EQ(aStream_CreateSocket(kLoopback, freePort, &stream), aErrResource);
    EXPECT_EQ(stream, nullptr);

    LoopbackServer server;
    EXPECT_EQ(aStream_CreateSocket(kLoopback, server.port(), nullptr), aErrResource);
}

TEST_F(SocketStreamTest, ReadsNotReadyUntilBytesArriveThenInOrder) {
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);

    const uint8_t sent[] = {0x10, 0x02, 0xAA, 0xBB};
    ASSERT_EQ(send(peer, sent, sizeof(sent), 0), static_cast<ssize_t>(sizeof(sent)));
    for (uint8_t expected : sent) {
        ASSERT_EQ(readByte(stream, &byte), aErrNone);
        EXPECT_EQ(byte, expected);
    }
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
}

// A read waiting for data leaves the connection to writers: a request
// written while it waits goes out, and its answer ends that same read.
TEST_F(SocketStreamTest, WriteGoesOutWhileAReadWaitsAndItsAnswerEndsThatRead) {
    uint8_t byte = 0;
    auto waiting = std::async(std::launch::async, [&] { return aStream_Read(stream, &byte, 1); });
    // Early in the read's own wait (a read that has not begun yet finds the
    // answer all the same).
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const uint8_t request = 0x5A;
    ASSERT_EQ(aStream_Write(stream, &request, 1), aErrNone);
    uint8_t got = 0;
    pollfd watch{peer, POLLIN, 0};
    ASSERT_EQ(poll(&watch, 1, kAcceptWaitMs), 1);
    ASSERT_EQ(recv(peer, &got, 1, 0), 1);
    const uint8_t answer = static_cast<uint8_t>(got + 1);
    ASSERT_EQ(send(peer, &answer, 1, 0), 1);
    EXPECT_EQ(waiting.get(), aErrNone);
    EXPECT_EQ(byte, 0x5B);
}

// A stopping link wakes its stream: the waiting read ends, no read waits
// again or reconnects, and writes (the route-off packet) still reach the
// device, which is told nothing until the stream is destroyed.
TEST_F(SocketStreamTest, AWakeEndsTheWaitingReadAndLeavesWritesGoing) {
    uint8_t byte = 0;
    auto waiting = std::async(std::launch::async, [&] { return aStream_Read(stream, &byte, 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    aStream_Wake(stream);
    EXPECT_EQ(waiting.get(), aErrNotReady);

    const uint8_t late = 0x42;
    ASSERT_EQ(send(peer, &late, 1, 0), 1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    EXPECT_FALSE(server.pending(0)) << "a woken stream reconnected";

    const uint8_t routeOff = 0x5A;
    ASSERT_EQ(aStream_Write(stream, &routeOff, 1), aErrNone);
    uint8_t got = 0;
    pollfd watch{peer, POLLIN, 0};
    ASSERT_EQ(poll(&watch, 1, kAcceptWaitMs), 1);
    ASSERT_EQ(recv(peer, &got, 1, 0), 1);
    EXPECT_EQ(got, routeOff);
    EXPECT_EQ(recv(peer, &got, 1, MSG_DONTWAIT), -1) << "the device saw the connection end";
}

TEST_F(SocketStreamTest, BlockLargerThanSocketBuffersArrivesWhole) {
    // The peer drains slowly, so the stream meets a full socket and must go
    // on after its retry pause until every byte is taken.
    std::vector<uint8_t> block(4 * 1024 * 1024);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::vector<uint8_t> received;
    std::thread drain([&] {
        uint8_t chunk[65536];
        while (received.size() < block.size()) {
            pollfd watch{peer, POLLIN, 0};
            if (poll(&watch, 1, kAcceptWaitMs) != 1) break;
            const ssize_t got = recv(peer, chunk, sizeof(chunk), 0);
            if (got <= 0) break;
            received.insert(received.end(), chunk, chunk + got);
            usleep(1000);
        }
    });
    EXPECT_EQ(aStream_Write(stream, block.data(), block.size()), aErrNone);
    drain.join();
    EXPECT_EQ(received, block);
}

TEST_F(SocketStreamTest, SingleByteWriteGoesThroughPut) {
    const uint8_t byte = 0x5A;
    ASSERT_EQ(aStream_Write(stream, &byte, 1), aErrNone);
    uint8_t got = 0;
    ASSERT_EQ(recv(peer, &got, 1, 0), 1);
    EXPECT_EQ(got, 0x5A);
}

TEST_F(SocketStreamTest, ReadAfterPeerResetReconnectsAndReadsNewConnection) {
    EXPECT_EQ(aStream_GetReconnects(stream), 0u);
    server.reset(peer);
    uint8_t byte = 0;
    // The read that meets the reset reconnects on the spot, and says so only
    // through the reconnect count.
    const aErr err = aStream_Read(stream, &byte, 1);
    EXPECT_EQ(err, aErrNotReady);
    EXPECT_EQ(aStream_GetReconnects(stream), 1u);
    const int second = server.accept();
    ASSERT_GE(second, 0);
    const uint8_t fresh = 0x42;
    ASSERT_EQ(send(second, &fresh, 1, 0), 1);
    ASSERT_EQ(readByte(stream, &byte), aErrNone);
    EXPECT_EQ(byte, 0x42);

    // Writes go to the new connection too.
    const uint8_t reply[] = {1, 2, 3};
    ASSERT_EQ(aStream_Write(stream, reply, sizeof(reply)), aErrNone);
    uint8_t got[3] = {};
    ASSERT_EQ(recv(second, got, sizeof(got), MSG_WAITALL), 3);
    EXPECT_EQ(got[2], 3);
}

TEST_F(SocketStreamTest, DestroyResetsTheConnectionAtOnce) {
    ASSERT_EQ(aStream_Destroy(&stream), aErrNone);
    EXPECT_EQ(stream, nullptr);
    uint8_t byte;
    pollfd watch{peer, POLLIN, 0};
    ASSERT_EQ(poll(&watch, 1, kAcceptWaitMs), 1);
    // A lingering close would end in an orderly 0-byte read instead.
    EXPECT_EQ(recv(peer, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(SocketStreamTest, WriteToVanishedPeerEndsWithAnError) {
    server.stopListening();
    server.reset(peer);
    const uint8_t packet[] = {0x10, 0x02, 0x00, 0x01};
    aErr err = aErrNone;
    for (int i = 0; i < 5 && err == aErrNone; ++i) err = aStream_Write(stream, packet, sizeof(packet));
    EXPECT_EQ(err, aErrConnection);
    // The failed reconnect leaves the stream unconnected until it is replaced.
    uint8_t byte;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrConnection);
    EXPECT_EQ(aStream_Write(stream, packet, sizeof(packet)), aErrConnection);
}

TEST_F(SocketStreamTest, OrderlyCloseByPeerReadsAsNotReady) {
    shutdown(peer, SHUT_WR);
    uint8_t byte;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    EXPECT_FALSE(server.pending(0));
}

TEST_F(SocketStreamTest, ReaderAndWriterTogetherAcrossReconnects) {
    // One thread reads while another writes, as the link engine does; both
    // may meet the broken connection and reconnect.
    const uint8_t echo[] = {0x10, 0x02, 0x00, 0x01};
    server.reset(peer);
    std::thread writer([&] {
        for (int i = 0; i < 20; ++i) aStream_Write(stream, echo, sizeof(echo));
    });
    uint8_t byte;
    for (int i = 0; i < 50; ++i) aStream_Read(stream, &byte, 1);
    writer.join();
    const int again = server.accept();
    ASSERT_GE(again, 0);
    uint8_t got[4] = {};
    ASSERT_EQ(aStream_Write(stream, echo, sizeof(echo)), aErrNone);
    pollfd watch{again, POLLIN, 0};
    int newest = again;
    // Overlapping reconnects may have left more than one accepted connection;
    // the stream's current one is the newest.
    while (server.pending(0)) newest = server.accept();
    watch.fd = newest;
    ASSERT_EQ(poll(&watch, 1, kAcceptWaitMs), 1);
    EXPECT_GT(recv(newest, got, sizeof(got), 0), 0);
}

// A device that refused the reconnect (rebooting, say) is tried again by
// later reads, no more often than the retry interval, and the stream works
// again once it is back on its port.
TEST_F(SocketStreamTest, RefusedReconnectIsTriedAgainLaterAndRecovers) {
    const uint16_t port = server.port();
    server.stopListening();
    server.reset(peer);
    uint8_t byte = 0;
    EXPECT_EQ(readByte(stream, &byte), aErrConnection);
    EXPECT_EQ(aStream_GetReconnects(stream), 0u);

    LoopbackServer back(port);
    aErr err = aErrConnection;
    for (int i = 0; i < 100 && err == aErrConnection; ++i) {
        err = aStream_Read(stream, &byte, 1);
        if (err == aErrConnection) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(err, aErrNotReady);
    EXPECT_EQ(aStream_GetReconnects(stream), 1u);
    const int again = back.accept();
    ASSERT_GE(again, 0);
    const uint8_t sent = 0x5A;
    ASSERT_EQ(send(again, &sent, 1, 0), 1);
    ASSERT_EQ(readByte(stream, &byte), aErrNone);
    EXPECT_EQ(byte, sent);
}

// A reconnect to a host that no longer answers at all gives up within its
// bound instead of waiting out the kernel's connect retries (minutes).
TEST(SocketStreamReconnect, HostThatNeverAnswersGivesUpWithinTheBound) {
    LoopbackServer silent(0, 0);
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSocket(kLoopback, silent.port(), &stream), aErrNone);
    const int first = silent.accept();
    ASSERT_GE(first, 0);
    // A connection left waiting in the full queue: the server now drops
    // every further attempt.
    const int filler = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = kLoopback;
    address.sin_port = htons(silent.port());
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_TRUE(silent.pending(kAcceptWaitMs));
    silent.reset(first);

    auto reading = std::async(std::launch::async, [stream] {
        uint8_t byte = 0;
        return readByte(stream, &byte);
    });
    // Only a hang trips this; the bound itself is a second.
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(reading.get(), aErrConnection);
    aStream_Destroy(&stream);
    close(filler);
}

}  // namespace
