// Serial link figures over a pseudo-terminal to the simulated device's
// serial side: the request-to-reply round trip through the engine against
// the same framed bytes sent raw to a twin device, a 4 KiB byte string
// set on a line paced at 115200 baud against the line's own time for the
// bytes it carried, and the CPU cost of an idle serial link.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "Module.h"
#include "aLink.h"
#include "autoGen_SystemClass_CPP.h"
#include "cobs.h"
#include "crc8.h"
#include "sim_bench_support.h"
#include "sim_module.h"
#include "sim_serial.h"
#include "unix_streamserial.h"

namespace {

using namespace simbench;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSerial = 0x1A2B3C4D;
constexpr uint32_t kBaud = 115200;

std::vector<uint8_t> frameOf(const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> body = packet;
    body.push_back(crc8_create(packet.data(), packet.size()));
    std::vector<uint8_t> frame(cobs_max_encoded(body.size()));
    frame.resize(cobs_encode(body.data(), body.size(), frame.data()));
    frame.push_back(0);
    return frame;
}

// The terminal end opened raw with blocking one-byte-minimum reads: the
// least a host can do to send a frame and take the answer.
int openRaw(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &raw);
    tcflush(fd, TCIOFLUSH);
    return fd;
}

bool rawFramedRoundTrip(int fd, const std::vector<uint8_t>& request) {
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return false;
    uint8_t answer[64];
    size_t got = 0;
    while (got == 0 || answer[got - 1] != 0) {
        const ssize_t n = read(fd, answer + got, sizeof answer - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return got == 9;  // the model answer's frame
}

// Two devices of the same code, each on its own terminal, one reached raw
// and one through the engine; the round trips alternate, so whatever the
// kernel costs per terminal exchange hits both alike. The bytes of a
// terminal pass through a kernel worker, which the scheduler may place on
// the other processor for a while: every exchange then pays two wake-ups
// of a halted processor (about 100 us in all on these machines), whoever
// sends. Timed in blocks taken apart, one side could catch that placement
// and the other not, and the ratio would show the kernel, not the engine.
void BM_SerialRoundTripLinkVersusRaw(benchmark::State& state) {
    sim::SimDevice rawDevice, linkedDevice;
    sim::SerialPty rawLine(rawDevice), linkedLine(linkedDevice);
    if (!rawLine.open() || !linkedLine.open()) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    const std::vector<uint8_t> rawRequest = frameOf({kAddress, 3, kModelQuery[0], kModelQuery[1], kModelQuery[2]});
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof kModelQuery, kModelQuery);
    int32_t id = aLink_CreateSerial(kSerial, linkedLine.path().c_str(), kBaud);
    const int fd = openRaw(rawLine.path());
    if (!id || fd < 0) {
        state.SkipWithError("no link or no raw descriptor");
        if (id) aLink_Destroy(&id);
        if (fd >= 0) close(fd);
        aPacket_Destroy(&request);
        return;
    }
    for (int i = 0; i < 100; ++i) rawFramedRoundTrip(fd, rawRequest), linkRoundTrip(id, request);

    std::vector<double> rawSamples, linkSamples;
    rawSamples.reserve(static_cast<size_t>(state.max_iterations));
    linkSamples.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!rawFramedRoundTrip(fd, rawRequest)) state.SkipWithError("raw round trip failed");
        const auto t1 = Clock::now();
        if (!linkRoundTrip(id, request)) state.SkipWithError("link round trip failed");
        const auto t2 = Clock::now();
        rawSamples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        linkSamples.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    reportRoundTrips(state, rawSamples, linkSamples);
    reportCpuPerExchange(state, cpuPerExchangeUs(2000, [&] { rawFramedRoundTrip(fd, rawRequest); }),
                         cpuPerExchangeUs(2000, [&] { linkRoundTrip(id, request); }));
    aLink_Destroy(&id);
    close(fd);
    aPacket_Destroy(&request);
}
BENCHMARK(BM_SerialRoundTripLinkVersusRaw)->Iterations(10000)->Unit(benchmark::kMicrosecond);

// A 4 KiB byte string set through Module and the system entity on a line
// paced at 115200 baud. The floor is the line time of every byte that
// crossed it during the set, frames and delimiters included; the only frame
// the device sends is the final acknowledgement, which cannot overlap the
// request frames.
void BM_SerialPaced4KiBSetVersusLine(benchmark::State& state) {
    using namespace Quenmark::Vorlestan;
    sim::SimSettings settings;
    settings.serialNumber = kSerial;
    sim::SimDevice device(settings);
    auto moduleState = sim::installStandardHandlers(device);
    sim::SerialOptions options;
    options.paceBaud = kBaud;
    sim::SerialPty line(device, options);
    linkSpec spec{};
    spec.type = SERIAL;
    spec.serialNumber = kSerial;
    spec.baudRate = kBaud;
    std::strncpy(spec.portName, line.path().c_str(), sizeof spec.portName - 1);
    Module module(2);
    aFluxConfig config;
    config.enabled = false;
    module.setConfig(config);
    if (!line.open() || module.connectFromSpec(spec) != aErrNone) {
        state.SkipWithError("not connected");
        return;
    }
    SystemClass system;
    system.init(&module, 0);
    std::vector<uint8_t> bytes(4096);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);

    std::vector<double> setMs, floorMs;
    uint64_t wireBytes = 0;
    double cpuS = 0;
    for (auto _ : state) {
        const uint64_t rx0 = line.stats().bytesReceived, tx0 = line.stats().bytesSent;
        const double cpu0 = cpuSeconds();
        const auto t0 = Clock::now();
        if (system.setUEIBytes(32, bytes.data(), bytes.size()) != aErrNone) state.SkipWithError("set failed");
        setMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        cpuS += cpuSeconds() - cpu0;
        wireBytes = (line.stats().bytesReceived - rx0) + (line.stats().bytesSent - tx0);
        floorMs.push_back(1000.0 * static_cast<double>(wireBytes) * 10 / kBaud);
    }
    const double set = median(setMs), floor = median(floorMs);
    state.counters["set_ms"] = set;
    state.counters["line_floor_ms"] = floor;
    state.counters["wire_bytes"] = static_cast<double>(wireBytes);
    state.counters["ratio"] = floor > 0 ? set / floor : 0;
    // The waits on a slow line must sleep: CPU time against wall time.
    state.counters["cpu_percent_of_core"] = 100.0 * cpuS / std::max(1e-9, 1e-3 * mean(setMs) * static_cast<double>(setMs.size()));
    module.disconnect();
}
BENCHMARK(BM_SerialPaced4KiBSetVersusLine)->Iterations(8)->Unit(benchmark::kMillisecond);

// Process CPU time over 5 s with one idle serial link open (the device's
// thread included); the budget is 1% of one core.
void BM_IdleSerialLinkCpu(benchmark::State& state) {
    sim::SimDevice device;
    sim::SerialPty line(device);
    int32_t id = aLink_CreateSerial(kSerial, line.path().c_str(), kBaud);
    if (!id) {
        state.SkipWithError("link not running");
        return;
    }
    measureIdleCpu(state);
    aLink_Destroy(&id);
}
BENCHMARK(BM_IdleSerialLinkCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
