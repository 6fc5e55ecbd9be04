// Link engine figures over TCP/IP on loopback to the simulated device's
// listener: request-to-reply round trip through the engine against the same
// bytes sent over a raw TCP connection to the same device code, and the CPU
// cost of an idle open TCP/IP link.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aStreamsocket.h"
#include "sim_bench_support.h"
#include "sim_tcp.h"

namespace {

using namespace simbench;
using Clock = std::chrono::steady_clock;

// Two devices of the same code, one reached raw and one through the engine;
// the round trips alternate so machine drift hits both alike.
void BM_TcpRoundTripLinkVersusRaw(benchmark::State& state) {
    sim::SimDevice rawDevice, linkedDevice;
    sim::TcpListener rawListener(rawDevice, "127.0.0.1", 0), linkedListener(linkedDevice, "127.0.0.1", 0);
    int fd = connectRaw(rawListener.port());
    int32_t id = aLink_CreateTCPIP(0x1A2B3C4D, htonl(INADDR_LOOPBACK), linkedListener.port());
    if (fd < 0 || !id) {
        state.SkipWithError("no connection");
        return;
    }
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof kModelQuery, kModelQuery);
    for (int i = 0; i < 100; ++i)
        rawRoundTrip(fd), linkRoundTrip(id, request);

    std::vector<double> rawSamples, linkSamples;
    rawSamples.reserve(static_cast<size_t>(state.max_iterations));
    linkSamples.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!rawRoundTrip(fd))
            state.SkipWithError("raw round trip failed");
        auto t1 = Clock::now();
        if (!linkRoundTrip(id, request))
            state.SkipWithError("link round trip failed");
        auto t2 = Clock::now();
        rawSamples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        linkSamples.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    reportRoundTrips(state, rawSamples, linkSamples);
    reportCpuPerExchange(state, cpuPerExchangeUs(2000, [&] { rawRoundTrip(fd); }),
                         cpuPerExchangeUs(2000, [&] { linkRoundTrip(id, request); }));
    aPacket_Destroy(&request);
    aLink_Destroy(&id);
    close(fd);
}
BENCHMARK(BM_TcpRoundTripLinkVersusRaw)->Iterations(20000)->Unit(benchmark::kMicrosecond);


// Process CPU time over 5 s with one idle TCP/IP link open (the device's
// thread included); the budget is 1% of one core.
void BM_IdleTcpLinkCpu(benchmark::State& state) {
    sim::SimDevice device;
    sim::TcpListener listener(device, "127.0.0.1", 0);
    int32_t id = aLink_CreateTCPIP(0x1A2B3C4D, htonl(INADDR_LOOPBACK), listener.port());
    if (!id) {
        state.SkipWithError("link not running");
        return;
    }
    measureIdleCpu(state);
    aLink_Destroy(&id);
}
BENCHMARK(BM_IdleTcpLinkCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
