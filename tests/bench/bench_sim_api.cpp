// SystemClass::getSerialNumber over a TCP/IP link on loopback against the raw
// TCP round trip of the same request to the same device code, alternating in
// one loop so that machine load falls on both sides of the ratio.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "../integration/api_support.h"
#include "autoGen_SystemClass_CPP.h"
#include "sim_bench_support.h"

using namespace Quenmark::Vorlestan;

namespace {

using Clock = std::chrono::steady_clock;

// The serial number query as raw bytes; the answer has 7 data bytes.
bool rawRoundTrip(int fd) {
    const uint8_t request[5] = {6, 3, 3, 0x49, 0x20};
    if (send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) return false;
    uint8_t answer[9];
    size_t got = 0;
    while (got < sizeof answer) {
        const ssize_t n = recv(fd, answer + got, sizeof answer - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return answer[2] == 3 && answer[3] == 9;
}

void BM_GetSerialNumberVersusRawTcp(benchmark::State& state) {
    apitest::SimTcpDevice raw;
    apitest::SimTcpDevice linked;
    const int fd = simbench::connectRaw(raw.listener.port());
    Module module(2);
    module.setConfig(apitest::directConfig());
    if (fd < 0 || module.connectFromSpec(linked.spec()) != aErrNone) {
        state.SkipWithError("no connection");
        if (fd >= 0) close(fd);
        return;
    }
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    for (int i = 0; i < 100; ++i) rawRoundTrip(fd), system.getSerialNumber(&serial);

    Clock::duration rawTotal{}, apiTotal{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!rawRoundTrip(fd)) state.SkipWithError("raw round trip failed");
        const auto t1 = Clock::now();
        if (system.getSerialNumber(&serial) != aErrNone) state.SkipWithError("getSerialNumber failed");
        const auto t2 = Clock::now();
        rawTotal += t1 - t0;
        apiTotal += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    const double rawUs = std::chrono::duration<double, std::micro>(rawTotal).count() / n;
    const double apiUs = std::chrono::duration<double, std::micro>(apiTotal).count() / n;
    state.counters["raw_us"] = rawUs;
    state.counters["api_us"] = apiUs;
    state.counters["api_per_s"] = 1e6 / apiUs;
    state.counters["raw_per_s"] = 1e6 / rawUs;
    state.counters["ratio"] = apiUs / rawUs;
    close(fd);
}
BENCHMARK(BM_GetSerialNumberVersusRawTcp)->Iterations(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
