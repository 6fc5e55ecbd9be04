// Stream samples against the simulated device over TCP/IP: callbacks, the
// stream table, gets answered from it, and the filter's choices.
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
#include "sim_stream.h"

using namespace Quenmark::Vorlestan;

namespace {

// Address of the simulated module.
constexpr uint8_t kModule = 6;
// Option of the system command that getUptime asks for.
constexpr uint8_t kUptime = 22;
constexpr uint8_t kTemperature = 27;

// Connects a fresh simulator and a SystemClass on module 0 for each test; channels are added per
// test, so nothing streams until a test asks.
struct Streaming : testing::Test {
    void SetUp() override {
        ASSERT_EQ(module.setConfig(apitest::directConfig()), aErrNone);
        ASSERT_EQ(module.connectFromSpec(sim.spec()), aErrNone);
        system.init(&module, 0);
        link = module.getLink();
    }

    // Adds a channel sending samples of one option at the given rate up to limit samples;
    // NoCallbackRunsOnceTheLinkIsGone uses 0 and still gets samples long after a hundred.
    void addChannel(uint8_t option, uint32_t rate, uint64_t limit, uint8_t type = 3) {
        sim::SimStreamChannel channel;
        channel.command = cmdSYSTEM;
        channel.option = option;
        channel.type = type;
        channel.rate = rate;
        channel.limit = limit;
        std::lock_guard<std::mutex> lock(sim.state->stream->mutex);
        sim.state->stream->channels.push_back(channel);
    }

    // Gets of an option the device received so far.
    size_t getsOf(uint8_t option) {
        // The request log is shared with the simulator thread and read under its mutex.
        std::lock_guard<std::mutex> lock(sim.state->mutex);
        size_t count = 0;
        for (const sim::SimRequest& r : sim.state->requests)
            if (r.command == cmdSYSTEM && (r.option & 0x3F) == option && (r.option & 0xC0) == 0x40) ++count;
        return count;
    }

    apitest::SimTcpDevice sim;
    Module module{2};
    SystemClass system;
    Link* link = nullptr;
};

using apitest::Received;

// A thousand samples at rate 5000 must arrive in order as 1 to 1000, none extra, while a second
// thread keeps getting the serial number on the same link.
TEST_F(Streaming, ThousandSamplesReachTheCallbackWhileAnotherThreadGets) {
    addChannel(kUptime, 5000, 1000);
    Received received;
    std::atomic<bool> done{false};
    std::atomic<int> gets{0}, failedGets{0};
    // Another thread keeps exchanging on the same link, so that the stream
    // packets are also read by a caller awaiting its reply.
    std::thread getter([&] {
        // A second SystemClass on the same module, so its gets share the link the stream uses.
        SystemClass other;
        other.init(&module, 0);
        while (!done) {
            uint32_t serial = 0;
            // A stream packet wrongly taken as the reply would show as an error or a wrong serial.
            if (other.getSerialNumber(&serial) != aErrNone || serial != sim.device.settings().serialNumber)
                ++failedGets;
            ++gets;
        }
    });
    ASSERT_EQ(system.registerOptionCallback(kUptime, true, Received::callback, &received), aErrNone);
    const bool all = received.awaitCount(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // any surplus would show now
    done = true;
    getter.join();
    ASSERT_TRUE(all);
    std::lock_guard<std::mutex> lock(received.mutex);
    ASSERT_EQ(received.values.size(), 1000u);
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(received.values[i], i + 1) << "at " << i;
    EXPECT_GT(gets.load(), 0);
    EXPECT_EQ(failedGets.load(), 0);
    // Every callback ran on the link's one worker, not on a reading thread.
    for (const auto& id : received.threads) EXPECT_EQ(id, received.threads.front());
    // The worker is not the test thread either.
    EXPECT_NE(received.threads.front(), std::this_thread::get_id());
    EXPECT_EQ(link->droppedStreamCallbacks(), 0u);
}

// With the channel stopped after five samples, the first get of uptime is answered from the table
// with 5. The second gives aErrStreamStale but still writes 5, and the device sees no new get.
TEST_F(Streaming, AGetOfAStreamedOptionIsAnsweredFromTheTable) {
    addChannel(kUptime, 1000, 5);
    Received received;
    ASSERT_EQ(system.registerOptionCallback(kUptime, true, Received::callback, &received), aErrNone);
    ASSERT_TRUE(received.awaitCount(5));
    const size_t before = getsOf(kUptime);
    uint32_t uptime = 0;
    EXPECT_EQ(system.getUptime(&uptime), aErrNone);
    EXPECT_EQ(uptime, 5u);
    // Zeroed so that the check below proves the stale answer still writes the value.
    uptime = 0;
    EXPECT_EQ(system.getUptime(&uptime), aErrStreamStale);
    EXPECT_EQ(uptime, 5u);
    EXPECT_EQ(getsOf(kUptime), before);
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(kModule, cmdSYSTEM, kUptime, 0, 0, &value), aErrStreamStale);
    // The same key with 1 as the fifth argument has no entry.
    EXPECT_EQ(link->getStreamValue(kModule, cmdSYSTEM, kUptime, 0, 1, &value), aErrNotFound);

    // Removed, the option is asked of the device again.
    ASSERT_EQ(system.registerOptionCallback(kUptime, false, nullptr, nullptr), aErrNone);
    // Once removed, the entry is gone and getUptime reaches the device, one get more; the
    // simulator saw a single enable and a single disable.
    EXPECT_EQ(link->getStreamValue(kModule, cmdSYSTEM, kUptime, 0, 0, &value), aErrNotFound);
    EXPECT_EQ(system.getUptime(&uptime), aErrNone);
    EXPECT_EQ(getsOf(kUptime), before + 1);
    std::lock_guard<std::mutex> lock(sim.state->stream->mutex);
    EXPECT_EQ(sim.state->stream->enableRequests, 1u);
    EXPECT_EQ(sim.state->stream->disableRequests, 1u);
    EXPECT_TRUE(sim.state->stream->enabled.empty());
}

// 0xFF as command, option and index matches both channels, three samples each, six in all.
TEST_F(Streaming, AWildcardCallbackSeesEveryStreamOfTheModuleAndListsItsKeys) {
    addChannel(kUptime, 1000, 3);
    addChannel(kTemperature, 1000, 3, 1);
    Received received;
    ASSERT_EQ(link->registerStreamCallback(kModule, 0xFF, 0xFF, 0xFF, true, Received::callback, &received), aErrNone);
    ASSERT_TRUE(received.awaitCount(6));
    uint8_t state = 0;
    EXPECT_EQ(link->isLinkStreaming(kModule, &state), aErrNone);
    EXPECT_EQ(state, 1);

    Link::StreamStatusEntry entries[4];
    size_t count = 0;
    // Room for one entry when two exist gives aErrSize, with count still reporting the one
    // written.
    EXPECT_EQ(link->getStreamStatus(kModule, 0xFF, 0xFF, 0xFF, 0xFF, entries, 1, &count), aErrSize);
    EXPECT_EQ(count, 1u);
    // The table lists uptime before temperature, each holding its last sample, 3; a capacity of 0
    // is aErrParam.
    ASSERT_EQ(system.getStreamStatus(entries, 4, &count), aErrNone);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(entries[0].key, Link::createStreamKey(kModule, cmdSYSTEM, kUptime, 0, 0));
    EXPECT_EQ(entries[0].value, 3u);
    EXPECT_EQ(entries[1].key, Link::createStreamKey(kModule, cmdSYSTEM, kTemperature, 0, 0));
    EXPECT_EQ(entries[1].value, 3u);
    EXPECT_EQ(link->getStreamStatus(kModule, 0xFF, 0xFF, 0xFF, 0xFF, entries, 0, &count), aErrParam);

    // Disabling with wildcards clears every active key and the module's streaming flag.
    ASSERT_EQ(link->enableStream(kModule, 0xFF, 0xFF, 0xFF, false), aErrNone);
    EXPECT_TRUE(link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    EXPECT_EQ(link->isLinkStreaming(kModule, &state), aErrNone);
    EXPECT_EQ(state, 0);
}

// An unlimited channel still sends while the link is disconnected; a count that does not grow over
// 50 ms shows no callback ran after disconnect returned.
TEST_F(Streaming, NoCallbackRunsOnceTheLinkIsGone) {
    addChannel(kUptime, 5000, 0);
    Received received;
    ASSERT_EQ(system.registerOptionCallback(kUptime, true, Received::callback, &received), aErrNone);
    ASSERT_TRUE(received.awaitCount(100));
    // The samples keep coming while the link goes.
    ASSERT_EQ(module.disconnect(), aErrNone);
    const size_t count = received.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(received.size(), count);
}

TEST_F(Streaming, ARefusedRegistrationLeavesNoEntry) {
    {
        std::lock_guard<std::mutex> lock(sim.state->stream->mutex);
        // The simulator refuses the enable with this code, which setStreamEnabled returns
        // unchanged.
        sim.state->stream->refuseCode = aErrInvalidOption;
    }
    EXPECT_EQ(system.setStreamEnabled(true), aErrInvalidOption);
    EXPECT_TRUE(link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
}

// Only valid stream packets reach the callback: the wildcard registration covers every system
// option.
TEST_F(Streaming, TheFilterTakesOnlyStreamPacketsOfAValidType) {
    Received received;
    ASSERT_EQ(link->registerStreamCallback(kModule, cmdSYSTEM, 0xFF, 0xFF, true, Received::callback, &received),
              aErrNone);
    // Type byte 8: not a stream packet type, so it is queued like any reply.
    sim.device.send(kModule, {cmdSYSTEM, kUptime, 0x40, 8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0});
    const uint8_t match[4] = {cmdSYSTEM, kUptime, 0x40, 8};
    uint8_t length = sizeof match;
    uint8_t data[aMAX_PACKET_DATA];
    // The match is the first four data bytes, so the type-8 packet is read back whole, 14 bytes,
    // from the reply queue.
    EXPECT_EQ(link->receivePacket(kModule, match, &length, data), aErrNone);
    EXPECT_EQ(length, 14);
    // A type-1 packet one byte too long is taken but stores no value.
    sim.device.send(kModule, {cmdSYSTEM, kUptime, 0x40, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0});
    // A good sample of another option follows; once it is in, so is the first.
    sim.device.send(kModule, {cmdSYSTEM, kTemperature, 0x40, 1, 1, 2, 3, 4, 5, 6, 7, 8, 42, 0});
    // One value arrives, the temperature one, since the over-long uptime packet stored nothing.
    ASSERT_TRUE(received.awaitCount(1));
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(kModule, cmdSYSTEM, kTemperature, 0, 0, &value), aErrNone);
    EXPECT_EQ(value, 42u);
    EXPECT_EQ(link->getStreamValue(kModule, cmdSYSTEM, kUptime, 0, 0, &value), aErrNotFound);
    const uint8_t streamMatch[3] = {cmdSYSTEM, kUptime, 0x40};
    length = sizeof streamMatch;
    // Nothing with the uptime prefix is queued, so the over-long packet was taken by the filter
    // and not left as a reply.
    EXPECT_EQ(link->receivePacket(kModule, streamMatch, &length, data), aErrTimeout);
}

}  // namespace
