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

#include "aDefs.h"
#include "aServer.h"
#include "aServerLimits.h"
#include "aUEI.h"
#include "sharing_host_process.h"
#include "sharing_raw_client.h"

using sharingtest::SharingHost;

namespace {

// The commands sharing_host --test-commands teaches its device.
const uint8_t kEcho = 200;
const uint8_t kBytes = 202;
// Echoes answered after 2.5 s (past the server's 2 s wait) and after 150 ms.
const uint8_t kLateEcho = 203;
const uint8_t kSlowEcho = 204;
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

    std::vector<uint8_t> echo(uint8_t tag, uint8_t to = 0, uint8_t command = kEcho) const {
        return {to ? to : address, 2, command, tag};
    }
    std::vector<uint8_t> slice(uint8_t sequence, bool more, uint8_t to = 0) const {
        std::vector<uint8_t> bytes{to ? to : address, aMAX_PACKET_DATA, kBytes, OPTION_SET, 0};
        bytes.resize(2 + aMAX_PACKET_DATA - 1, sequence);
        bytes.push_back(static_cast<uint8_t>((sequence & BYTES_SEQUENCE_MASK) | (more ? BYTES_CONTINUE : 0)));
        return bytes;
    }
    std::vector<uint8_t> acknowledgement(uint8_t last) const { return {address, 4, kBytes, OPTION_SET_ACK, 0, last}; }
    // True when nothing comes within ms.
    static bool silent(Client& client, int ms) {
        zsock_set_rcvtimeo(client.socket, ms);
        const bool none = client.receive().empty();
        zsock_set_rcvtimeo(client.socket, 5000);
        return none;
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
    EXPECT_EQ(writer.receive(), acknowledgement(last));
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

TEST_F(SharingHostile, AByteStringWhoseSlicesChangeAddressTakesNoOtherClientsAnswer) {
    start();
    Client attacker(port);
    Client victim(port);
    ASSERT_TRUE(served(victim, 0x00));
    for (int round = 0; round < 10; ++round) {
        // The first slice to a module that is not there, the last to the
        // device's module, and the victim's request on the device meanwhile.
        ASSERT_TRUE(attacker.send(slice(0, true, kAbsent)));
        ASSERT_TRUE(attacker.send(slice(1, false)));
        ASSERT_TRUE(served(victim, static_cast<uint8_t>(0x10 + round), 1)) << "round " << round;
        // The lone last slice is a request of its own: the device refuses
        // it as half a string, and the refusal goes to the attacker.
        const std::vector<uint8_t> refusal = attacker.receive();
        ASSERT_EQ(refusal.size(), 6u) << "round " << round;
        EXPECT_EQ(refusal[4], SPECIFIER_ERROR);
    }
    EXPECT_TRUE(served(victim, 0x40));
    EXPECT_TRUE(served(attacker, 0x50));
}

TEST_F(SharingHostile, ALateAnswerGoesToNoOtherRequest) {
    start();
    Client late(port);
    Client victim(port);
    ASSERT_TRUE(served(victim, 0x00));
    // Answered after the server has given up on it (2 s): by then the victim
    // has a request on the same module.
    ASSERT_TRUE(late.send(echo(0x77, 0, kLateEcho)));
    std::this_thread::sleep_for(std::chrono::milliseconds(SERVER_ANSWER_TIMEOUT_MS + 150));
    EXPECT_TRUE(served(victim, 0x10, 1));
    EXPECT_TRUE(silent(late, 500)) << "the late answer reached its client after the server gave up on it";
    EXPECT_TRUE(served(victim, 0x20));
    EXPECT_TRUE(served(late, 0x30));
}

TEST_F(SharingHostile, ARequestInsideOnesOwnByteStringIsAnsweredAndTheStringArrivesWhole) {
    start();
    Client writer(port);
    Client ordinary(port);
    for (int round = 0; round < 5; ++round) {
        // As two threads on one link would: the string's first slice, a
        // request of the same client, then the rest of the string.
        ASSERT_TRUE(writer.send(slice(0, true)));
        ASSERT_TRUE(served(writer, static_cast<uint8_t>(0x10 + round), 1)) << "round " << round;
        for (uint8_t sequence = 1; sequence < 4; ++sequence) ASSERT_TRUE(writer.send(slice(sequence, sequence < 3)));
        EXPECT_EQ(writer.receive(), acknowledgement(3)) << "round " << round;
        EXPECT_TRUE(served(ordinary, static_cast<uint8_t>(0x20 + round), 1));
    }
}

TEST_F(SharingHostile, AFrameOneByteShortOfItsLengthIsRefused) {
    start();
    Client client(port);
    // An echo whose length byte says one data byte more than the frame
    // holds; taken as it says, it would be answered.
    ASSERT_TRUE(client.send({address, 2, kEcho}));
    EXPECT_TRUE(silent(client, 500)) << "a frame shorter than its length byte was passed on";
    EXPECT_TRUE(served(client, 0x20));
}

TEST_F(SharingHostile, TheRequestsBeyondAClientsCapAreDropped) {
    const int kCap = 4;
    start({"--limits", "64", std::to_string(kCap)});
    Client client(port);
    Client ordinary(port);
    ASSERT_TRUE(served(client, 0x00));
    // Each takes the device 150 ms, so all are waiting when the last comes.
    for (int i = 0; i <= kCap; ++i)
        ASSERT_TRUE(client.send(echo(static_cast<uint8_t>(0x40 + i), 0, kSlowEcho)));
    EXPECT_TRUE(served(ordinary, 0x10, 1));
    for (int i = 0; i < kCap; ++i)
        EXPECT_EQ(client.receive(), (std::vector<uint8_t>{address, 2, kSlowEcho, static_cast<uint8_t>(0x40 + i)}));
    EXPECT_TRUE(silent(client, 500)) << "a request beyond the cap was answered";
    EXPECT_TRUE(served(client, 0x20));
    EXPECT_TRUE(served(ordinary, 0x30));
}

TEST_F(SharingHostile, TheConnectionBeyondTheCapIsRefusedUntilASeatFrees) {
    const int kCap = 4;
    start({"--limits", std::to_string(kCap), "16"});
    std::vector<std::unique_ptr<Client>> seated;
    for (int i = 0; i < kCap; ++i) {
        seated.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(served(*seated.back(), static_cast<uint8_t>(0x10 * i), 1)) << "client " << i;
    }
    Client beyond(port);
    ASSERT_TRUE(beyond.send(echo(0x66)));
    EXPECT_TRUE(silent(beyond, 1000)) << "a connection beyond the cap was served";
    EXPECT_TRUE(served(*seated.front(), 0x70));
    // One seat frees: the waiting client's connection is taken at its next
    // try, and its request, if it was not lost with a refused connection,
    // is answered then.
    seated.pop_back();
    zsock_set_rcvtimeo(beyond.socket, 1500);
    const std::vector<uint8_t> waiting = beyond.receive();
    if (!waiting.empty()) {
        EXPECT_EQ(waiting, (std::vector<uint8_t>{address, 2, kEcho, 0x66}));
    }
    zsock_set_rcvtimeo(beyond.socket, 5000);
    EXPECT_TRUE(served(beyond, 0x80));
    EXPECT_TRUE(served(*seated.front(), 0x90));
}

TEST_F(SharingHostile, ClientsThatLeftWithStreamsOrHalfStringsGiveBackTheirSeats) {
    start();
    Client ordinary(port);
    ASSERT_TRUE(served(ordinary, 0x00));
    // Twice the table's size in clients that each leave behind a stream
    // enabled (that never sends) or the first slice of a string, in batches
    // below the connection cap.
    std::vector<uint8_t> enable{address, 7, cmdSTREAM, 1 | OPTION_SET, SPECIFIER_REQUEST, 0, 0, 0, 0};
    aUEI_StoreInt(enable.data() + 5, static_cast<uint32_t>(address) << 24 | cmdSYSTEM << 16 | 21 << 8);
    for (int batch = 0; batch < 5; ++batch) {
        std::vector<std::unique_ptr<Client>> leaving;
        for (int i = 0; i < 26; ++i) {
            leaving.push_back(std::make_unique<Client>(port));
            leaving.back()->send(i % 2 ? enable : slice(0, true));
        }
        for (size_t i = 1; i < leaving.size(); i += 2) leaving[i]->receive();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(served(ordinary, static_cast<uint8_t>(0x10 + batch), 1)) << "batch " << batch;
    }
    EXPECT_TRUE(served(ordinary, 0x20));
    Client newcomer(port);
    EXPECT_TRUE(served(newcomer, 0x40));
}

TEST_F(SharingHostile, ConnectedClientsKeepBeingServedWhileOthersComeAndGo) {
    start();
    Client ordinary(port);
    ASSERT_TRUE(served(ordinary, 0x00));
    std::atomic<bool> done{false};
    std::thread churn([&] {
        while (!done) {
            // Each connects, asks a module that is not there, and leaves.
            std::vector<std::unique_ptr<Client>> burst;
            for (int i = 0; i < 60; ++i) {
                burst.push_back(std::make_unique<Client>(port));
                burst.back()->send(echo(0, kAbsent));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    int failed = 0;
    for (int round = 0; round < 16; ++round) {
        if (!served(ordinary, static_cast<uint8_t>(round * 8), 2)) ++failed;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    done = true;
    churn.join();
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(served(ordinary, 0xF0));
}

TEST_F(SharingHostile, ConnectionsThatNeverFinishTheirHandshakeKeepNoNewClientOut) {
    start();
    Client ordinary(port);
    ASSERT_TRUE(served(ordinary, 0x00));
    int servedNewcomers = 0;
    {
        sharingtest::HandshakeHolders holders(htonl(INADDR_LOOPBACK), port);
        for (int i = 0; i < 8; ++i) {
            Client newcomer(port, 3000);
            if (served(newcomer, static_cast<uint8_t>(0x20 + i), 1)) ++servedNewcomers;
            EXPECT_TRUE(served(ordinary, static_cast<uint8_t>(0x40 + i), 1));
        }
    }
    EXPECT_EQ(servedNewcomers, 8);
    EXPECT_TRUE(served(ordinary, 0x60));
}

}  // namespace
