// The link engine over TCP/IP on loopback to the simulated device's listener.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "aLink.h"
#include "aStreamsocket.h"
#include "sim_tcp.h"

namespace {

// Kept in network byte order by htonl; each test passes it to aLink_CreateTCPIP together with the
// listener's port.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Checks the condition every 10 ms up to tries times, then once more, so the default 500 allows
// about 5 s; the final check catches a condition that came true during the last sleep.
template <typename Condition>
bool eventually(Condition condition, int tries = 500) {
    for (int i = 0; i < tries; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Matches the four-byte answer to queryModel's request, whose first byte is the same command 3;
// the model sits in data[3].
bool modelAnswer(const aPacket* packet, void*) { return packet->dataSize == 4 && packet->data[0] == 3; }

// Asks the device for its model over the link and returns the answer, or -1.
int queryModel(int32_t id, uint8_t address) {
    const uint8_t query[3] = {3, 0x48, 0x20};
    aPacket* request = aPacket_CreateWithData(address, 3, query);
    aErr err = aLink_PutPacket(id, request);
    // The request is destroyed before the error check, so it is freed on both paths.
    aPacket_Destroy(&request);
    if (err != aErrNone)
        return -1;
    // Waits up to 1000 ms for the first packet modelAnswer accepts; null means no answer in time,
    // reported as -1 like a failed put.
    aPacket* answer = aLink_AwaitFirst(id, modelAnswer, nullptr, 1000);
    if (!answer)
        return -1;
    int model = answer->data[3];
    aPacket_Destroy(&answer);
    return model;
}

struct TcpDevice {
    // Port 0 lets the listener take a free port, read back with listener.port(); device is
    // declared before listener, so it is built first and the listener can be made from it.
    explicit TcpDevice(uint8_t model = 19) : device(settings(model)), listener(device, "127.0.0.1", 0) {}
    static sim::SimSettings settings(uint8_t model) {
        sim::SimSettings s;
        s.model = model;
        // The same serial number every test hands to aLink_CreateTCPIP.
        s.serialNumber = 0x40F5849A;
        return s;
    }
    sim::SimDevice device;
    sim::TcpListener listener;
};

TEST(LinkOverTcp, RunsWithoutSyncAndExchangesPackets) {
    TcpDevice dev(17);
    ASSERT_TRUE(dev.listener.listening());
    int32_t id = aLink_CreateTCPIP(0x40F5849A, kLoopback, dev.listener.port());
    ASSERT_NE(id, 0);
    EXPECT_EQ(aLink_GetStatus(id), (uint32_t)kLinkRunning);
    // No sync requests reached the device, yet the link was already running at creation.
    EXPECT_EQ(dev.device.stats().syncRequests.load(), 0u);
    EXPECT_TRUE(eventually([&] { return dev.device.routed(); }));
    EXPECT_EQ(queryModel(id, 6), 17);
    aLink_Destroy(&id);
    EXPECT_EQ(id, 0);
    // The route-off packet reaches the device before the connection closes.
    EXPECT_TRUE(eventually([&] { return !dev.device.routed(); }));
}

TEST(LinkOverTcp, CreatorsOfTheSameDeviceShareOneLink) {
    TcpDevice dev;
    int32_t a = aLink_CreateTCPIP(0x40F5849A, kLoopback, dev.listener.port());
    // Same serial, address and port: the second call returns the first link's id, and the listener
    // sees only one connection.
    int32_t b = aLink_CreateTCPIP(0x40F5849A, kLoopback, dev.listener.port());
    ASSERT_NE(a, 0);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(eventually([&] { return dev.listener.connected(); }));
    EXPECT_EQ(dev.listener.accepted(), 1u);
    // Destroying one creator's share leaves the link running for the other.
    aLink_Destroy(&b);
    EXPECT_EQ(aLink_GetStatus(a), (uint32_t)kLinkRunning);
    EXPECT_EQ(queryModel(a, 6), 19);
    aLink_Destroy(&a);
    EXPECT_EQ(aLink_GetStatus(a), (uint32_t)kLinkInvalid);
}

TEST(LinkOverTcp, NothingListeningGivesNoLink) {
    uint16_t port;
    {
        TcpDevice dev;
        port = dev.listener.port();
    }
    // The listener went out of scope and closed its port, so nothing accepts and the create
    // returns 0.
    EXPECT_EQ(aLink_CreateTCPIP(0x40F5849A, kLoopback, port), 0);
}

TEST(LinkOverTcp, SurvivesTheDeviceDroppingTheConnection) {
    TcpDevice dev(23);
    int32_t id = aLink_CreateTCPIP(0x40F5849A, kLoopback, dev.listener.port());
    ASSERT_NE(id, 0);
    ASSERT_EQ(queryModel(id, 6), 23);
    EXPECT_EQ(aLink_GetDropCount(id), 0u);
    dev.listener.dropConnection();
    // The reader finds the reset and reconnects; the device accepts again.
    EXPECT_TRUE(eventually([&] { return dev.listener.accepted() == 2 && dev.listener.connected(); }));
    // Only 20 tries here, since each queryModel can itself wait up to 1 s.
    EXPECT_TRUE(eventually([&] { return queryModel(id, 6) == 23; }, 20));
    // The link may never have left the running state, but the drop is counted.
    EXPECT_GE(aLink_GetDropCount(id), 1u);
    aLink_Destroy(&id);
}

TEST(LinkOverTcp, ResetMakesAFreshConnection) {
    TcpDevice dev;
    int32_t id = aLink_CreateTCPIP(0x40F5849A, kLoopback, dev.listener.port());
    ASSERT_NE(id, 0);
    ASSERT_EQ(aLink_Reset(id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), (uint32_t)kLinkRunning);
    // A reset counts as one drop, and the device sees a second accept.
    EXPECT_EQ(aLink_GetDropCount(id), 1u);
    EXPECT_TRUE(eventually([&] { return dev.listener.accepted() == 2; }));
    EXPECT_EQ(queryModel(id, 6), 19);
    aLink_Destroy(&id);
}

}  // namespace
