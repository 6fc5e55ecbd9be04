// The link engine against the simulated device over socket pairs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "SimRunner.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "link_support.h"

namespace {

template <typename Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// A link over a socket pair to a simulated device.
struct SimLink {
    explicit SimLink(const sim::SimSettings& settings = {}) : pair(settings) {
        aStream* stream = linktest::makeFdStream(pair.hostFd());
        id = aLink_Create(stream);
    }
    ~SimLink() {
        if (id) aLink_Destroy(&id);
    }
    sim::SimSocketPair pair;
    int32_t id = 0;
};

bool modelAnswer(const aPacket* packet, void*) {
    return packet->dataSize == 4 && packet->data[0] == 3;
}

TEST(LinkWithSimDevice, SyncsAndAnswersModuleAddressAndModel) {
    sim::SimSettings settings;
    settings.moduleAddress = 0x0A;
    settings.model = 17;
    SimLink link(settings);
    ASSERT_NE(link.id, 0);
    EXPECT_EQ(aLink_Sync(link.id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link.id), (uint32_t)kLinkRunning);
    // The first answer can complete the sync while the last requests are
    // still queued; the sync drops those, so the device may see fewer than six.
    EXPECT_GE(link.pair.device().stats().syncRequests.load(), 1u);
    EXPECT_TRUE(eventually([&] { return link.pair.device().routed(); }));
    // The sync drained its surplus answers, so the queries see their own.
    EXPECT_EQ(aLink_GetPacket(link.id), nullptr);

    uint8_t address = 0;
    ASSERT_EQ(_aLink_GetModuleAddress(link.id, &address), aErrNone);
    EXPECT_EQ(address, 0x0A);
    uint8_t model = 0;
    ASSERT_EQ(_aLink_GetModel(link.id, address, &model), aErrNone);
    EXPECT_EQ(model, 17);

    const uint8_t query[3] = {3, 0x48, 0x20};
    aPacket* request = aPacket_CreateWithData(0x0A, 3, query);
    ASSERT_EQ(aLink_PutPacket(link.id, request), aErrNone);
    aPacket_Destroy(&request);
    aPacket* answer = aLink_AwaitFirst(link.id, modelAnswer, nullptr, 1000);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->data[3], 17);
    aPacket_Destroy(&answer);
}

TEST(LinkWithSimDevice, OddSyncAnswerNeverSyncs) {
    sim::SimSettings settings;
    settings.oddSyncAnswer = true;
    SimLink link(settings);
    ASSERT_NE(link.id, 0);
    EXPECT_EQ(aLink_Sync(link.id), aErrNotReady);
    EXPECT_EQ(aLink_GetStatus(link.id), (uint32_t)kLinkSyncing);
    // Every wrong answer may restart the exchange, but the requests stay a
    // trickle (six per 50 ms, a few hundred in the 2 s) instead of multiplying
    // with each answer (hundreds of thousands).
    EXPECT_LT(link.pair.device().stats().syncRequests.load(), 1000u);
}

TEST(LinkWithSimDevice, DeviceHeartbeatsAreAnsweredAndNeverQueued) {
    sim::SimSettings settings;
    settings.heartbeatIntervalMs = 10;
    SimLink link(settings);
    ASSERT_NE(link.id, 0);
    auto& stats = link.pair.device().stats();
    EXPECT_TRUE(eventually([&] { return stats.heartbeatAnswersOk >= 4; }));
    EXPECT_EQ(stats.heartbeatAnswersBad.load(), 0u);
    EXPECT_EQ(aLink_GetPacket(link.id), nullptr);
}

TEST(LinkWithSimDevice, SilentDeviceTimesOutQueries) {
    sim::SimSettings settings;
    settings.silent = true;
    SimLink link(settings);
    ASSERT_NE(link.id, 0);
    uint8_t address = 0;
    EXPECT_EQ(_aLink_GetModuleAddress(link.id, &address), aErrTimeout);
    uint8_t model = 0;
    EXPECT_EQ(_aLink_GetModel(link.id, 6, &model), aErrTimeout);
}

struct FakeServer {
    int address = -1;
    int model = -1;
    int flushes = 0;
};

TEST(LinkWithSimDevice, ConfigureServerDetailsPassesAddressAndModelOrFlushes) {
    aLinkServerOps ops{};
    ops.setModuleAddress = [](aServer* s, uint8_t a) {
        reinterpret_cast<FakeServer*>(s)->address = a;
        return aErrNone;
    };
    ops.setModel = [](aServer* s, uint8_t m) {
        reinterpret_cast<FakeServer*>(s)->model = m;
        return aErrNone;
    };
    ops.flushFifo = [](aServer* s) {
        ++reinterpret_cast<FakeServer*>(s)->flushes;
        return aErrNone;
    };
    aLink_RegisterServerOps(&ops);

    {
        SimLink link;
        FakeServer server;
        EXPECT_EQ(_aLink_ConfigureServerDetails(link.id, reinterpret_cast<aServer*>(&server)), aErrNone);
        EXPECT_EQ(server.address, 6);
        EXPECT_EQ(server.model, 19);
        EXPECT_EQ(server.flushes, 0);
    }
    {
        sim::SimSettings settings;
        settings.silent = true;
        SimLink link(settings);
        FakeServer server;
        EXPECT_EQ(_aLink_ConfigureServerDetails(link.id, reinterpret_cast<aServer*>(&server)), aErrTimeout);
        EXPECT_EQ(server.address, 0);
        EXPECT_EQ(server.model, -1);
        EXPECT_EQ(server.flushes, 1);
    }
    aLink_RegisterServerOps(nullptr);
}

TEST(LinkWithSimDevice, SharedLinkLivesUntilEveryCreatorDestroysIt) {
    SimLink link;
    int32_t first = link.id;
    int32_t second = link.id;
    // A second creator of the same identity takes a share, as the transport creators do.
    sChangeUseCount(sLookupEntryByID(link.id), 1);

    EXPECT_EQ(aLink_Destroy(&first), aErrNone);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(aLink_GetStatus(link.id), (uint32_t)kLinkRunning);
    uint8_t address = 0;
    EXPECT_EQ(_aLink_GetModuleAddress(link.id, &address), aErrNone);

    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link.id), (uint32_t)kLinkInvalid);
    EXPECT_TRUE(eventually([&] { return link.pair.device().stats().routeOff.load() == 1u; }));
    link.id = 0;
}

TEST(LinkWithSimDevice, DestroyingAClientLinkDestroysItsLinkedLink) {
    SimLink device;
    SimLink client;
    sLookupEntryByID(client.id)->linkedId = device.id;
    EXPECT_EQ(aLink_Destroy(&client.id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(device.id), (uint32_t)kLinkInvalid);
    EXPECT_EQ(sLookupEntryByID(device.id), nullptr);
    device.id = 0;
}

// Reset makes its new stream through the factory of the link's type; the
// test's factory connects to the next simulated device in line.
std::vector<std::unique_ptr<sim::SimSocketPair>> gReplacements;
size_t gNextReplacement = 0;

aErr replacementStream(int32_t, int32_t, int32_t, aStream** stream) {
    if (gNextReplacement >= gReplacements.size()) return aErrConnection;
    const int fd = dup(gReplacements[gNextReplacement++]->hostFd());
    *stream = linktest::makeFdStream(fd);
    return *stream ? aErrNone : aErrResource;
}

TEST(LinkWithSimDevice, ResetMakesANewStreamAndRunsAgain) {
    sim::SimSettings second;
    second.moduleAddress = 0x0C;
    gReplacements.clear();
    gNextReplacement = 0;
    gReplacements.push_back(std::make_unique<sim::SimSocketPair>(second));
    ASSERT_EQ(aLink_RegisterStreamFactory(kLinkTypeStream, replacementStream), aErrNone);

    SimLink link;
    ASSERT_EQ(aLink_Reset(link.id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link.id), (uint32_t)kLinkRunning);
    EXPECT_EQ(link.pair.device().stats().routeOff.load(), 1u);
    uint8_t address = 0;
    EXPECT_EQ(_aLink_GetModuleAddress(link.id, &address), aErrNone);
    EXPECT_EQ(address, 0x0C);

    // No device left to connect to: the reset gives up and says why.
    EXPECT_EQ(aLink_Reset(link.id), aErrConnection);
    EXPECT_EQ(aLink_GetStatus(link.id), (uint32_t)kLinkInvalid);
    EXPECT_EQ(aLink_Destroy(&link.id), aErrNone);

    aLink_RegisterStreamFactory(kLinkTypeStream, nullptr);
    gReplacements.clear();
}

bool takeNothing(const aPacket*, void*) {
    return false;
}

// A thread that keeps polling for a packet while the link is out of step
// must not keep the reader aside: the reader is the one that brings the link
// back in step, so every sync completes.
TEST(LinkWithSimDevice, PollingCallerNeverKeepsASyncFromCompleting) {
    SimLink link;
    ASSERT_NE(link.id, 0);
    std::atomic<bool> polling{true};
    std::thread poller([&] {
        for (uint64_t wait = 0; polling; wait = (wait + 1) % 3) {
            aPacket* packet = aLink_AwaitFirst(link.id, takeNothing, nullptr, wait);
            aPacket_Destroy(&packet);
        }
    });
    for (int round = 0; round < 50; ++round) EXPECT_EQ(aLink_Sync(link.id), aErrNone) << "round " << round;
    polling = false;
    poller.join();
}

}  // namespace
