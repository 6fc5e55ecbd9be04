// Module, Link and the entities against the simulated device over TCP/IP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "Entity.h"
#include "aDefs.h"
#include "api_support.h"
#include "autoGen_I2CClass_CPP.h"
#include "autoGen_SystemClass_CPP.h"

using namespace Quenmark::Vorlestan;

namespace {

// One simulated device per fixture: the module is configured for a direct link, connected from the
// device's own spec, and both entities are bound to it at index 0. The connect result is stored
// rather than asserted, so each test checks it with ASSERT_EQ before doing anything else. The
// members are destroyed in reverse order, so the entities and the module go before the simulated
// device they talk to.
struct Connected {
    explicit Connected(const sim::SimSettings& settings = {}, uint8_t address = 2) : sim(settings), module(address) {
        EXPECT_EQ(module.setConfig(apitest::directConfig()), aErrNone);
        connectErr = module.connectFromSpec(sim.spec());
        system.init(&module, 0);
        i2c.init(&module, 0);
    }
    apitest::SimTcpDevice sim;
    Module module;
    SystemClass system;
    I2CClass i2c;
    // Keeps aErrUnknown only if the constructor never reaches connectFromSpec.
    aErr connectErr = aErrUnknown;
};

// The fixture builds the module with address 2, but the simulated device announces 0x0A, so a
// result of 0x0A shows that the address was taken from the device.
TEST(ApiModule, ConnectFromSpecAdoptsTheAnnouncedAddressAndRefusesChangesWhileConnected) {
    sim::SimSettings settings;
    settings.moduleAddress = 0x0A;
    Connected c(settings);
    ASSERT_EQ(c.connectErr, aErrNone);
    EXPECT_TRUE(c.module.isConnected());
    EXPECT_EQ(c.module.getStatus(), 2u);
    EXPECT_EQ(c.module.getModuleAddress(), 0x0A);

    // While the module is connected, a second connect, a new config, a new link spec and a bare
    // link connect are all refused.
    EXPECT_EQ(c.module.connectFromSpec(c.sim.spec()), aErrBusy);
    EXPECT_EQ(c.module.setConfig(apitest::directConfig()), aErrMode);
    EXPECT_EQ(c.module.getLink()->setLinkSpecifier(c.sim.spec()), aErrBusy);
    EXPECT_EQ(c.module.getLink()->connect(), aErrConnection);

    EXPECT_EQ(c.module.disconnect(), aErrNone);
    EXPECT_FALSE(c.module.isConnected());
    // The status reads 2 while connected and 8 once disconnected.
    EXPECT_EQ(c.module.getStatus(), 8u);
    // The address is put back to 2 first, so that reading 0x0A after reconnect proves the
    // announcement is adopted again.
    c.module.setModuleAddress(2);
    EXPECT_EQ(c.module.reconnect(), aErrNone);
    EXPECT_EQ(c.module.getModuleAddress(), 0x0A);

    // Without networking mode the constructed address stays.
    apitest::SimTcpDevice other(settings);
    Module fixed(4, false, 0);
    ASSERT_EQ(fixed.setConfig(apitest::directConfig()), aErrNone);
    ASSERT_EQ(fixed.connectFromSpec(other.spec()), aErrNone);
    EXPECT_EQ(fixed.getModuleAddress(), 4);
}

TEST(ApiModule, ConnectFailuresLeaveNoLink) {
    apitest::SimTcpDevice sim;
    linkSpec spec = sim.spec();
    spec.ipPort = 1;  // nothing listens there
    Module module(2);
    ASSERT_EQ(module.setConfig(apitest::directConfig()), aErrNone);
    EXPECT_EQ(module.connectFromSpec(spec), aErrConnection);
    // A failed connect leaves the same status as a module that was disconnected.
    EXPECT_EQ(module.getStatus(), 8u);

    // A device link that a server shares is not handed to a second direct
    // connect (that one would reach it as the server's client).
    Module owner(2);
    ASSERT_EQ(owner.connectFromSpec(sim.spec()), aErrNone);
    Module second(2);
    EXPECT_EQ(second.connectFromSpec(sim.spec()), aErrConnection);
    EXPECT_FALSE(second.isConnected());
}

TEST(ApiModule, SystemGettersReadTheDeviceIdentity) {
    sim::SimSettings settings;
    settings.serialNumber = 0xCAFEF00D;
    settings.model = 17;
    settings.build = 987654;
    settings.routerAddress = 0x10;
    Connected c(settings);
    ASSERT_EQ(c.connectErr, aErrNone);

    uint32_t u32 = 0;
    uint8_t u8 = 0;
    int32_t s32 = 0;
    EXPECT_EQ(c.system.getSerialNumber(&u32), aErrNone);
    EXPECT_EQ(u32, 0xCAFEF00Du);
    EXPECT_EQ(c.system.getModel(&u8), aErrNone);
    EXPECT_EQ(u8, 17);
    EXPECT_EQ(c.system.getModule(&u8), aErrNone);
    EXPECT_EQ(u8, 6);
    EXPECT_EQ(c.system.getRouterAddressSetting(&u8), aErrNone);
    EXPECT_EQ(u8, 0x10);
    EXPECT_EQ(c.system.getBuild(&u32), aErrNone);
    EXPECT_EQ(u32, 987654u);
    EXPECT_EQ(c.system.getMinimumTemperature(&s32), aErrNone);
    // These values are not set in the settings above; the expectations fix the simulated device's
    // defaults.
    EXPECT_EQ(s32, -5000);
    EXPECT_EQ(c.system.getProtocolFeatures(&u32), aErrNone);
    EXPECT_EQ(u32, 0x80000003u);  // bit 31: pooled packets

    // Both packed version layouts come through unchanged.
    for (uint32_t version : {0x2F020F01u, 0x1200002Au}) {
        {
            std::lock_guard<std::mutex> lock(c.sim.state->mutex);
            // Whatever is stored in the device's value slot 7 is what getVersion must return, byte
            // for byte.
            c.sim.state->values[7] = version;
        }
        EXPECT_EQ(c.system.getVersion(&u32), aErrNone);
        EXPECT_EQ(u32, version);
    }

    // The unique identifier words, by subindex.
    for (uint8_t word = 0; word < 4; ++word) {
        // Option 39 serves one word per subindex 0 to 3; subindex 4 is refused with aErrIndexRange
        // instead of returning a value.
        EXPECT_EQ(c.system.getUEI32(39, word, &u32), aErrNone);
        EXPECT_EQ(u32, c.sim.state->uniqueId[word]);
    }
    EXPECT_EQ(c.system.getUEI32(39, 4, &u32), aErrIndexRange);
}

TEST(ApiModule, SystemSettersRoundTrip) {
    Connected c;
    ASSERT_EQ(c.connectErr, aErrNone);
    // Each row pairs a setter with its getter through member pointers, so one loop covers them
    // all.
    struct Byte {
        aErr (SystemClass::*set)(uint8_t);
        aErr (SystemClass::*get)(uint8_t*);
        uint8_t value;
    };
    const Byte bytes[] = {
        {&SystemClass::setRouter, &SystemClass::getRouter, 0x12},
        {&SystemClass::setHBInterval, &SystemClass::getHBInterval, 25},
        {&SystemClass::setLED, &SystemClass::getLED, 0},
        {&SystemClass::setBootSlot, &SystemClass::getBootSlot, 2},
        {&SystemClass::setModuleSoftwareOffset, &SystemClass::getModuleSoftwareOffset, 4},
        {&SystemClass::setInputPowerBehavior, &SystemClass::getInputPowerBehavior, 3},
        {&SystemClass::setLinkInterface, &SystemClass::getLinkInterface, 1},
        {&SystemClass::setLEDMaxBrightness, &SystemClass::getLEDMaxBrightness, 77},
    };
    for (const Byte& b : bytes) {
        // Starts at 0xEE so that a getter which returns aErrNone without storing anything still
        // fails the comparison.
        uint8_t read = 0xEE;
        EXPECT_EQ((c.system.*b.set)(b.value), aErrNone);
        EXPECT_EQ((c.system.*b.get)(&read), aErrNone);
        EXPECT_EQ(read, b.value);
    }
    uint32_t limit = 0;
    EXPECT_EQ(c.system.setPowerLimitMax(123456), aErrNone);
    EXPECT_EQ(c.system.getPowerLimitMax(&limit), aErrNone);
    EXPECT_EQ(limit, 123456u);

    const uint32_t config[3] = {1, 0xA0B0C0D0, 7};
    uint32_t back[4] = {};
    size_t count = 0;
    EXPECT_EQ(c.system.setInputPowerBehaviorConfig(config, 3), aErrNone);
    // The buffer has room for four words but three were set, so count must come back as 3; memcmp
    // compares only the 12 bytes of config.
    EXPECT_EQ(c.system.getInputPowerBehaviorConfig(back, 4, &count), aErrNone);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::memcmp(back, config, sizeof config), 0);

    for (aErr (SystemClass::*call)() : {&SystemClass::save, &SystemClass::reset, &SystemClass::logEvents})
        EXPECT_EQ((c.system.*call)(), aErrNone);
    EXPECT_EQ(c.system.routeToMe(1), aErrNone);
    EXPECT_EQ(c.system.routeToMe(0), aErrNone);
    {
        // The device counts routeToMe(1) and routeToMe(0) separately, one call each.
        std::lock_guard<std::mutex> lock(c.sim.state->mutex);
        EXPECT_EQ(c.sim.state->routeToMeOn, 1u);
        EXPECT_EQ(c.sim.state->routeToMeOff, 1u);
    }
    // Factory defaults bring back the values the device started with.
    uint8_t led = 0;
    EXPECT_EQ(c.system.resetDeviceToFactoryDefaults(), aErrNone);
    EXPECT_EQ(c.system.getLEDMaxBrightness(&led), aErrNone);
    // The loop above set the brightness to 77, so reading 255 shows the reset took effect.
    EXPECT_EQ(led, 255);
}

TEST(ApiModule, DeviceErrorRepliesAreReturnedWithoutStoringAValue) {
    Connected c;
    ASSERT_EQ(c.connectErr, aErrNone);
    uint8_t value = 0x5A;
    // Option 63 is refused by the device, and the output must keep its 0x5A.
    EXPECT_EQ(c.system.getUEI8(63, &value), aErrInvalidOption);
    EXPECT_EQ(value, 0x5A);
    // A get-only option refuses a set, acknowledged with the error.
    EXPECT_EQ(c.system.setUEI32(9, 1u), aErrInvalidOption);
    // A null output pointer is refused with aErrParam.
    EXPECT_EQ(c.system.getUEI8(8, nullptr), aErrParam);
    // The link still answers afterwards: nothing stale was left queued.
    EXPECT_EQ(c.system.getModel(&value), aErrNone);
    // 19 is the device's default model.
    EXPECT_EQ(value, 19);
}

TEST(ApiModule, NameByteStrings) {
    Connected c;
    ASSERT_EQ(c.connectErr, aErrNone);
    std::vector<uint8_t> name(30);
    for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<uint8_t>('a' + i % 26);
    ASSERT_EQ(c.system.setName(name.data(), name.size()), aErrNone);

    uint8_t buffer[64];
    size_t count = 99;
    // A 10-byte buffer cannot hold the 30-byte name, so the call fails with aErrMemory.
    EXPECT_EQ(c.system.getName(buffer, 10, &count), aErrMemory);
    // Drains what is left of option 32's answer before reading again, so the next getName does not
    // start in the middle of the failed one.
    c.system.drainUEI(32);
    EXPECT_EQ(c.system.getName(buffer, sizeof buffer, &count), aErrNone);
    ASSERT_EQ(count, 30u);
    EXPECT_EQ(std::memcmp(buffer, name.data(), 30), 0);

    // Many slices, and the empty name as its single packet.
    std::vector<uint8_t> longName(300);
    // i * 7 wraps modulo 256, so the 300 bytes are spread over many slices with varying values.
    for (size_t i = 0; i < longName.size(); ++i) longName[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> back(512);
    ASSERT_EQ(c.system.setName(longName.data(), longName.size()), aErrNone);
    EXPECT_EQ(c.system.getName(back.data(), back.size(), &count), aErrNone);
    ASSERT_EQ(count, 300u);
    EXPECT_TRUE(std::equal(longName.begin(), longName.end(), back.begin()));
    // A null pointer with length 0 sets the empty name, which must read back with count 0.
    ASSERT_EQ(c.system.setName(nullptr, 0), aErrNone);
    EXPECT_EQ(c.system.getName(back.data(), back.size(), &count), aErrNone);
    EXPECT_EQ(count, 0u);
}

TEST(ApiModule, ByteStringSetsWaitLongerOnlyForLargePayloads) {
    Connected c;
    ASSERT_EQ(c.connectErr, aErrNone);
    {
        std::lock_guard<std::mutex> lock(c.sim.state->mutex);
        // Cleared so that the set below is the only recorded request.
        c.sim.state->requests.clear();
    }
    std::vector<uint8_t> bytes(24, 0x41);
    ASSERT_EQ(c.system.setUEIBytes(32, bytes.data(), bytes.size()), aErrNone);
    {
        std::lock_guard<std::mutex> lock(c.sim.state->mutex);
        ASSERT_EQ(c.sim.state->requests.size(), 1u);
        const sim::SimRequest& only = c.sim.state->requests[0];
        // The set is sent as option 32 with bit 0x80 set; its value holds the 24 payload bytes
        // plus a trailing zero, 25 in all.
        EXPECT_EQ(only.option, 32 | 0x80);
        ASSERT_EQ(only.value.size(), 25u);
        EXPECT_EQ(only.value.back(), 0);
        c.sim.state->byteStringAckDelayMs = 1500;
    }
    // The acknowledgement comes 1.5 s late: within the 4000 ms of a payload
    // over 1000 bytes, past the 1000 ms of any other.
    std::vector<uint8_t> big(1001, 0x42);
    EXPECT_EQ(c.system.setUEIBytes(32, big.data(), big.size()), aErrNone);
    // 1000 bytes is not over 1000, so the shorter wait applies and the 1.5 s delay makes it time
    // out, while 1001 bytes succeeded above.
    big.resize(1000);
    EXPECT_EQ(c.system.setUEIBytes(32, big.data(), big.size()), aErrTimeout);
}

TEST(ApiModule, ModuleQueries) {
    Connected c;
    ASSERT_EQ(c.connectErr, aErrNone);
    uint32_t build = 0;
    EXPECT_EQ(c.module.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 1234u);
    EXPECT_EQ(c.module.getBuild(nullptr), aErrParam);

    // Option 9 can be read (0x40) but not set (0x80), option 2 can be set, and option 63 is
    // missing altogether.
    EXPECT_EQ(c.module.hasUEI(cmdSYSTEM, 9, 0, 0x40), aErrNone);
    EXPECT_EQ(c.module.hasUEI(cmdSYSTEM, 9, 0, 0x80), aErrInvalidOption);
    EXPECT_EQ(c.module.hasUEI(cmdSYSTEM, 2, 0, 0x80), aErrNone);
    EXPECT_EQ(c.module.hasUEI(cmdSYSTEM, 63, 0, 0), aErrInvalidOption);
    // Entity 50 is reported as an invalid entity, not as an invalid option.
    EXPECT_EQ(c.module.hasUEI(50, 1, 0, 0), aErrInvalidEntity);
    // A flag value of 0x41 or 0xC0 is refused with aErrParam before any option lookup; 0, 0x40 and
    // 0x80 get past that check.
    EXPECT_EQ(c.module.hasUEI(cmdSYSTEM, 9, 0, 0x41), aErrParam);
    EXPECT_EQ(c.module.hasUEI(cmdSYSTEM, 9, 0, 0xC0), aErrParam);

    uint8_t count = 0;
    EXPECT_EQ(c.module.classQuantity(cmdI2C, &count), aErrNone);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(c.module.subClassQuantity(cmdSTORE, 0, &count), aErrNone);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(c.module.entityGroup(cmdI2C, 0, &count), aErrNone);
    EXPECT_EQ(count, 1);

    const uint8_t echo[27] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27};
    // 27 bytes is the longest debug echo; 28 is refused with aErrParam.
    EXPECT_EQ(c.module.debug(echo, 27), aErrNone);
    EXPECT_EQ(c.module.debug(echo, 28), aErrParam);
    {
        std::lock_guard<std::mutex> lock(c.sim.state->mutex);
        // With the echo corrupted the call fails with aErrIO, and with a 5-byte build reply
        // getBuild fails with aErrSize.
        c.sim.state->corruptDebugEcho = true;
        c.sim.state->buildReplyLength = 5;
    }
    EXPECT_EQ(c.module.debug(echo, 5), aErrIO);
    EXPECT_EQ(c.module.getBuild(&build), aErrSize);
}

TEST(ApiModule, RawPacketLimits) {
    Connected c;
    ASSERT_EQ(c.connectErr, aErrNone);
    Link* link = c.module.getLink();
    uint8_t data[28] = {};
    // Address 6 takes 27 data bytes but not 28; address 3 is refused with aErrPacket.
    EXPECT_EQ(link->sendPacket(6, cmdDEBUG, 27, data), aErrNone);
    EXPECT_EQ(link->sendPacket(6, cmdDEBUG, 28, data), aErrParam);
    EXPECT_EQ(link->sendPacket(3, cmdDEBUG, 1, data), aErrPacket);
    const uint8_t match = cmdDEBUG;
    // length goes in as 1 and comes back as 28, the length of the debug reply.
    uint8_t length = 1;
    uint8_t reply[28];
    ASSERT_EQ(link->receivePacket(6, &match, &length, reply), aErrNone);
    EXPECT_EQ(length, 28);
    length = 1;
    // Only the single accepted send produced a reply, so a second receive times out.
    EXPECT_EQ(link->receivePacket(6, &match, &length, reply), aErrTimeout);
}

TEST(ApiModule, I2CTransfersAndLimits) {
    sim::SimSettings settings;
    settings.i2cTargets = {0x50};
    Connected c(settings);
    ASSERT_EQ(c.connectErr, aErrNone);
    // Speed 4 is refused and 3 is accepted; the device records the last speed it was given.
    EXPECT_EQ(c.i2c.setSpeed(4), aErrParam);
    EXPECT_EQ(c.i2c.setSpeed(3), aErrNone);
    uint8_t speed = 0;
    EXPECT_EQ(c.i2c.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 3);

    uint8_t data[24];
    for (uint8_t i = 0; i < 24; ++i) data[i] = static_cast<uint8_t>(0xB0 + i);
    uint8_t back[24] = {};
    // Transfers of 24 bytes fail with aErrSize; 23 is the largest that goes through.
    EXPECT_EQ(c.i2c.write(0x50, 24, data), aErrSize);
    EXPECT_EQ(c.i2c.read(0x50, 24, back), aErrSize);
    ASSERT_EQ(c.i2c.write(0x50, 23, data), aErrNone);
    ASSERT_EQ(c.i2c.read(0x50, 23, back), aErrNone);
    EXPECT_EQ(std::memcmp(back, data, 23), 0);
    {
        std::lock_guard<std::mutex> lock(c.sim.state->mutex);
        EXPECT_EQ(c.sim.state->lastI2CSpeed, 3);
    }
    // No target answers at 0x52, so both directions report aErrNotFound.
    EXPECT_EQ(c.i2c.write(0x52, 2, data), aErrNotFound);
    EXPECT_EQ(c.i2c.read(0x52, 2, back), aErrNotFound);
    EXPECT_EQ(c.i2c.setPullup(true), aErrNone);
    std::lock_guard<std::mutex> lock(c.sim.state->mutex);
    EXPECT_TRUE(c.sim.state->pullup);
}

TEST(ApiModule, StoreOperationsNameTheEntity) {
    Connected c;
    ASSERT_EQ(c.connectErr, aErrNone);
    {
        std::lock_guard<std::mutex> lock(c.sim.state->mutex);
        c.sim.state->requests.clear();
    }
    // Save, reset to defaults and load are sent as store options 0x80, 0x81 and 0x82, in call
    // order.
    EXPECT_EQ(c.system.saveEntityToStore(), aErrNone);
    EXPECT_EQ(c.i2c.resetEntityToFactoryDefaults(), aErrNone);
    EXPECT_EQ(c.system.loadEntityFromStore(), aErrNone);
    std::lock_guard<std::mutex> lock(c.sim.state->mutex);
    ASSERT_EQ(c.sim.state->requests.size(), 3u);
    // The third value byte names the entity: 3 for the system entity, 8 for I2C.
    const std::vector<uint8_t> system = {0, 0, 3, 0}, i2c = {0, 0, 8, 0};
    EXPECT_EQ(c.sim.state->requests[0].command, cmdSTORE);
    EXPECT_EQ(c.sim.state->requests[0].option, 0x80);
    EXPECT_EQ(c.sim.state->requests[0].value, system);
    EXPECT_EQ(c.sim.state->requests[1].option, 0x81);
    EXPECT_EQ(c.sim.state->requests[1].value, i2c);
    EXPECT_EQ(c.sim.state->requests[2].option, 0x82);
}

TEST(ApiModule, NetworkScanAndConnectThroughRouter) {
    sim::SimSettings settings;
    settings.busModules.resize(2);
    settings.busModules[0].moduleAddress = 0x20;
    settings.busModules[0].serialNumber = 0x11110001;
    settings.busModules[0].model = 5;
    settings.busModules[1].moduleAddress = 0x2C;
    settings.busModules[1].serialNumber = 0x11110002;
    Connected router(settings);
    ASSERT_EQ(router.connectErr, aErrNone);
    ASSERT_EQ(router.system.routeToMe(1), aErrNone);
    ASSERT_EQ(router.i2c.setSpeed(3), aErrNone);

    std::vector<uint8_t> found;
    const uint8_t probe[2] = {0, 0};
    // Probes every even address from 2 to 252 except the router's own; a two-byte write succeeds
    // only where a bus module answers, so exactly 0x20 and 0x2C are found.
    for (unsigned a = 2; a <= 252; a += 2) {
        if (a == router.module.getModuleAddress()) continue;
        if (router.i2c.write(static_cast<uint8_t>(a), 2, probe) == aErrNone) found.push_back(static_cast<uint8_t>(a));
    }
    EXPECT_EQ(found, (std::vector<uint8_t>{0x20, 0x2C}));

    const uint32_t serials[2] = {0x11110001, 0x11110002};
    for (size_t i = 0; i < found.size(); ++i) {
        // false keeps the address given here, so each module behind the router is reached at its
        // scanned address.
        Module behind(found[i], false, 0);
        behind.setConfig(apitest::directConfig());
        ASSERT_EQ(behind.connectThroughLinkModule(&router.module), aErrNone);
        EXPECT_EQ(behind.getModuleAddress(), found[i]);
        SystemClass system;
        system.init(&behind, 0);
        uint32_t serial = 0;
        EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
        EXPECT_EQ(serial, serials[i]);
        uint8_t router_ = 0;
        EXPECT_EQ(system.getRouterAddressSetting(&router_), aErrNone);
        // Every module behind the router reports 6 as its router address setting.
        EXPECT_EQ(router_, 6);
        EXPECT_EQ(behind.disconnect(), aErrNone);
    }
    // The shared link stays with the router.
    EXPECT_TRUE(router.module.isConnected());
    // routeToMe is switched off, and the router must still answer with its own default serial
    // number.
    EXPECT_EQ(router.system.routeToMe(0), aErrNone);
    uint32_t serial = 0;
    EXPECT_EQ(router.system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x1A2B3C4Du);

    Module unlinked(0x20, false, 0);
    Module noRouterLink(2);
    // A module that never connected has no link to share, so connecting through it fails with
    // aErrNotFound.
    EXPECT_EQ(unlinked.connectThroughLinkModule(&noRouterLink), aErrNotFound);
}

TEST(ApiModule, TwoEntitiesOnOneLinkFromTwoThreadsGetTheirOwnReplies) {
    sim::SimSettings settings;
    settings.busModules.resize(1);
    settings.busModules[0].moduleAddress = 0x30;
    settings.busModules[0].serialNumber = 0x22220001;
    Connected c(settings);
    ASSERT_EQ(c.connectErr, aErrNone);
    Module behind(0x30, false, 0);
    behind.setConfig(apitest::directConfig());
    ASSERT_EQ(behind.connectThroughLinkModule(&c.module), aErrNone);
    SystemClass other;
    other.init(&behind, 0);

    std::atomic<int> wrong{0}, failed{0};
    // Each thread asks 200 times and expects its own module's serial number; a reply delivered to
    // the other entity counts as wrong, a failed call as failed, and both counters must stay at 0.
    auto run = [&](SystemClass& system, uint32_t expected) {
        for (int i = 0; i < 200; ++i) {
            uint32_t serial = 0;
            const aErr err = system.getSerialNumber(&serial);
            if (err != aErrNone)
                ++failed;
            else if (serial != expected)
                ++wrong;
            uint8_t model = 0;
            // Both devices answer with model 19, so a failed or different answer counts as wrong.
            if (system.getModel(&model) != aErrNone || model != 19) ++wrong;
        }
    };
    std::thread first(run, std::ref(c.system), 0x1A2B3C4Du);
    std::thread second(run, std::ref(other), 0x22220001u);
    first.join();
    second.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
