// The sharing server in front of a TCP/IP link to the simulated device,
// driven by plain DEALER sockets as its clients.
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aServer.h"
#include "aServerLimits.h"
#include "aStreamsocket.h"
#include "aUEI.h"
#include "api_support.h"
#include "sharing_raw_client.h"

namespace {

// Commands the tests teach the device: an echo answered with its command and
// the tag, one it never answers, and a byte string acknowledged once its
// last slice arrives (with that slice's sequence byte).
const uint8_t kEcho = 200;
const uint8_t kSilent = 201;
const uint8_t kBytes = 202;
// Generous bound on any one answer; only catches a hang.
const int kReceiveBoundMs = 10000;

// Bounded by kReceiveBoundMs both ways; the bound only catches a hang.
struct Client : sharingtest::RawClient {
    explicit Client(uint16_t port) : RawClient(port, kReceiveBoundMs, kReceiveBoundMs) {}
};

class SharingServer : public ::testing::Test {
protected:
    void SetUp() override {
        address = dev.device.settings().moduleAddress;
        dev.device.setHandler(kEcho, [](sim::SimDevice& d, const sim::SimPacket& p) {
            d.send(p.address, {kEcho, p.data[1]});
        });
        dev.device.setHandler(kSilent, [](sim::SimDevice&, const sim::SimPacket&) {});
        dev.device.setHandler(kBytes, [](sim::SimDevice& d, const sim::SimPacket& p) {
            if (!(p.data[p.length - 1] & BYTES_CONTINUE))
                d.send(p.address, {kBytes, OPTION_SET_ACK, static_cast<uint8_t>(p.data[2] & SPECIFIER_INDEX_MASK), p.data[p.length - 1]});
        });
        dev.device.setTrace([this](const sim::SimPacket& p) {
            if (p.length == 0 || p.data[0] < kEcho) return;
            std::lock_guard<std::mutex> guard(traceLock);
            trace.push_back({p.data[0], p.data[p.length - 1]});
        });
        link = aLink_CreateTCPIP(dev.device.settings().serialNumber, htonl(INADDR_LOOPBACK), dev.listener.port());
        ASSERT_NE(link, 0);
        server = aServer_Create(link, 0, true);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(aServer_Start(server), aErrNone);
        ASSERT_EQ(aServer_GetPort(server, &port), aErrNone);
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        if (server) {
            EXPECT_EQ(aServer_Destroy(&server), aErrNone);
        }
        if (link) aLink_Destroy(&link);
    }

    std::vector<uint8_t> echo(uint8_t tag) const { return {address, 2, kEcho, tag}; }
    std::vector<uint8_t> echoAnswer(uint8_t tag) const { return {address, 2, kEcho, tag}; }
    std::vector<uint8_t> slice(uint8_t sequence, bool more) const {
        std::vector<uint8_t> bytes{address, aMAX_PACKET_DATA, kBytes, OPTION_SET, 0};
        bytes.resize(2 + aMAX_PACKET_DATA - 1, sequence);
        bytes.push_back(static_cast<uint8_t>(sequence | (more ? BYTES_CONTINUE : 0)));
        return bytes;
    }
    std::vector<std::pair<uint8_t, uint8_t>> traced() {
        std::lock_guard<std::mutex> guard(traceLock);
        return trace;
    }

    apitest::SimTcpDevice dev;
    uint8_t address = 0;
    int32_t link = 0;
    aServer* server = nullptr;
    uint16_t port = 0;
    std::mutex traceLock;
    std::vector<std::pair<uint8_t, uint8_t>> trace;
};

TEST_F(SharingServer, ClientsInThreadsGetOnlyTheirOwnAnswers) {
    // Each client tags its requests so that a crossed answer shows.
    const int kClients = 3;
    const int kRequests = 1000;
    std::vector<int> matched(kClients, 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            Client client(port);
            for (int i = 0; i < kRequests; ++i) {
                const uint8_t tag = static_cast<uint8_t>((c << 6) | (i & 0x3F));
                if (!client.send(echo(tag))) return;
                if (client.receive() != echoAnswer(tag)) return;
                ++matched[c];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int c = 0; c < kClients; ++c) EXPECT_EQ(matched[c], kRequests) << "client " << c;
}

TEST_F(SharingServer, IgnoredFramesTakeNoAnswerFromTheNextRequest) {
    Client client(port);
    const uint64_t routeOffBefore = dev.device.stats().routeOff.load();
    // A route command, a frame too long, one too short and a length byte
    // beyond the data: none reaches the device or leaves a pending entry.
    const std::vector<std::vector<uint8_t>> ignored = {
        {cmdFORCEROUTE, 1, 0},
        std::vector<uint8_t>(31, address),
        {address},
        {address, 5, kEcho, 1},
    };
    for (const auto& frame : ignored) {
        ASSERT_TRUE(client.send(frame));
        ASSERT_TRUE(client.send(echo(0x21)));
        EXPECT_EQ(client.receive(), echoAnswer(0x21));
    }
    EXPECT_EQ(dev.device.stats().routeOff.load(), routeOffBefore);
    // Bytes after the packet are not passed on.
    std::vector<uint8_t> padded = echo(0x22);
    padded.push_back(0xEE);
    ASSERT_TRUE(client.send(padded));
    EXPECT_EQ(client.receive(), echoAnswer(0x22));
}

TEST_F(SharingServer, UnansweredRequestIsForgottenAndTheNextClientGetsItsAnswer) {
    Client mute(port);
    Client other(port);
    ASSERT_TRUE(mute.send({address, 2, kSilent, 0}));
    ASSERT_TRUE(other.send(echo(0x33)));
    EXPECT_EQ(other.receive(), echoAnswer(0x33));
    // The mute client's entry is gone: its next request gets its own answer.
    ASSERT_TRUE(mute.send(echo(0x34)));
    EXPECT_EQ(mute.receive(), echoAnswer(0x34));
}

TEST_F(SharingServer, ByteStringReachesTheDeviceInOneRunBetweenOtherRequests) {
    Client writer(port);
    Client other(port);
    ASSERT_TRUE(writer.send(slice(0, true)));
    ASSERT_TRUE(other.send(echo(0x41)));
    ASSERT_EQ(other.receive(), echoAnswer(0x41));
    ASSERT_TRUE(writer.send(slice(1, true)));
    ASSERT_TRUE(other.send(echo(0x42)));
    ASSERT_EQ(other.receive(), echoAnswer(0x42));
    ASSERT_TRUE(writer.send(slice(2, false)));
    EXPECT_EQ(writer.receive(), (std::vector<uint8_t>{address, 4, kBytes, OPTION_SET_ACK, 0, 2}));
    const std::vector<std::pair<uint8_t, uint8_t>> expected = {
        {kEcho, 0x41}, {kEcho, 0x42}, {kBytes, 0x80}, {kBytes, 0x81}, {kBytes, 0x02}};
    EXPECT_EQ(traced(), expected);
}

TEST_F(SharingServer, FlushForgetsTheRequestInFlight) {
    Client mute(port);
    Client other(port);
    // Below the device time-out: only a forgotten request lets the next
    // request to the same module through in time.
    zsock_set_rcvtimeo(other.socket, SERVER_ANSWER_TIMEOUT_MS * 3 / 4);
    ASSERT_TRUE(mute.send({address, 2, kSilent, 0}));
    ASSERT_TRUE(mute.send(echo(0x50)));
    // The silent request is on the device once the mute client's echo, queued
    // behind it, would be next.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(aServer_FlushFIFO(server), aErrNone);
    ASSERT_TRUE(other.send(echo(0x52)));
    EXPECT_EQ(mute.receive(), echoAnswer(0x50));
    EXPECT_EQ(other.receive(), echoAnswer(0x52));
}

TEST(SharingServerSetup, RefusesMissingLinksAndNullArguments) {
    EXPECT_EQ(aServer_Create(0, 0, true), nullptr);
    EXPECT_EQ(aServer_Create(987654, 0, true), nullptr);
    EXPECT_EQ(aServer_Start(nullptr), aErrParam);
    aServer* none = nullptr;
    EXPECT_EQ(aServer_Destroy(&none), aErrParam);
    uint16_t port = 0;
    uint32_t interface = 0;
    EXPECT_EQ(aServer_GetPort(nullptr, &port), aErrParam);
    EXPECT_EQ(aServer_GetInterface(nullptr, &interface), aErrParam);
    EXPECT_EQ(aServer_SetModel(nullptr, 1), aErrParam);
    EXPECT_EQ(aServer_SetModuleAddress(nullptr, 1), aErrParam);
    EXPECT_EQ(aServer_FlushFIFO(nullptr), aErrParam);
    uint32_t count = 0;
    EXPECT_EQ(aServer_GetClientCount(nullptr, &count), aErrParam);
    EXPECT_EQ(aServer_SetPort(nullptr, 1), aErrParam);
    EXPECT_EQ(aServer_SetLimits(nullptr, 1, 1), aErrParam);
    EXPECT_EQ(aServer_SetCurve(nullptr, nullptr, nullptr), aErrParam);
}

TEST(SharingServerSetup, ALinkWithADirectUserIsNotShared) {
    apitest::SimTcpDevice dev;
    const uint32_t serial = dev.device.settings().serialNumber;
    int32_t first = aLink_CreateTCPIP(serial, htonl(INADDR_LOOPBACK), dev.listener.port());
    ASSERT_NE(first, 0);
    // A second direct user of the same device shares the engine link.
    int32_t second = aLink_CreateTCPIP(serial, htonl(INADDR_LOOPBACK), dev.listener.port());
    ASSERT_EQ(second, first);
    uint16_t port = 0;
    uint32_t interface = 0;
    EXPECT_EQ(aLink_CreateServer(first, &port, &interface, true), 0);
    aServer* server = aServer_Create(first, 0, true);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(sAttachServer(first, server), aErrBusy);
    EXPECT_EQ(aServer_Destroy(&server), aErrNone);
    // With one user left it can be shared.
    aLink_Destroy(&second);
    int32_t client = aLink_CreateServer(first, &port, &interface, true);
    EXPECT_NE(client, 0);
    if (client) aLink_Destroy(&client);
}

TEST(SharingServerSetup, LimitsPortAndCurveAreSetBeforeStartOnly) {
    apitest::SimTcpDevice dev;
    int32_t link = aLink_CreateTCPIP(dev.device.settings().serialNumber, htonl(INADDR_LOOPBACK), dev.listener.port());
    ASSERT_NE(link, 0);
    aServer* server = aServer_Create(link, 0, true);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(aServer_SetCurve(server, "certificate", nullptr), aErrParam);
    EXPECT_EQ(aServer_SetCurve(server, "/nonexistent/certificate", "/nonexistent"), aErrNone);
    EXPECT_EQ(aServer_Start(server), aErrNotFound);
    EXPECT_EQ(aServer_SetCurve(server, nullptr, nullptr), aErrNone);
    EXPECT_EQ(aServer_SetLimits(server, 2, 1), aErrNone);
    ASSERT_EQ(aServer_Start(server), aErrNone);
    EXPECT_EQ(aServer_SetLimits(server, 3, 3), aErrBusy);
    EXPECT_EQ(aServer_SetPort(server, 1234), aErrBusy);
    EXPECT_EQ(aServer_SetCurve(server, nullptr, nullptr), aErrBusy);
    uint32_t count = 99;
    EXPECT_EQ(aServer_GetClientCount(server, &count), aErrNone);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(aServer_Destroy(&server), aErrNone);
    aLink_Destroy(&link);
}

}  // namespace
