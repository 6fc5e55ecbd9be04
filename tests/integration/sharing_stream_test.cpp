// Stream samples through a sharing server: the client that enabled a stream
// gets its samples while other clients keep exchanging, and a client that
// enabled none gets only its own answers.
#include <arpa/inet.h>
#include <czmq.h>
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

// The system option that both the simulated stream channel and the streamer's callback use; the
// samples reach the callback only if the two match.
constexpr uint8_t kUptime = 22;

sim::SimSettings heartbeating() {
    sim::SimSettings settings;
    // The server sends gathered samples on each heartbeat.
    settings.heartbeatIntervalMs = 10;
    return settings;
}

using Values = apitest::Received;

TEST(SharingStream, OnlyTheEnablingClientGetsTheSamplesWhileOthersExchange) {
    apitest::SimTcpDevice sim(heartbeating());
    const uint32_t serial = sim.device.settings().serialNumber;
    const uint8_t address = sim.device.settings().moduleAddress;
    {
        // The device streams values of this option; the limit of 600 is the sample count the test
        // later awaits and checks one by one.
        sim::SimStreamChannel channel;
        channel.command = cmdSYSTEM;
        channel.option = kUptime;
        channel.type = 3;
        channel.rate = 2000;
        channel.limit = 600;
        // The channel list is shared with the simulated device, so it is filled under the stream
        // state's own mutex before any client connects.
        std::lock_guard<std::mutex> lock(sim.state->stream->mutex);
        sim.state->stream->channels.push_back(channel);
    }
    Module owner(2);
    ASSERT_EQ(owner.connectFromSpec(sim.spec()), aErrNone);
    // The owner's direct link runs the sharing server, and its config reports that server's port,
    // which must be nonzero for anyone to join.
    aFluxConfig config;
    ASSERT_EQ(owner.getConfig(&config), aErrNone);
    ASSERT_NE(config.port, 0);
    // Same device spec, but pointed at the sharing server's port, so the streamer becomes one of
    // the server's clients.
    linkSpec shared = sim.spec();
    shared.type = AFLUX_TCPIP;
    shared.ipPort = config.port;
    Module streamer(2);
    ASSERT_EQ(streamer.connectFromSpec(shared), aErrNone);

    // A bare client that never enables a stream: every frame it gets must be
    // the answer to its own request.
    zsock_t* bare = zsock_new_dealer(nullptr);
    ASSERT_NE(bare, nullptr);
    zsock_set_rcvtimeo(bare, 5000);
    zsock_set_linger(bare, 0);
    ASSERT_EQ(zsock_connect(bare, "tcp://127.0.0.1:%u", config.port), 0);

    std::atomic<bool> done{false};
    std::atomic<int> ownerGets{0}, ownerFailures{0};
    // Keeps the owner exchanging throughout, so streaming is checked alongside live traffic; each
    // wrong or failed answer counts as a failure.
    std::thread exchanger([&] {
        SystemClass system;
        system.init(&owner, 0);
        while (!done) {
            uint32_t value = 0;
            if (system.getSerialNumber(&value) != aErrNone || value != serial) ++ownerFailures;
            ++ownerGets;
        }
    });
    std::atomic<int> bareAnswers{0}, bareStrays{0};
    std::thread bareClient([&] {
        const uint8_t request[] = {address, 2, cmdINFO, INFO_BUILD};
        // Stops on a failed send or on a receive that times out after 5000 ms.
        while (!done) {
            zframe_t* frame = zframe_new(request, sizeof request);
            if (zframe_send(&frame, bare, 0) != 0) {
                zframe_destroy(&frame);
                break;
            }
            zframe_t* answer = zframe_recv(bare);
            if (!answer) break;
            const uint8_t* bytes = zframe_data(answer);
            const size_t size = zframe_size(answer);
            // One packet, the build query's answer, and nothing after it.
            if (size >= 3 && bytes[0] == address && bytes[2] == cmdINFO && size == 2u + bytes[1])
                ++bareAnswers;
            else
                ++bareStrays;
            zframe_destroy(&answer);
        }
    });

    Values received;
    SystemClass streamSystem;
    streamSystem.init(&streamer, 0);
    ASSERT_EQ(streamSystem.registerOptionCallback(kUptime, true, Values::callback, &received), aErrNone);
    // The result is only asserted after both threads are joined, because an early return with
    // joinable threads would call std::terminate.
    const bool all = received.awaitCount(600);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // any surplus would show now
    done = true;
    exchanger.join();
    bareClient.join();
    zsock_destroy(&bare);

    ASSERT_TRUE(all) << received.size() << " samples";
    {
        std::lock_guard<std::mutex> lock(received.mutex);
        ASSERT_EQ(received.values.size(), 600u);
        // Samples arrive in order and count up from one: the first holds 1, the 600th holds 600.
        for (uint32_t i = 0; i < 600; ++i) ASSERT_EQ(received.values[i], i + 1) << "at " << i;
    }
    EXPECT_GT(ownerGets.load(), 0);
    EXPECT_EQ(ownerFailures.load(), 0);
    EXPECT_GT(bareAnswers.load(), 0);
    // A stray frame here would mean a sample or another client's answer went to the bare client.
    EXPECT_EQ(bareStrays.load(), 0);
    EXPECT_EQ(streamer.disconnect(), aErrNone);
    EXPECT_EQ(owner.disconnect(), aErrNone);
}

}  // namespace
