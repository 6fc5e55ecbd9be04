// A sharing server against clients that misbehave as a user's scripts might.
// Each case runs the server in a sharing_host process, attacks it, and checks
// that an ordinary client is served correctly during and after the attack
// and that the host's peak memory grows by less than a bound.
#include <arpa/inet.h>
#include <czmq.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "aUEI.h"
#include "sharing_host_process.h"
#include "sharing_raw_client.h"

using sharingtest::SharingHost;

namespace {

// The commands sharing_host --test-commands teaches its device.
const uint8_t kEcho = 200;
const uint8_t kBytes = 202;
// No module answers here.
const uint8_t kAbsent = 0x7A;
// Growth of the host's peak memory over its idle peak that any of these
// attacks may cause: the server holds a few MB at most, while holding the
// attacks' messages would take hundreds. ThreadSanitizer's shadow memory
// multiplies what is allocated; AddressSanitizer's quarantine keeps freed
// memory resident, so there the peak says nothing about what is held.
#if defined(__SANITIZE_ADDRESS__)
#define HOSTILE_MEASURES_PEAK 0
#else
#define HOSTILE_MEASURES_PEAK 1
#endif
#if defined(__SANITIZE_THREAD__)
const long kPeakGrowthBoundKb = 192 * 1024;
#else
const long kPeakGrowthBoundKb = 64 * 1024;
#endif
// Bound on an ordinary answer: below the device time-out (2000 ms), so an
// answer held back behind another client's unanswered request shows.
const int kServeBoundMs = 1500;

using Client = sharingtest::RawClient;

class SharingHostile : public ::testing::Test {
  protected:
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--local", "--test-commands"};
        args.insert(args.end(), extra.begin(), extra.end());
        host = std::make_unique<SharingHost>(args);
        uint32_t serial = 0;
        ASSERT_TRUE(host->ready(&port, &serial, &address));
        idlePeak = host->peakMemoryKb();
        ASSERT_GT(idlePeak, 0);
    }
    void TearDown() override {
        if (!host || !HOSTILE_MEASURES_PEAK) return;
        const long growth = host->peakMemoryKb() - idlePeak;
        RecordProperty("host_peak_growth_kb", static_cast<int>(growth));
        EXPECT_LT(growth, kPeakGrowthBoundKb) << "host peak memory grew by " << growth << " kB";
    }

    std::vector<uint8_t> echo(uint8_t tag, uint8_t to = 0) const { return {to ? to : address, 2, kEcho, tag}; }
    std::vector<uint8_t> slice(uint8_t sequence, bool more) const {
        std::vector<uint8_t> bytes{address, aMAX_PACKET_DATA, kBytes, OPTION_SET, 0};
        bytes.resize(2 + aMAX_PACKET_DATA - 1, sequence);
        bytes.push_back(static_cast<uint8_t>((sequence & BYTES_SEQUENCE_MASK) | (more ? BYTES_CONTINUE : 0)));
        return bytes;
    }
    // An ordinary client's round of tagged echoes: true when every answer
    // is its own, in order.
    ::testing::AssertionResult served(Client& client, uint8_t base, int count = 10) const {
        for (int i = 0; i < count; ++i) {
            const uint8_t tag = static_cast<uint8_t>(base + i);
            if (!client.send(echo(tag))) return ::testing::AssertionFailure() << "send " << i;
            const std::vector<uint8_t> answer = client.receive();
            if (answer != std::vector<uint8_t>{address, 2, kEcho, tag})
                return ::testing::AssertionFailure() << "answer " << i << " of " << count << " wrong or missing ("
                                                     << answer.size() << " bytes)";
        }
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<SharingHost> host;
    uint16_t port = 0;
    uint8_t address = 0;
    long idlePeak = 0;
};

TEST_F(SharingHostile, OrphanSliceTakesNoAnswerFromOtherClients) {
    start();
    Client attacker(port);
    Client ordinary(port);
    ASSERT_TRUE(served(ordinary, 0x00));
    // Continuation slices without their start, full and last.
    ASSERT_TRUE(attacker.send(slice(5, true)));
    ASSERT_TRUE(attacker.send(slice(9, true)));
    EXPECT_TRUE(served(ordinary, 0x10));
    EXPECT_TRUE(served(attacker, 0x20));
    EXPECT_TRUE(served(ordinary, 0x30));
}

TEST_F(SharingHostile, LongByteStringReachesTheDeviceWhileOthersAreServed) {
    start();
    Client writer(port);
    Client ordinary(port);
    // 2500 slices of 24 bytes: a 60 000-byte string, longer than any count
    // of packets a pool could once live for.
    const int kSlices = 2500;
    std::atomic<bool> sent{false};
    std::thread writing([&] {
        for (int i = 0; i < kSlices; ++i) writer.send(slice(static_cast<uint8_t>(i), i + 1 < kSlices));
        sent = true;
    });
    bool during = true;
    for (uint8_t round = 0; !sent && during; round = static_cast<uint8_t>(round + 10)) during = served(ordinary, round);
    writing.join();
    EXPECT_TRUE(during);
    const uint8_t last = static_cast<uint8_t>((kSlices - 1) & BYTES_SEQUENCE_MASK);
    EXPECT_EQ(writer.receive(), (std::vector<uint8_t>{address, 4, kBytes, OPTION_SET_ACK, 0, last}));
    EXPECT_TRUE(served(ordinary, 0x40));
    EXPECT_TRUE(served(writer, 0x60));
}

TEST_F(SharingHostile, OversizedFramesAreRefusedWithoutBeingHeld) {
    start();
    Client ordinary(port);
    ASSERT_TRUE(served(ordinary, 0x00));
    {
        Client attacker(port);
        // One message of 48 parts of 4 MB each.
        const std::vector<uint8_t> huge(4 << 20, address);
        for (int i = 0; i < 48; ++i) attacker.send(huge, i + 1 < 48 ? ZFRAME_MORE : 0);
        EXPECT_TRUE(served(ordinary, 0x10));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(served(ordinary, 0x20));
}

TEST_F(SharingHostile, MessagesOfManyFramesAreDropped) {
    start();
    Client ordinary(port);
    ASSERT_TRUE(served(ordinary, 0x00));
    {
        Client attacker(port);
        // One message: a valid request followed by a great many more frames.
        const std::vector<uint8_t> request = echo(0x77);
        const int kFrames = 300000;
        for (int i = 0; i < kFrames; ++i) attacker.send(request, i + 1 < kFrames ? ZFRAME_MORE : 0);
        EXPECT_TRUE(served(ordinary, 0x10));
        zsock_set_rcvtimeo(attacker.socket, 500);
        EXPECT_TRUE(attacker.receive().empty()) << "a message of more frames than a request was served";
        EXPECT_TRUE(served(attacker, 0x20));
    }
    EXPECT_TRUE(served(ordinary, 0x30));
}

TEST_F(SharingHostile, HalfOpenConnectionsNeitherExhaustDescriptorsNorLockOutClients) {
    start({"--fd-limit", "256"});
    Client ordinary(port);
    ASSERT_TRUE(served(ordinary, 0x00));
    // Raw connections that never start the handshake, more than the host
    // has descriptors; they stay open on this side.
    std::vector<int> raw;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 600; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        raw.push_back(fd);
    }
    ASSERT_EQ(raw.size(), 600u);
    EXPECT_TRUE(served(ordinary, 0x10));
    // Past the handshake time the server has cut the half-open ones it took.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(served(ordinary, 0x30));
    for (int fd : raw) close(fd);
    Client later(port);
    EXPECT_TRUE(served(later, 0x40));
}

TEST_F(SharingHostile, UnansweredRequestsCostOnlyTheClientThatSentThem) {
    start();
    Client ordinary(port, kServeBoundMs);
    ASSERT_TRUE(served(ordinary, 0x00));
    Client attacker(port);
    // Far more requests to a module that is not there than any client may
    // have waiting.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(attacker.send(echo(static_cast<uint8_t>(i), kAbsent)));
    EXPECT_TRUE(served(ordinary, 0x10));
    EXPECT_TRUE(served(ordinary, 0x20));
    // Once its backlog has timed out, the attacker itself is served again.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    zsock_set_rcvtimeo(attacker.socket, 10000);
    EXPECT_TRUE(served(attacker, 0x30));
    EXPECT_TRUE(served(ordinary, 0x40));
}

TEST_F(SharingHostile, ClientsBeyondTheCapAreRefusedWhileOthersAreServed) {
    start();
    Client ordinary(port);
    ASSERT_TRUE(served(ordinary, 0x00));
    // Each crowding client keeps a request waiting on a module that is not
    // there, so the server must hold state for it.
    std::vector<std::unique_ptr<Client>> crowd;
    for (int i = 0; i < 100; ++i) {
        crowd.push_back(std::make_unique<Client>(port));
        crowd.back()->send(echo(0, kAbsent));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(served(ordinary, 0x10));
    crowd.clear();
    // Their requests end with the device time-out; then a newcomer is served.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    Client newcomer(port);
    EXPECT_TRUE(served(newcomer, 0x20));
    EXPECT_TRUE(served(ordinary, 0x30));
}

TEST_F(SharingHostile, ConfiguredPortIsServed) {
    // A port that is free now, chosen by binding and releasing it.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    socklen_t size = sizeof any;
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&any), &size), 0);
    const uint16_t wanted = ntohs(any.sin_port);
    close(probe);
    start({"--port", std::to_string(wanted)});
    EXPECT_EQ(port, wanted);
    Client ordinary(wanted);
    EXPECT_TRUE(served(ordinary, 0x00));
}

}  // namespace
