// The object layer against a device that answers out of shape, and links
// shared through a routing module that fail or are made twice.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "Entity.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "api_support.h"
#include "autoGen_SystemClass_CPP.h"

using namespace Quenmark::Vorlestan;

namespace {

// A command byte no standard handler serves, so the test's own handler plays
// the entity.
constexpr uint8_t kEntity = 0x30;
constexpr uint8_t kOption = 5;

struct FaultyDevice {
    FaultyDevice() {
        EXPECT_EQ(module.setConfig(apitest::directConfig()), aErrNone);
        connectErr = module.connectFromSpec(sim.spec());
        entity.init(&module, kEntity, 0);
    }
    // Answers every request for the entity with reply(request).
    void answer(std::function<void(sim::SimDevice&, const sim::SimPacket&)> reply) {
        sim.device.setHandler(kEntity, std::move(reply));
    }
    apitest::SimTcpDevice sim;
    Module module{2};
    EntityClass entity;
    aErr connectErr = aErrUnknown;
};

// Reply data: command, plain option, index, then the given value bytes.
void replyWith(sim::SimDevice& device, const sim::SimPacket& request, std::vector<uint8_t> value) {
    sim::SimPacket reply;
    reply.address = request.address;
    reply.length = static_cast<uint8_t>(3 + value.size());
    reply.data[0] = kEntity;
    reply.data[1] = kOption;
    reply.data[2] = 0;
    std::copy(value.begin(), value.end(), reply.data + 3);
    device.send(reply);
}

// A typed get takes only an answer of its own width: a subindex echoed in
// front of the value (6 or 8 bytes) or another width is a size error, never
// a value made of the wrong bytes.
TEST(FaultyDevice, TypedGetsTakeOnlyAnswersOfTheirWidth) {
    FaultyDevice d;
    ASSERT_EQ(d.connectErr, aErrNone);
    struct Case {
        std::vector<uint8_t> value;
        aErr get8, get16, get32;
    };
    const Case cases[] = {
        {{0x11}, aErrNone, aErrSize, aErrSize},
        {{0x11, 0x22}, aErrSize, aErrNone, aErrSize},
        {{0x11, 0x22, 0x33, 0x44}, aErrSize, aErrSize, aErrNone},
        {{0x01, 0x11, 0x22}, aErrSize, aErrSize, aErrSize},              // subindex + 16 bits
        {{0x01, 0x11, 0x22, 0x33, 0x44}, aErrSize, aErrSize, aErrSize},  // subindex + 32 bits
        {{}, aErrSize, aErrSize, aErrSize},
    };
    for (const Case& c : cases) {
        d.answer([&c](sim::SimDevice& device, const sim::SimPacket& request) { replyWith(device, request, c.value); });
        const std::string label = "answer of " + std::to_string(c.value.size()) + " value bytes";
        uint8_t v8 = 0xEE;
        uint16_t v16 = 0xEEEE;
        uint32_t v32 = 0xEEEEEEEE;
        EXPECT_EQ(d.entity.getUEI8(kOption, 1, &v8), c.get8) << label;
        EXPECT_EQ(d.entity.getUEI16(kOption, 1, &v16), c.get16) << label;
        EXPECT_EQ(d.entity.getUEI32(kOption, 1, &v32), c.get32) << label;
        EXPECT_EQ(d.entity.getUEI32(kOption, &v32), c.get32) << label;
        EXPECT_EQ(v8, c.get8 == aErrNone ? 0x11 : 0xEE) << label;
        EXPECT_EQ(v16, c.get16 == aErrNone ? 0x1122 : 0xEEEE) << label;
        EXPECT_EQ(v32, c.get32 == aErrNone ? 0x11223344u : 0xEEEEEEEEu) << label;
    }
}

// A byte string may be empty only as its single packet: slices without
// payload that announce more would keep the read going for as long as the
// device sends them.
TEST(FaultyDevice, EmptySlicesEndAByteStringReadWithAnError) {
    FaultyDevice d;
    ASSERT_EQ(d.connectErr, aErrNone);
    std::atomic<int> sent{0};
    d.answer([&sent](sim::SimDevice& device, const sim::SimPacket& request) {
        for (uint8_t sequence = 0; sequence < 100; ++sequence, ++sent)
            replyWith(device, request, {static_cast<uint8_t>(sequence | BYTES_CONTINUE)});
    });
    uint8_t buffer[64];
    size_t count = 99;
    EXPECT_EQ(d.entity.getUEIBytes(kOption, buffer, sizeof buffer, &count), aErrPacket);
    EXPECT_EQ(count, 0u);

    // Payload first, then an empty slice: refused as well.
    d.answer([](sim::SimDevice& device, const sim::SimPacket& request) {
        replyWith(device, request, {0x41, 0x42, 0x00 | BYTES_CONTINUE});
        replyWith(device, request, {0x01});
    });
    EXPECT_EQ(d.entity.getUEIBytes(kOption, buffer, sizeof buffer, &count), aErrPacket);

    // The empty string itself: one packet, sequence 0, nothing to follow.
    d.answer([](sim::SimDevice& device, const sim::SimPacket& request) { replyWith(device, request, {0x00}); });
    count = 99;
    EXPECT_EQ(d.entity.getUEIBytes(kOption, buffer, sizeof buffer, &count), aErrNone);
    EXPECT_EQ(count, 0u);
}

// Uses of the engine link that a TCP/IP spec names; -1 without one.
int16_t useCount(const linkSpec& spec) {
    aLinkEntry* entry = sLookupEntryByTrident(static_cast<int32_t>(spec.serialNumber),
                                              static_cast<int32_t>(spec.ipAddress), static_cast<int32_t>(spec.ipPort));
    return entry ? entry->use_count : -1;
}

aErr askSerial(Module& module) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    return system.getSerialNumber(&serial);
}

// A link that fails to connect through a router holds no use of the
// router's engine link, so releasing it leaves the router connected; a link
// connected through the router twice holds one use, not two.
TEST(FaultyDevice, LinksThroughARouterTakeAndReleaseOnlyTheirOwnUse) {
    FaultyDevice router;
    ASSERT_EQ(router.connectErr, aErrNone);
    Link& routerLink = *router.module.getLink();
    linkSpec spec{};
    ASSERT_EQ(routerLink.getLinkSpecifier(&spec), aErrNone);
    ASSERT_EQ(useCount(spec), 1);

    Link withoutSpec(nullptr);
    ASSERT_EQ(withoutSpec.setConfig(apitest::directConfig()), aErrNone);
    EXPECT_EQ(withoutSpec.connectThroughLinkModule(routerLink), aErrConfiguration);
    EXPECT_EQ(withoutSpec.disconnect(), aErrNone);
    EXPECT_EQ(useCount(spec), 1);
    EXPECT_TRUE(routerLink.isConnected());
    EXPECT_EQ(askSerial(router.module), aErrNone);

    Link through(nullptr);
    ASSERT_EQ(through.setConfig(apitest::directConfig()), aErrNone);
    ASSERT_EQ(through.setLinkSpecifier(spec), aErrNone);
    ASSERT_EQ(through.connectThroughLinkModule(routerLink), aErrNone);
    ASSERT_EQ(through.connectThroughLinkModule(routerLink), aErrNone);
    EXPECT_EQ(useCount(spec), 2);
    EXPECT_EQ(through.disconnect(), aErrNone);
    EXPECT_EQ(useCount(spec), 1);
    EXPECT_TRUE(routerLink.isConnected());
    EXPECT_EQ(askSerial(router.module), aErrNone);
}

}  // namespace
