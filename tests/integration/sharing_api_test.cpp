// Objects connecting with sharing on: a device link is shared through a
// server, and an aFlux link spec connects as the server's client.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "Entity.h"
#include "api_support.h"
#include "autoGen_SystemClass_CPP.h"

using namespace Quenmark::Vorlestan;

namespace {

TEST(SharingApi, SharedDeviceAndAFluxClientBothReachTheDevice) {
    apitest::SimTcpDevice sim;
    const uint32_t serial = sim.device.settings().serialNumber;
    Module owner(2);
    // The default configuration shares the device link.
    ASSERT_EQ(owner.connectFromSpec(sim.spec()), aErrNone);
    aFluxConfig config;
    ASSERT_EQ(owner.getConfig(&config), aErrNone);
    ASSERT_TRUE(config.enabled);
    ASSERT_NE(config.port, 0);
    EXPECT_EQ(owner.getModuleAddress(), sim.device.settings().moduleAddress);

    linkSpec shared = sim.spec();
    shared.type = AFLUX_TCPIP;
    shared.ipPort = config.port;
    Module client(2);
    ASSERT_EQ(client.connectFromSpec(shared), aErrNone);
    EXPECT_EQ(client.getModuleAddress(), sim.device.settings().moduleAddress);

    SystemClass ownerSystem;
    SystemClass clientSystem;
    ownerSystem.init(&owner, 0);
    clientSystem.init(&client, 0);
    for (int i = 0; i < 20; ++i) {
        uint32_t a = 0;
        uint32_t b = 0;
        ASSERT_EQ(clientSystem.getSerialNumber(&b), aErrNone);
        ASSERT_EQ(ownerSystem.getSerialNumber(&a), aErrNone);
        EXPECT_EQ(a, serial);
        EXPECT_EQ(b, serial);
    }
    EXPECT_EQ(client.disconnect(), aErrNone);
    EXPECT_EQ(owner.disconnect(), aErrNone);
}

TEST(SharingApi, AClientWhoseServerVanishedGetsAnErrorNotAHang) {
    apitest::SimTcpDevice sim;
    Module owner(2);
    ASSERT_EQ(owner.connectFromSpec(sim.spec()), aErrNone);
    aFluxConfig config;
    ASSERT_EQ(owner.getConfig(&config), aErrNone);
    linkSpec shared = sim.spec();
    shared.type = AFLUX_TCPIP;
    shared.ipPort = config.port;
    Module client(2);
    ASSERT_EQ(client.connectFromSpec(shared), aErrNone);
    SystemClass clientSystem;
    clientSystem.init(&client, 0);
    uint32_t value = 0;
    ASSERT_EQ(clientSystem.getSerialNumber(&value), aErrNone);
    // The owner's link was the last user of the device link and its server.
    ASSERT_EQ(owner.disconnect(), aErrNone);
    value = 0;
    EXPECT_NE(clientSystem.getSerialNumber(&value), aErrNone);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(client.disconnect(), aErrNone);
}

}  // namespace
