// Sharing server figures against the simulated device over TCP/IP: the round
// trip from a client link through the server and the device link against a
// direct TCP/IP link to a device of the same code, closing the shared link
// against closing a direct one, and the requests per second that four client
// links get together against one client alone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aServer.h"
#include "aStream_ZeroMQClient.h"
#include "aStreamsocket.h"
#include "sim_bench_support.h"
#include "sim_tcp.h"

namespace {

using namespace simbench;
using Clock = std::chrono::steady_clock;

// A device link shared through a server, and its first client link.
struct SharedDevice {
    sim::SimDevice device;
    sim::TcpListener listener{device, "127.0.0.1", 0};
    int32_t deviceLink = aLink_CreateTCPIP(0x5A4B3C2D, htonl(INADDR_LOOPBACK), listener.port());
    uint16_t port = 0;
    uint32_t interface = 0;
    int32_t client = deviceLink ? aLink_CreateServer(deviceLink, &port, &interface, true) : 0;

    ~SharedDevice() {
        // The client link holds the device link, which holds the server.
        if (client) aLink_Destroy(&client);
    }
};

void BM_SharedRoundTripVersusDirect(benchmark::State& state) {
    sim::SimDevice directDevice;
    sim::TcpListener directListener(directDevice, "127.0.0.1", 0);
    int32_t direct = aLink_CreateTCPIP(0x1A2B3C4D, htonl(INADDR_LOOPBACK), directListener.port());
    SharedDevice shared;
    if (!direct || !shared.client) {
        state.SkipWithError("no link");
        return;
    }
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof kModelQuery, kModelQuery);
    for (int i = 0; i < 100; ++i) linkRoundTrip(direct, request), linkRoundTrip(shared.client, request);
    std::vector<double> directSamples, sharedSamples;
    directSamples.reserve(static_cast<size_t>(state.max_iterations));
    sharedSamples.reserve(static_cast<size_t>(state.max_iterations));
    // Alternating, so that machine drift hits both alike.
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!linkRoundTrip(direct, request)) state.SkipWithError("direct round trip failed");
        auto t1 = Clock::now();
        if (!linkRoundTrip(shared.client, request)) state.SkipWithError("shared round trip failed");
        auto t2 = Clock::now();
        directSamples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        sharedSamples.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    state.counters["direct_us"] = median(directSamples);
    state.counters["shared_us"] = median(sharedSamples);
    state.counters["ratio"] = median(sharedSamples) / median(directSamples);
    state.counters["mean_ratio"] = mean(sharedSamples) / mean(directSamples);
    aPacket_Destroy(&request);
    aLink_Destroy(&direct);
}
BENCHMARK(BM_SharedRoundTripVersusDirect)->Iterations(10000)->Unit(benchmark::kMicrosecond);

// How long destroying the client link that shares a device takes (it stops
// the server and closes the device link) against closing a direct link to a
// device of the same code; each link has been used once.
void BM_SharedCloseVersusDirect(benchmark::State& state) {
    sim::SimDevice device;
    sim::TcpListener listener(device, "127.0.0.1", 0);
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof kModelQuery, kModelQuery);
    std::vector<double> directSamples, sharedSamples;
    for (auto _ : state) {
        int32_t direct = aLink_CreateTCPIP(0x6A5B4C3D, htonl(INADDR_LOOPBACK), listener.port());
        if (!direct || !linkRoundTrip(direct, request)) {
            state.SkipWithError("no direct link");
            break;
        }
        auto t0 = Clock::now();
        aLink_Destroy(&direct);
        directSamples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        int32_t deviceLink = aLink_CreateTCPIP(0x6A5B4C3D, htonl(INADDR_LOOPBACK), listener.port());
        uint16_t port = 0;
        uint32_t interface = 0;
        int32_t client = deviceLink ? aLink_CreateServer(deviceLink, &port, &interface, true) : 0;
        if (!client || !linkRoundTrip(client, request)) {
            if (client) aLink_Destroy(&client);
            else if (deviceLink) aLink_Destroy(&deviceLink);
            state.SkipWithError("no shared link");
            break;
        }
        t0 = Clock::now();
        aLink_Destroy(&client);
        sharedSamples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    state.counters["direct_close_ms"] = median(directSamples);
    state.counters["shared_close_ms"] = median(sharedSamples);
    state.counters["ratio"] = median(directSamples) > 0 ? median(sharedSamples) / median(directSamples) : 0;
    aPacket_Destroy(&request);
}
BENCHMARK(BM_SharedCloseVersusDirect)->Iterations(10)->Unit(benchmark::kMillisecond);

// Requests answered per second with `clients` client links each asking in
// its own thread for the given time.
double requestsPerSecond(const std::vector<int32_t>& links, std::chrono::milliseconds span,
                         bool* failed) {
    std::atomic<uint64_t> answered{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    for (int32_t link : links) {
        threads.emplace_back([&, link] {
            aPacket* request = aPacket_CreateWithData(kAddress, sizeof kModelQuery, kModelQuery);
            while (!stop.load(std::memory_order_relaxed)) {
                if (!linkRoundTrip(link, request)) {
                    *failed = true;
                    break;
                }
                answered.fetch_add(1, std::memory_order_relaxed);
            }
            aPacket_Destroy(&request);
        });
    }
    std::this_thread::sleep_for(span);
    stop = true;
    for (auto& t : threads) t.join();
    return static_cast<double>(answered.load()) / std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_SharedFourClientsVersusOne(benchmark::State& state) {
    SharedDevice shared;
    std::vector<int32_t> four{shared.client};
    for (int i = 0; i < 3 && shared.client; ++i) four.push_back(aLink_CreateClient(shared.interface, shared.port, 0));
    for (int32_t link : four) {
        if (!link) {
            state.SkipWithError("no link");
            return;
        }
    }
    const std::vector<int32_t> one{shared.client};
    bool failed = false;
    double oneTotal = 0, fourTotal = 0;
    // Alternating spans of one and four clients.
    for (auto _ : state) {
        oneTotal += requestsPerSecond(one, std::chrono::milliseconds(500), &failed);
        fourTotal += requestsPerSecond(four, std::chrono::milliseconds(500), &failed);
    }
    if (failed) state.SkipWithError("a request went unanswered");
    const double n = static_cast<double>(state.iterations());
    state.counters["one_client_rps"] = oneTotal / n;
    state.counters["four_clients_rps"] = fourTotal / n;
    state.counters["ratio"] = fourTotal / oneTotal;
    for (size_t i = 1; i < four.size(); ++i) aLink_Destroy(&four[i]);
}
BENCHMARK(BM_SharedFourClientsVersusOne)->Iterations(6)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
