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
#include "sim_tcp.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kAddress = 6;
const uint8_t kModelQuery[3] = {3, 0x48, 0x20};

bool modelAnswer(const aPacket* packet, void*) { return packet->dataSize == 4 && packet->data[0] == 3; }

int connectRaw(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool rawRoundTrip(int fd) {
    const uint8_t request[5] = {kAddress, 3, kModelQuery[0], kModelQuery[1], kModelQuery[2]};
    if (send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request))
        return false;
    uint8_t answer[6];
    size_t got = 0;
    while (got < sizeof answer) {
        const ssize_t n = recv(fd, answer + got, sizeof answer - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return answer[2] == 3;
}

// Medians, so that a burst of other work on the shared machine moves the
// figure less than a mean would; the means are reported beside them.
double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end());
    return *middle;
}

double mean(const std::vector<double>& samples) {
    double sum = 0;
    for (double s : samples) sum += s;
    return samples.empty() ? 0 : sum / static_cast<double>(samples.size());
}

void reportRoundTrips(benchmark::State& state, const std::vector<double>& raw, const std::vector<double>& link) {
    const double rawUs = median(raw), linkUs = median(link);
    state.counters["raw_us"] = rawUs;
    state.counters["link_us"] = linkUs;
    state.counters["ratio"] = rawUs > 0 ? linkUs / rawUs : 0;
    const double rawMean = mean(raw), linkMean = mean(link);
    state.counters["raw_mean_us"] = rawMean;
    state.counters["link_mean_us"] = linkMean;
    state.counters["mean_ratio"] = rawMean > 0 ? linkMean / rawMean : 0;
}

bool linkRoundTrip(int32_t id, const aPacket* request) {
    if (aLink_PutPacket(id, request) != aErrNone)
        return false;
    aPacket* answer = aLink_AwaitFirst(id, modelAnswer, nullptr, 1000);
    const bool ok = answer != nullptr;
    aPacket_Destroy(&answer);
    return ok;
}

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
    aPacket_Destroy(&request);
    aLink_Destroy(&id);
    close(fd);
}
BENCHMARK(BM_TcpRoundTripLinkVersusRaw)->Iterations(20000)->Unit(benchmark::kMicrosecond);

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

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
    double percent = 0;
    for (auto _ : state) {
        const double cpu0 = cpuSeconds();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        percent = 100.0 * (cpuSeconds() - cpu0) / wall;
    }
    state.counters["cpu_percent_of_core"] = percent;
    state.counters["budget_ratio"] = percent / 1.0;
    aLink_Destroy(&id);
}
BENCHMARK(BM_IdleTcpLinkCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
