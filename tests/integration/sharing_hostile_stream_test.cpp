// Stream clients of a sharing server: each gets only the streams it enabled,
// and clients that enabled streams and left are forgotten.
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "aDefs.h"
#include "aLink.h"
#include "aServer.h"
#include "aStream_ZeroMQClient.h"
#include "aStreamsocket.h"
#include "aUEI.h"
#include "api_support.h"
#include "sharing_raw_client.h"
#include "sim_stream.h"

namespace {

// kStreamed is the option of the only stream channel added in SetUp. Enabling kNotStreamed is
// acknowledged but never produces samples.
constexpr uint8_t kStreamed = 22;
constexpr uint8_t kNotStreamed = 21;

using sharingtest::RawClient;

// Each test has a simulated device with one SYSTEM stream channel, a TCP/IP link to it, and a
// local sharing server on that link whose port RawClients connect to.
class SharingStreamClients : public ::testing::Test {
  protected:
    void SetUp() override {
        address = sim.device.settings().moduleAddress;
        {
            sim::SimStreamChannel channel;
            channel.command = cmdSYSTEM;
            channel.option = kStreamed;
            channel.type = 3;
            channel.rate = 500;
            // The channel is added under the mutex guarding the simulated stream state, before the
            // link is created.
            std::lock_guard<std::mutex> lock(sim.state->stream->mutex);
            sim.state->stream->channels.push_back(channel);
        }
        link = aLink_CreateTCPIP(sim.device.settings().serialNumber, htonl(INADDR_LOOPBACK), sim.listener.port());
        ASSERT_NE(link, 0);
        server = aServer_Create(link, 0, true);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(aServer_Start(server), aErrNone);
        ASSERT_EQ(aServer_GetPort(server, &port), aErrNone);
    }
    // The server is destroyed before the link it serves.
    void TearDown() override {
        if (server) {
            EXPECT_EQ(aServer_Destroy(&server), aErrNone);
        }
        if (link) aLink_Destroy(&link);
    }
    // A 10 ms heartbeat makes gathered samples go out often enough for the receives below.
    static sim::SimSettings heartbeating() {
        sim::SimSettings settings;
        // The server sends gathered samples on each heartbeat.
        settings.heartbeatIntervalMs = 10;
        return settings;
    }
    // The stream control set, answered by the device with its acknowledgement.
    std::vector<uint8_t> control(bool enable, uint8_t option) const {
        // The request is address, length 7, cmdSTREAM, option 1 (enable) or 2 (disable) with
        // OPTION_SET, SPECIFIER_REQUEST, then four bytes. Those bytes pack the address, cmdSYSTEM
        // and the option into the top three bytes, with a zero low byte.
        std::vector<uint8_t> bytes{address, 7, cmdSTREAM, static_cast<uint8_t>((enable ? 1 : 2) | OPTION_SET),
                                   SPECIFIER_REQUEST, 0, 0, 0, 0};
        aUEI_StoreInt(bytes.data() + 5, static_cast<uint32_t>(address) << 24 | cmdSYSTEM << 16 | option << 8);
        return bytes;
    }
    bool acknowledged(RawClient& client, bool enable) {
        const std::vector<uint8_t> answer = client.receive();
        // An empty receive (time-out) fails, as does any answer other than the matching
        // OPTION_SET_ACK.
        return answer.size() >= 4 && answer[2] == cmdSTREAM &&
               answer[3] == static_cast<uint8_t>((enable ? 1 : 2) | OPTION_SET_ACK);
    }
    uint32_t clientCount() {
        uint32_t count = 0;
        EXPECT_EQ(aServer_GetClientCount(server, &count), aErrNone);
        return count;
    }

    // Declared first, so the device exists before SetUp reads its settings.
    apitest::SimTcpDevice sim{heartbeating()};
    uint8_t address = 0;
    int32_t link = 0;
    aServer* server = nullptr;
    uint16_t port = 0;
};

TEST_F(SharingStreamClients, EachClientGetsOnlyTheStreamsItEnabled) {
    RawClient wanting(port);
    RawClient other(port);
    wanting.send(control(true, kStreamed));
    ASSERT_TRUE(acknowledged(wanting, true));
    other.send(control(true, kNotStreamed));
    ASSERT_TRUE(acknowledged(other, true));
    // The enabled stream arrives, and nothing but it.
    for (int frames = 0; frames < 5; ++frames) {
        const std::vector<uint8_t> frame = wanting.receive();
        ASSERT_FALSE(frame.empty()) << "no stream frame";
        // Each frame may hold several packets of address, length and data. The walk steps 2 +
        // length per packet: two packets of length 6 start at 0 and 8.
        for (size_t at = 0; at + 2 <= frame.size(); at += 2u + frame[at + 1]) {
            ASSERT_EQ(frame[at], address);
            ASSERT_EQ(frame[at + 2], cmdSYSTEM);
            // Only the option's low six bits are compared.
            ASSERT_EQ(frame[at + 3] & 0x3F, kStreamed);
        }
    }
    // With a 500 ms time-out, an empty receive means no stream frame came.
    zsock_set_rcvtimeo(other.socket, 500);
    EXPECT_TRUE(other.receive().empty()) << "a client got a stream it never enabled";
    // After disabling, the client is no longer sent the stream.
    wanting.send(control(false, kStreamed));
    // Stream frames queued before the disable acknowledgement are skipped until that
    // acknowledgement arrives or a receive times out.
    for (std::vector<uint8_t> frame = wanting.receive(); !frame.empty(); frame = wanting.receive())
        if (frame.size() >= 4 && frame[2] == cmdSTREAM && frame[3] == (2 | OPTION_SET_ACK)) break;
    zsock_set_rcvtimeo(wanting.socket, 500);
    EXPECT_TRUE(wanting.receive().empty()) << "a disabled stream kept coming";
}

// Ten rounds of 20 clients each enable the stream and leave at the end of their round. Each has
// received something first, so the server saw it. The count must then fall back to the one client
// staying, with up to 100 waits of 50 ms.
TEST_F(SharingStreamClients, ClientsThatLeftAreForgotten) {
    RawClient staying(port);
    staying.send(control(true, kStreamed));
    ASSERT_TRUE(acknowledged(staying, true));
    for (int round = 0; round < 10; ++round) {
        std::vector<std::unique_ptr<RawClient>> leaving;
        for (int i = 0; i < 20; ++i) {
            leaving.push_back(std::make_unique<RawClient>(port));
            leaving.back()->send(control(true, kStreamed));
        }
        for (auto& client : leaving) ASSERT_FALSE(client->receive().empty());
    }
    // Samples keep flowing; every client that left is found gone.
    uint32_t count = clientCount();
    for (int wait = 0; wait < 100 && count != 1; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        count = clientCount();
    }
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(staying.receive().empty());
}

TEST_F(SharingStreamClients, AnInProcessClientThatLeftWithAStreamEnabledIsForgotten) {
    RawClient staying(port);
    staying.send(control(true, kStreamed));
    ASSERT_TRUE(acknowledged(staying, true));
    // A client link of this process enables a stream that never sends and
    // goes without disabling it.
    uint32_t serverAddress = 0;
    ASSERT_EQ(aServer_GetInterface(server, &serverAddress), aErrNone);
    // The link connects to the address the server reports, not a fixed one.
    int32_t leaving = aLink_CreateClient(serverAddress, port, 0);
    ASSERT_NE(leaving, 0);
    const std::vector<uint8_t> enable = control(true, kNotStreamed);
    // The packet is built from the control bytes: byte 0 is the address, byte 1 the length, and
    // the data starts at byte 2.
    aPacket* request = aPacket_CreateWithData(enable[0], enable[1], enable.data() + 2);
    ASSERT_EQ(aLink_PutPacket(leaving, request), aErrNone);
    aPacket_Destroy(&request);
    aPacket* answer = aLink_AwaitFirst(
        leaving, [](const aPacket* p, void*) { return p->dataSize >= 2 && p->data[0] == cmdSTREAM; }, nullptr, 5000);
    ASSERT_NE(answer, nullptr);
    aPacket_Destroy(&answer);
    // Two clients are counted: the raw one staying and this link.
    EXPECT_EQ(clientCount(), 2u);
    aLink_Destroy(&leaving);
    uint32_t count = clientCount();
    // Up to 200 waits of 50 ms for the departed link to be dropped.
    for (int wait = 0; wait < 200 && count != 1; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        count = clientCount();
    }
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(staying.receive().empty());
}

}  // namespace
