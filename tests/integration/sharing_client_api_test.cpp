// The object API used through a sharing server: routed modules reach the
// server where it really answers, pooled byte strings arrive whole, and a
// stream callback may disconnect its own link.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Entity.h"
#include "aDefs.h"
#include "api_support.h"
#include "autoGen_SystemClass_CPP.h"
#include "net_namespace.h"
#include "sim_stream.h"

using namespace Quenmark::Vorlestan;

namespace {

// Five requests through a fresh SystemClass on index 0. An ASSERT failure returns from this helper
// early, and the message names the request that failed.
void expectSerial(Module& module, uint32_t serial) {
    SystemClass system;
    system.init(&module, 0);
    for (int i = 0; i < 5; ++i) {
        uint32_t value = 0;
        ASSERT_EQ(system.getSerialNumber(&value), aErrNone) << "request " << i;
        EXPECT_EQ(value, serial);
    }
}

TEST(SharingClientApi, RoutedModulesReachTheServerWhereItAnswers) {
    REQUIRE_PRIVATE_NETWORK();
    apitest::SimTcpDevice sim;
    const uint32_t serial = sim.device.settings().serialNumber;
    const uint8_t address = sim.device.settings().moduleAddress;
    // Served on the network: the server picks the host's first interface,
    // not loopback.
    Module router(address);
    aFluxConfig config;
    // localOnly is cleared before connecting, so the server started by the connect serves on the
    // network; getConfig afterwards reads back the port and interface it chose.
    config.localOnly = false;
    ASSERT_EQ(router.setConfig(config), aErrNone);
    ASSERT_EQ(router.connectFromSpec(sim.spec()), aErrNone);
    ASSERT_EQ(router.getConfig(&config), aErrNone);
    ASSERT_NE(config.port, 0);
    ASSERT_NE(config.networkInterface, htonl(INADDR_LOOPBACK));

    Module routed(address);
    // The routed module has no link of its own and goes through the router's link.
    ASSERT_EQ(routed.connectThroughLinkModule(&router), aErrNone);
    expectSerial(routed, serial);

    // A router that is itself a client of that server.
    linkSpec shared = sim.spec();
    shared.type = AFLUX_TCPIP;
    // The client router dials the interface the server reported, not loopback.
    shared.ipAddress = config.networkInterface;
    shared.ipPort = config.port;
    Module clientRouter(address);
    ASSERT_EQ(clientRouter.connectFromSpec(shared), aErrNone);
    Module routedByClient(address);
    ASSERT_EQ(routedByClient.connectThroughLinkModule(&clientRouter), aErrNone);
    expectSerial(routedByClient, serial);
}

TEST(SharingClientApi, PooledByteStringThroughTheServerArrivesWhole) {
    apitest::SimTcpDevice sim;
    const uint8_t address = sim.device.settings().moduleAddress;
    Module owner(address);
    ASSERT_EQ(owner.connectFromSpec(sim.spec()), aErrNone);
    aFluxConfig config;
    ASSERT_EQ(owner.getConfig(&config), aErrNone);
    linkSpec shared = sim.spec();
    shared.type = AFLUX_TCPIP;
    shared.ipPort = config.port;
    Module client(address);
    ASSERT_EQ(client.connectFromSpec(shared), aErrNone);
    // Pooled packets are switched on before the exchange, so the 100-byte name travels in pooled
    // packets and must come back whole.
    ASSERT_EQ(client.getLink()->enablePooledPackets(true), aErrNone);
    SystemClass system;
    system.init(&client, 0);
    std::vector<uint8_t> name(100);
    for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<uint8_t>('a' + i % 26);
    ASSERT_EQ(system.setName(name.data(), name.size()), aErrNone);
    std::vector<uint8_t> back(128);
    size_t count = 0;
    ASSERT_EQ(system.getName(back.data(), back.size(), &count), aErrNone);
    back.resize(count);
    EXPECT_EQ(back, name);
}

// Stream callback state. The atomic counter is read by the test thread while callbacks arrive.
// Only the first call disconnects the link; later calls just count.
struct Disconnecting {
    Link* link = nullptr;
    std::atomic<int> calls{0};
    static uint8_t callback(const aPacket*, void* reference) {
        auto* self = static_cast<Disconnecting*>(reference);
        if (self->calls.fetch_add(1) == 0) self->link->disconnect();
        return 0;
    }
};

TEST(SharingClientApi, StreamCallbackMayDisconnectItsOwnLink) {
    sim::SimSettings settings;
    settings.heartbeatIntervalMs = 10;
    apitest::SimTcpDevice sim(settings);
    {
        // A stream channel on option 22 at rate 500. It is added under the stream mutex before the
        // module connects, so streaming starts once the callback is registered.
        sim::SimStreamChannel channel;
        channel.command = cmdSYSTEM;
        channel.option = 22;
        channel.rate = 500;
        std::lock_guard<std::mutex> lock(sim.state->stream->mutex);
        sim.state->stream->channels.push_back(channel);
    }
    // Declared outside the module's scope, so the state the callback points to outlives the module
    // and its link.
    Disconnecting state;
    {
        Module module(sim.device.settings().moduleAddress);
        ASSERT_EQ(module.connectFromSpec(sim.spec()), aErrNone);
        state.link = module.getLink();
        SystemClass system;
        system.init(&module, 0);
        ASSERT_EQ(system.registerOptionCallback(22, true, Disconnecting::callback, &state), aErrNone);
        // Waits up to 200 × 10 ms, about two seconds, until the callback has run and the module
        // reports disconnected.
        for (int wait = 0; wait < 200 && (state.calls == 0 || module.isConnected()); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GT(state.calls.load(), 0);
        EXPECT_FALSE(module.isConnected());
    }
}

}  // namespace
