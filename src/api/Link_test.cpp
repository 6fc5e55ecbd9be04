// The object layer's refusals that need no device.
#include <gtest/gtest.h>

#include "Entity.h"
#include "aDefs.h"
#include "autoGen_I2CClass_CPP.h"
#include "autoGen_SystemClass_CPP.h"

using namespace Quenmark::Vorlestan;

namespace {

// Sharing turned off; every other field keeps the aFluxConfig default, which the first test
// expects to have fallback set.
aFluxConfig direct() {
    aFluxConfig config;
    config.enabled = false;
    return config;
}

TEST(Link, WithoutAConnection) {
    Link link("a name");
    EXPECT_STREQ(link.getName(), "a name");
    // A null name stays null.
    EXPECT_EQ(Link(nullptr).getName(), nullptr);
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(link.getStatus(), 8u);
    linkSpec spec{};
    EXPECT_EQ(link.getLinkSpecifier(&spec), aErrNotFound);
    EXPECT_EQ(link.connect(), aErrConfiguration);
    uint8_t address = 9;
    EXPECT_EQ(link.getModuleAddress(&address), aErrNotReady);
    // The address output is zeroed even though the call fails.
    EXPECT_EQ(address, 0);
    uint8_t data[1] = {};
    EXPECT_EQ(link.sendPacket(6, 23, 1, data), aErrConnection);
    uei record{};
    record.module = 6;
    EXPECT_EQ(link.sendUEI(record), aErrConnection);
    EXPECT_EQ(link.receiveUEI(6, 3, 9, 0, &record), aErrConnection);
    // Disconnecting or resetting an unconnected link succeeds.
    EXPECT_EQ(link.disconnect(), aErrNone);
    EXPECT_EQ(link.reset(), aErrNone);

    aFluxConfig config;
    EXPECT_EQ(link.getConfig(nullptr), aErrParam);
    EXPECT_EQ(link.setConfig(direct()), aErrNone);
    EXPECT_EQ(link.getConfig(&config), aErrNone);
    EXPECT_FALSE(config.enabled);
    EXPECT_TRUE(config.fallback);
}

TEST(Link, CreationFromSpecByType) {
    struct Case {
        uint32_t type;
        bool enabled;
        aErr expected;
    };
    // aFlux links need sharing enabled; unknown types are refused.
    const Case cases[] = {{AFLUX, false, aErrConfiguration},
                          {AFLUX_TCPIP, false, aErrConfiguration},
                          {0, false, aErrMode},
                          {9, true, aErrMode}};
    for (const Case& c : cases) {
        linkSpec spec{};
        spec.type = static_cast<linkType>(c.type);
        Link link(spec, "Link");
        aFluxConfig config = direct();
        config.enabled = c.enabled;
        // The result of setConfig is not checked; the expected code comes from connect.
        link.setConfig(config);
        EXPECT_EQ(link.connect(), c.expected) << "type " << c.type;
        // A refused connect leaves the status of an unconnected link.
        EXPECT_EQ(link.getStatus(), 8u);
    }
}

TEST(Module, RefusalsBeforeAnyExchange) {
    Module module(2);
    EXPECT_EQ(module.connect(USB, 0), aErrParam);
    // Two of these last-argument values are refused as parameters; 0x40 gets past the checks and
    // fails only for lack of a connection.
    EXPECT_EQ(module.hasUEI(cmdSYSTEM, 9, 0, 0x41), aErrParam);
    EXPECT_EQ(module.hasUEI(cmdSYSTEM, 9, 0, 0xC0), aErrParam);
    EXPECT_EQ(module.hasUEI(cmdSYSTEM, 9, 0, 0x40), aErrConnection);
    uint32_t build = 0;
    EXPECT_EQ(module.getBuild(nullptr), aErrParam);
    EXPECT_EQ(module.getBuild(&build), aErrConnection);
    uint8_t count = 7;
    EXPECT_EQ(module.classQuantity(cmdSYSTEM, &count), aErrConnection);
    // The count output is zeroed on failure.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(module.debug(nullptr, 0), aErrConnection);
    Module other(4);
    // A router that was never connected has no spec to share.
    EXPECT_EQ(module.connectThroughLinkModule(&other), aErrNotFound);
}

TEST(Entity, WithoutModuleOrLimitsNeedNoDevice) {
    SystemClass unbound;
    uint32_t value = 0;
    EXPECT_EQ(unbound.getSerialNumber(&value), aErrResource);
    EXPECT_EQ(unbound.setLED(1), aErrResource);
    EXPECT_EQ(unbound.saveEntityToStore(), aErrResource);
    uint8_t buffer[4];
    size_t count = 0;
    // A zero-size buffer is refused before the missing module is noticed.
    EXPECT_EQ(unbound.getName(buffer, 0, &count), aErrParam);
    EXPECT_EQ(unbound.getName(buffer, sizeof buffer, &count), aErrResource);
    EXPECT_EQ(unbound.awaitUEI32Val(1, nullptr), aErrParam);

    struct Check {
        size_t count, unit;
        aErr expected;
        size_t after;
    };
    // Example: 12 bytes in units of 4 become 3; 10 is no multiple of 4, giving aErrMemory with the
    // count left at 10; 0 stays 0.
    for (const Check& c : {Check{10, 4, aErrMemory, 10}, Check{12, 4, aErrNone, 3}, Check{0, 4, aErrNone, 0}}) {
        size_t n = c.count;
        EXPECT_EQ(EntityClass::getUEIBytesCheck(&n, c.unit), c.expected);
        EXPECT_EQ(n, c.after);
    }
    EXPECT_EQ(EntityClass::getUEIBytesCheck(nullptr, 4), aErrParam);

    Module module(2);
    I2CClass i2c;
    i2c.init(&module, 0);
    uint8_t data[24] = {};
    // 24 bytes exceeds the transfer limit; 23 passes the size check and fails only for want of a
    // connection.
    EXPECT_EQ(i2c.read(0x50, 24, data), aErrSize);
    EXPECT_EQ(i2c.write(0x50, 24, data), aErrSize);
    EXPECT_EQ(i2c.read(0x50, 23, data), aErrConnection);
    // Speed 4 is out of range and refused without a device.
    EXPECT_EQ(i2c.setSpeed(4), aErrParam);
}

}  // namespace
