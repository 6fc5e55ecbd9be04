// Client links through a sharing server to the simulated device over TCP/IP.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "aLink.h"
#include "aServer.h"
#include "aStream_ZeroMQClient.h"
#include "aStreamsocket.h"
#include "api_support.h"
#include "discover.h"
#include "net_namespace.h"

namespace {

// Command byte the echo handler installed in SetUp answers to.
const uint8_t kEcho = 200;
// Generous bound on any one answer; only catches a hang.
const uint64_t kAnswerBoundMs = 10000;

// Takes the first packet that arrives, whatever it is, so a reply meant for another client shows
// up as a wrong tag instead of being skipped.
bool acceptAny(const aPacket*, void*) { return true; }

// Sends a tagged echo over the link and returns the first packet that comes
// back as (length, tag), or (-1, -1) when none came.
std::pair<int, int> echo(int32_t link, uint8_t address, uint8_t tag) {
    const uint8_t data[2] = {kEcho, tag};
    aPacket* request = aPacket_CreateWithData(address, sizeof data, data);
    const aErr err = aLink_PutPacket(link, request);
    aPacket_Destroy(&request);
    if (err != aErrNone) return {-1, -1};
    aPacket* answer = aLink_AwaitFirst(link, acceptAny, nullptr, kAnswerBoundMs);
    if (!answer) return {-1, -1};
    // The echo reply is (2, tag); a reply shorter than 2 bytes reports -1 as its tag.
    const std::pair<int, int> result{answer->dataSize, answer->dataSize > 1 ? answer->data[1] : -1};
    aPacket_Destroy(&answer);
    return result;
}

// SetUp opens a TCP link to the simulated device and starts a sharing server on it.
// aLink_CreateServer returns a client link and fills in the server's port and interface, which the
// tests use to make more clients.
class SharingClient : public ::testing::Test {
protected:
    void SetUp() override {
        address = dev.device.settings().moduleAddress;
        dev.device.setHandler(kEcho, [](sim::SimDevice& d, const sim::SimPacket& p) {
            // Sends back [kEcho, tag] to the sender's address, so each reply carries its request's
            // tag.
            d.send(p.address, {kEcho, p.data[1]});
        });
        device = aLink_CreateTCPIP(dev.device.settings().serialNumber, htonl(INADDR_LOOPBACK), dev.listener.port());
        ASSERT_NE(device, 0);
        client = aLink_CreateServer(device, &port, &interface, true);
        ASSERT_NE(client, 0);
    }
    void TearDown() override {
        // The client link holds the device link, which holds the server.
        if (client) aLink_Destroy(&client);
    }

    apitest::SimTcpDevice dev;
    uint8_t address = 0;
    int32_t device = 0;
    int32_t client = 0;
    uint16_t port = 0;
    uint32_t interface = 0;
};

TEST_F(SharingClient, ThreeClientLinksInThreadsGetTheirOwnAnswers) {
    EXPECT_EQ(interface, htonl(INADDR_LOOPBACK));
    EXPECT_NE(port, 0);
    // Three clients: the fixture's own link plus two new ones made from the reported interface and
    // port.
    std::vector<int32_t> links = {client, aLink_CreateClient(interface, port, 0),
                                  aLink_CreateClient(interface, port, 0)};
    ASSERT_NE(links[1], 0);
    ASSERT_NE(links[2], 0);
    const int kRequests = 1000;
    std::vector<int> matched(links.size(), 0);
    std::vector<std::thread> threads;
    for (size_t c = 0; c < links.size(); ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < kRequests; ++i) {
                // The top two bits carry the client index and the low six bits the request count;
                // for example, client 2 request 5 gives 0x85. An answer crossed between clients
                // therefore fails to match.
                const uint8_t tag = static_cast<uint8_t>((c << 6) | (i & 0x3F));
                // A thread stops at its first mismatch, so its count falls short of 1000. Each
                // thread writes only its own matched entry, and the counts are read after join.
                if (echo(links[c], address, tag) != std::make_pair(2, static_cast<int>(tag))) return;
                ++matched[c];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (size_t c = 0; c < links.size(); ++c) EXPECT_EQ(matched[c], kRequests) << "client " << c;
    aLink_Destroy(&links[1]);
    aLink_Destroy(&links[2]);
}

TEST_F(SharingClient, SharedRefResetAndTheLastDestroyTakeTheDeviceLinkAlong) {
    // Passing an existing client id returns that same id as a further reference; an id that names
    // no link gives 0.
    EXPECT_EQ(aLink_CreateClient(interface, port, client), client);
    EXPECT_EQ(aLink_CreateClient(interface, port, 987654), 0);
    // The reset makes a fresh client stream through the registered maker.
    ASSERT_EQ(aLink_Reset(client), aErrNone);
    EXPECT_EQ(echo(client, address, 0x11), std::make_pair(2, 0x11));
    // The device link is shared by the server now; a second direct link is refused.
    EXPECT_EQ(aLink_CreateTCPIP(dev.device.settings().serialNumber, htonl(INADDR_LOOPBACK), dev.listener.port()), 0);
    // Destroying the extra reference leaves the device link running; only the last destroy takes
    // it down.
    int32_t extra = client;
    aLink_Destroy(&extra);
    EXPECT_EQ(aLink_GetStatus(device), static_cast<uint32_t>(kLinkRunning));
    aLink_Destroy(&client);
    EXPECT_EQ(aLink_GetStatus(device), static_cast<uint32_t>(kLinkInvalid));
}

bool collectSpecs(const linkSpec* spec, bool* success, void* reference) {
    // Appends every spec found and reports success, so the enumeration count and the collected
    // list can be compared.
    static_cast<std::vector<linkSpec>*>(reference)->push_back(*spec);
    *success = true;
    return true;
}

TEST(SharingDiscovery, AServerIsFoundOnlyWithItsModelSetAndUntilItsDeviceLinkGoes) {
    REQUIRE_PRIVATE_NETWORK();
    apitest::SimTcpDevice dev;
    const uint32_t serial = dev.device.settings().serialNumber;
    int32_t device = aLink_CreateTCPIP(serial, htonl(INADDR_LOOPBACK), dev.listener.port());
    ASSERT_NE(device, 0);
    aServer* bare = aServer_Create(device, 0, true);
    ASSERT_NE(bare, nullptr);
    ASSERT_EQ(aServer_Start(bare), aErrNone);
    std::vector<linkSpec> found;
    // A server with neither module address nor model set is not listed.
    EXPECT_EQ(aDiscovery_Enumerate_aFluxModules(collectSpecs, &found, 0), 0);
    ASSERT_EQ(aServer_SetModuleAddress(bare, 6), aErrNone);
    ASSERT_EQ(aServer_SetModel(bare, 17), aErrNone);
    // With address 6 and model 17 set, the server is listed exactly once, and the checks below
    // compare its spec field by field.
    EXPECT_EQ(aDiscovery_Enumerate_aFluxModules(collectSpecs, &found, 0), 1);
    uint16_t barePort = 0;
    ASSERT_EQ(aServer_GetPort(bare, &barePort), aErrNone);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].type, AFLUX_TCPIP);
    EXPECT_EQ(found[0].serialNumber, serial);
    EXPECT_EQ(found[0].module, 6u);
    EXPECT_EQ(found[0].model, 17u);
    EXPECT_EQ(found[0].ipAddress, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(found[0].ipPort, barePort);
    ASSERT_EQ(aServer_Destroy(&bare), aErrNone);

    // Attached to the link, the server learns the model itself and goes with
    // the link's last user.
    uint16_t port = 0;
    uint32_t interface = 0;
    // The server attached by aLink_CreateServer is listed with the device's own model and the port
    // it reported.
    int32_t client = aLink_CreateServer(device, &port, &interface, true);
    ASSERT_NE(client, 0);
    found.clear();
    EXPECT_EQ(aDiscovery_Enumerate_aFluxModules(collectSpecs, &found, 0), 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].model, dev.device.settings().model);
    EXPECT_EQ(found[0].ipPort, port);
    aLink_Destroy(&client);
    // The last client gone, the device link is invalid and no server is listed any more.
    EXPECT_EQ(aLink_GetStatus(device), static_cast<uint32_t>(kLinkInvalid));
    found.clear();
    EXPECT_EQ(aDiscovery_Enumerate_aFluxModules(collectSpecs, &found, 0), 0);
}

TEST(SharingClientStream, WithoutAServerCreationWorksAndReadsAreNotReady) {
    aStream* stream = nullptr;
    // A port nothing listens on: connects are lazy, so creation succeeds.
    ASSERT_EQ(aStream_CreateClient(htonl(INADDR_LOOPBACK), 1, &stream), aErrNone);
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    // A null out-pointer is refused with aErrParam.
    EXPECT_EQ(aStream_CreateClient(htonl(INADDR_LOOPBACK), 1, nullptr), aErrParam);
}

}  // namespace
