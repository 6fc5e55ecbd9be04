#pragma once
// Helpers of the benchmarks against the simulated device: the model query
// sent raw or through the link engine, medians and means of the samples, and
// the process's CPU time.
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
#include <cstdint>
#include <vector>

#include "aLink.h"

namespace simbench {

constexpr uint8_t kAddress = 6;
const uint8_t kModelQuery[3] = {3, 0x48, 0x20};

inline bool modelAnswer(const aPacket* packet, void*) { return packet->dataSize == 4 && packet->data[0] == 3; }

inline int connectRaw(uint16_t port) {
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

inline bool rawRoundTrip(int fd) {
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
inline double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end());
    return *middle;
}

// The share q (0 to 1) of the samples lies at or below this.
inline double quantile(std::vector<double> samples, double q) {
    if (samples.empty()) return 0;
    auto at = samples.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(samples.size() - 1));
    std::nth_element(samples.begin(), at, samples.end());
    return *at;
}

inline double mean(const std::vector<double>& samples) {
    double sum = 0;
    for (double s : samples) sum += s;
    return samples.empty() ? 0 : sum / static_cast<double>(samples.size());
}

inline void reportRoundTrips(benchmark::State& state, const std::vector<double>& raw, const std::vector<double>& link) {
    const double rawUs = median(raw), linkUs = median(link);
    state.counters["raw_us"] = rawUs;
    state.counters["link_us"] = linkUs;
    state.counters["ratio"] = rawUs > 0 ? linkUs / rawUs : 0;
    const double rawMean = mean(raw), linkMean = mean(link);
    state.counters["raw_mean_us"] = rawMean;
    state.counters["link_mean_us"] = linkMean;
    state.counters["mean_ratio"] = rawMean > 0 ? linkMean / rawMean : 0;
    // The tail shows a wait that costs a scheduling round now and then,
    // which a median hides.
    state.counters["raw_p99_us"] = quantile(raw, 0.99);
    state.counters["link_p99_us"] = quantile(link, 0.99);
}

inline bool linkRoundTrip(int32_t id, const aPacket* request) {
    if (aLink_PutPacket(id, request) != aErrNone)
        return false;
    aPacket* answer = aLink_AwaitFirst(id, modelAnswer, nullptr, 1000);
    const bool ok = answer != nullptr;
    aPacket_Destroy(&answer);
    return ok;
}

inline double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Process CPU time (every thread, the simulated device's included) per call
// of exchange over count calls, in microseconds.
template <typename Exchange>
double cpuPerExchangeUs(int count, Exchange exchange) {
    const double cpu0 = cpuSeconds();
    for (int i = 0; i < count; ++i) exchange();
    return count > 0 ? 1e6 * (cpuSeconds() - cpu0) / count : 0;
}

// Reports CPU time per exchange beside the wall figures: a wait that spins
// shows here even when it shortens the round trip.
inline void reportCpuPerExchange(benchmark::State& state, double rawUs, double linkUs) {
    state.counters["raw_cpu_us"] = rawUs;
    state.counters["link_cpu_us"] = linkUs;
}

// Process CPU time over 5 s while whatever the caller opened stays idle,
// reported as a share of one core against the 1 % budget.
inline void measureIdleCpu(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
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
}

}  // namespace simbench
