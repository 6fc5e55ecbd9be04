// Serial links over a pseudo-terminal to the simulated device's serial side,
// through the link engine and through Module and the entities.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Module.h"
#include "aDefs.h"
#include "aLink.h"
#include "api_support.h"
#include "autoGen_SystemClass_CPP.h"
#include "sim_module.h"
#include "sim_serial.h"
#include "unix_streamserial.h"

using namespace Quenmark::Vorlestan;

namespace {

// Serial number given to the simulated device and passed to every aLink_CreateSerial call;
// creating a second link with this number and the same port returns the first link's id, as the
// first test checks.
constexpr uint32_t kSerial = 0x5E71A100;
// Address that queryModel sends to; getModule on the connected device is expected to report the
// same value.
constexpr uint8_t kAddress = 6;

// Polls the condition up to `tries` times with a pause between checks, then checks once more. With
// the defaults that is 500 × 10 ms, about five seconds, before it returns false. It returns true
// on the first check that holds.
template <typename Condition>
bool eventually(Condition condition, int tries = 500, int pauseMs = 10) {
    for (int i = 0; i < tries; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return condition();
}

// Retries of a failed exchange leave the link's reader time to resynchronise
// between them, as a caller pausing after an error does.
constexpr int kRetryPauseMs = 100;

// The model 17 set here is what queryModel and getModel are checked against. A heartbeat interval
// of 0, the default, is used by every test except the heartbeat test, which passes 20 ms.
sim::SimSettings deviceSettings(uint32_t heartbeatMs = 0) {
    sim::SimSettings settings;
    settings.serialNumber = kSerial;
    settings.model = 17;
    settings.heartbeatIntervalMs = heartbeatMs;
    return settings;
}

// Members initialise in declaration order. The device is built first, so installStandardHandlers
// and the pseudo-terminal line can both be handed a constructed device; reordering the fields
// would break that.
struct SerialDevice {
    explicit SerialDevice(const sim::SimSettings& settings = deviceSettings(), const sim::SerialOptions& options = {})
        : device(settings), state(sim::installStandardHandlers(device)), line(device, options) {}

    // `s{}` zeroes the struct, and strncpy copies at most size - 1 bytes, so portName stays
    // terminated even for a long pty path.
    linkSpec spec() const {
        linkSpec s{};
        s.type = SERIAL;
        s.serialNumber = device.settings().serialNumber;
        s.model = device.settings().model;
        s.baudRate = 115200;
        std::strncpy(s.portName, line.path().c_str(), sizeof s.portName - 1);
        return s;
    }

    sim::SimDevice device;
    std::shared_ptr<sim::SimModuleState> state;
    sim::SerialPty line;
};

// Reply filter for aLink_AwaitFirst. It takes only a 4-byte packet whose first byte is 3, the
// first byte of the query, so other packets on the link are passed over.
bool modelAnswer(const aPacket* packet, void*) {
    return packet->dataSize == 4 && packet->data[0] == 3;
}

// Asks for the model over the link: the model, or -1 when no answer came.
int queryModel(int32_t id) {
    // The reply's first byte must match this query's first byte 3 for modelAnswer to accept it.
    const uint8_t query[3] = {3, 0x48, 0x20};
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof query, query);
    // The request is destroyed whatever PutPacket returned, so neither return path below leaks it.
    const aErr err = aLink_PutPacket(id, request);
    aPacket_Destroy(&request);
    if (err != aErrNone) return -1;
    // Waits at most 1000 ms, so a dead line yields -1 rather than a hang.
    aPacket* answer = aLink_AwaitFirst(id, modelAnswer, nullptr, 1000);
    if (!answer) return -1;
    // The model is the fourth byte of the 4-byte reply; it is read before the packet is destroyed.
    const int model = answer->data[3];
    aPacket_Destroy(&answer);
    return model;
}

// Creation alone must route the device without any sync request. A second creation with the same
// serial number and port returns the same id. Destroying that second reference leaves the link
// answering, and the final destroy zeroes the caller's id.
TEST(SerialLink, StartsWithoutSyncAnswersAndIsShared) {
    SerialDevice dev;
    ASSERT_TRUE(dev.line.open());
    int32_t id = aLink_CreateSerial(kSerial, dev.line.path().c_str(), 115200);
    ASSERT_NE(id, 0);
    EXPECT_EQ(aLink_GetStatus(id), static_cast<uint32_t>(kLinkRunning));
    EXPECT_TRUE(eventually([&] { return dev.device.routed(); }));
    EXPECT_EQ(dev.device.stats().syncRequests.load(), 0u);
    EXPECT_EQ(queryModel(id), 17);
    EXPECT_EQ(dev.line.stats().framesRejected.load(), 0u);

    int32_t again = aLink_CreateSerial(kSerial, dev.line.path().c_str(), 115200);
    EXPECT_EQ(again, id);
    aLink_Destroy(&again);
    EXPECT_EQ(queryModel(id), 17);
    aLink_Destroy(&id);
    EXPECT_EQ(id, 0);
    // The route-off packet leaves before the port closes.
    EXPECT_TRUE(eventually([&] { return !dev.device.routed(); }));
}

// A missing port, the baud rate 100000 and a null path each return 0. The checks that follow then
// confirm that a normal creation still works.
TEST(SerialLink, CreationFailuresMakeNoLink) {
    SerialDevice dev;
    ASSERT_TRUE(dev.line.open());
    EXPECT_EQ(aLink_CreateSerial(kSerial, "/dev/no-such-serial-port", 115200), 0);
    EXPECT_EQ(aLink_CreateSerial(kSerial, dev.line.path().c_str(), 100000), 0);
    EXPECT_EQ(aLink_CreateSerial(kSerial, nullptr, 115200), 0);
    // None of them left an entry that a later creator would share.
    int32_t id = aLink_CreateSerial(kSerial, dev.line.path().c_str(), 115200);
    ASSERT_NE(id, 0);
    EXPECT_EQ(queryModel(id), 17);
    aLink_Destroy(&id);
}

TEST(SerialLink, HeartbeatsAreAnsweredAndResetReopensThePort) {
    // A 20 ms heartbeat makes three answered heartbeats arrive quickly; none may be answered
    // badly.
    SerialDevice dev(deviceSettings(20));
    int32_t id = aLink_CreateSerial(kSerial, dev.line.path().c_str(), 115200);
    ASSERT_NE(id, 0);
    EXPECT_TRUE(eventually([&] { return dev.device.stats().heartbeatAnswersOk.load() >= 3; }));
    EXPECT_EQ(dev.device.stats().heartbeatAnswersBad.load(), 0u);

    // After a reset the link must report running again and carry a query.
    ASSERT_EQ(aLink_Reset(id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), static_cast<uint32_t>(kLinkRunning));
    EXPECT_EQ(queryModel(id), 17);
    aLink_Destroy(&id);
}

// Every fault the device can put on the line is seen as a read error, the
// exchange it hit fails rather than hangs, and the link carries the next
// exchanges again.
TEST(SerialLink, SpoiledFramesEndInAnErrorAndTheLinkRecovers) {
    // Each fault is paired with a name so that a failing assertion reports which fault it was.
    const std::vector<std::pair<const char*, sim::SerialFault>> faults = {
        {"bad CRC", sim::SerialFault::BadCrc},
        {"over-long frame", sim::SerialFault::Overlong},
        {"broken stuffing", sim::SerialFault::BrokenStuffing},
        {"noise", sim::SerialFault::Noise},
    };
    for (const auto& [name, fault] : faults) {
        // A fresh device and link for each fault, so one fault's aftermath cannot affect the next
        // case.
        SerialDevice dev;
        int32_t id = aLink_CreateSerial(kSerial, dev.line.path().c_str(), 115200);
        ASSERT_NE(id, 0) << name;
        EXPECT_TRUE(eventually([&] { return dev.device.routed(); })) << name;
        // Baseline taken before the fault, so the later check sees a drop caused by this fault
        // alone.
        const uint32_t drops = aLink_GetDropCount(id);
        dev.line.injectFault(fault);
        // Whether the fault spoiled this reply depends on timing, so -1 and 17 are both accepted;
        // the call only has to return.
        const int first = queryModel(id);
        EXPECT_TRUE(first == -1 || first == 17) << name;
        EXPECT_EQ(dev.line.stats().faultsSent.load(), 1u) << name;
        // The host saw the spoiled frame as an error, not as a packet.
        EXPECT_TRUE(eventually([&] { return aLink_GetDropCount(id) > drops; })) << name;
        // Up to 30 tries with 100 ms pauses, about three seconds, for the link to answer correctly
        // again.
        EXPECT_TRUE(eventually([&] { return queryModel(id) == 17; }, 30, kRetryPauseMs)) << name;
        EXPECT_EQ(aLink_GetStatus(id), static_cast<uint32_t>(kLinkRunning)) << name;
        aLink_Destroy(&id);
    }
}

TEST(SerialLink, DeviceThatGoesAwayGivesTimeOutsNotAHang) {
    auto dev = std::make_unique<SerialDevice>();
    int32_t id = aLink_CreateSerial(kSerial, dev->line.path().c_str(), 115200);
    ASSERT_NE(id, 0);
    EXPECT_EQ(queryModel(id), 17);
    // Destroying the simulated device and its pseudo-terminal leaves the link with no peer. The
    // next query then ends by the 1000 ms wait, and destroy still succeeds.
    dev.reset();
    EXPECT_EQ(queryModel(id), -1);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

// The connect error is stored rather than asserted, so each test decides how to check it. The
// system entity is bound to index 0 of the connected module.
struct Connected {
    explicit Connected(const sim::SimSettings& settings = deviceSettings()) : sim(settings), module(2) {
        EXPECT_EQ(module.setConfig(apitest::directConfig()), aErrNone);
        connectErr = module.connectFromSpec(sim.spec());
        system.init(&module, 0);
    }
    SerialDevice sim;
    Module module;
    SystemClass system;
    aErr connectErr = aErrUnknown;
};

TEST(SerialModule, QueriesEntitiesAndByteStringsOverTheLine) {
    Connected c;
    ASSERT_EQ(c.connectErr, aErrNone);

    uint32_t u32 = 0;
    uint8_t u8 = 0;
    EXPECT_EQ(c.system.getSerialNumber(&u32), aErrNone);
    EXPECT_EQ(u32, kSerial);
    EXPECT_EQ(c.system.getModel(&u8), aErrNone);
    EXPECT_EQ(u8, 17);
    EXPECT_EQ(c.system.getModule(&u8), aErrNone);
    EXPECT_EQ(u8, kAddress);
    EXPECT_EQ(c.module.getBuild(&u32), aErrNone);
    EXPECT_EQ(u32, 1234u);
    EXPECT_EQ(c.module.hasUEI(cmdSYSTEM, 9, 0, 0x40), aErrNone);
    EXPECT_EQ(c.module.hasUEI(50, 1, 0, 0), aErrInvalidEntity);

    EXPECT_EQ(c.system.setHBInterval(25), aErrNone);
    EXPECT_EQ(c.system.getHBInterval(&u8), aErrNone);
    EXPECT_EQ(u8, 25);

    // A name of several packets, with zero bytes that the framing must stuff.
    std::vector<uint8_t> name(100);
    // Every seventh byte (indexes 0, 7, 14, …) is zero and the rest are letters, so the framing
    // has to stuff zeros across several packets.
    for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<uint8_t>(i % 7 == 0 ? 0 : 'a' + i % 26);
    ASSERT_EQ(c.system.setName(name.data(), name.size()), aErrNone);
    // The 128-byte buffer leaves room beyond the 100 bytes sent; count gives the real length used
    // to trim it.
    std::vector<uint8_t> back(128);
    size_t count = 0;
    ASSERT_EQ(c.system.getName(back.data(), back.size(), &count), aErrNone);
    back.resize(count);
    EXPECT_EQ(back, name);
    EXPECT_EQ(c.sim.line.stats().framesRejected.load(), 0u);
    EXPECT_EQ(c.module.disconnect(), aErrNone);
}

TEST(SerialModule, SpoiledAnswerGivesAnErrorAndTheNextCallWorks) {
    Connected c;
    ASSERT_EQ(c.connectErr, aErrNone);
    uint32_t serial = 0;
    // The fault is injected before the call, so the serial-number answer is the one spoiled and
    // that call must fail.
    c.sim.line.injectFault(sim::SerialFault::BadCrc);
    const aErr first = c.system.getSerialNumber(&serial);
    EXPECT_NE(first, aErrNone);
    uint8_t model = 0;
    // getModel is retried up to 30 times, 100 ms apart, until the link has resynchronised.
    EXPECT_TRUE(eventually([&] { return c.system.getModel(&model) == aErrNone; }, 30, kRetryPauseMs));
    EXPECT_EQ(model, 17);
}

}  // namespace
