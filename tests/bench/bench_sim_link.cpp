// Link engine figures against the simulated device: request-to-reply round
// trip through the engine against the same bytes sent raw over a socket pair
// to the same device code, and the CPU cost of an idle open link.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "../integration/link_support.h"
#include "SimRunner.h"
#include "aLink.h"
#include "sim_bench_support.h"

namespace {

using namespace simbench;
using Clock = std::chrono::steady_clock;


// Both round trips alternate in one loop, so drift on the shared machine
// hits them alike; the ratio is the figure.
void BM_RoundTripLinkVersusRaw(benchmark::State& state) {
    sim::SimSocketPair raw;
    sim::SimSocketPair linked;
    int32_t id = aLink_Create(linktest::makeFdStream(dup(linked.hostFd())));
    close(linked.hostFd());
    if (!id) {
        state.SkipWithError("link not created");
        return;
    }
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof kModelQuery, kModelQuery);
    for (int i = 0; i < 100; ++i) rawRoundTrip(raw.hostFd()), linkRoundTrip(id, request);

    std::vector<double> rawSamples, linkSamples;
    rawSamples.reserve(static_cast<size_t>(state.max_iterations));
    linkSamples.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!rawRoundTrip(raw.hostFd())) state.SkipWithError("raw round trip failed");
        auto t1 = Clock::now();
        if (!linkRoundTrip(id, request)) state.SkipWithError("link round trip failed");
        auto t2 = Clock::now();
        rawSamples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        linkSamples.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    reportRoundTrips(state, rawSamples, linkSamples);
    reportCpuPerExchange(state, cpuPerExchangeUs(2000, [&] { rawRoundTrip(raw.hostFd()); }),
                         cpuPerExchangeUs(2000, [&] { linkRoundTrip(id, request); }));
    aPacket_Destroy(&request);
    aLink_Destroy(&id);
    close(raw.hostFd());
}
BENCHMARK(BM_RoundTripLinkVersusRaw)->Iterations(20000)->Unit(benchmark::kMicrosecond);


// Process CPU time while one link is open and idle (the simulated device's
// thread included); the budget is 1% of one core.
void BM_IdleLinkCpu(benchmark::State& state) {
    sim::SimSocketPair device;
    int32_t id = aLink_Create(linktest::makeFdStream(dup(device.hostFd())));
    close(device.hostFd());
    if (!id || aLink_Sync(id) != aErrNone) {
        state.SkipWithError("link not running");
        return;
    }
    measureIdleCpu(state);
    aLink_Destroy(&id);
}
BENCHMARK(BM_IdleLinkCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
