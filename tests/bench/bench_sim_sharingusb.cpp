// Sharing server figures against the simulated device on an emulated USB bus
// (umockdev), in this process: the model query's round trip from a client
// link through the server and its USB device link, against the same query
// over a direct USB link to the same device, taking turns in blocks so that
// machine drift hits both alike. Only one USB link is open at a time: a
// second one open in the process slows both, which would hide what the
// server adds. Each block ends with the link's close, timed too: a shared
// link's close stops the server and its device link. The program starts
// itself again under umockdev's preload, which libusb needs to see the bus.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "aLink.h"
#include "aServer.h"
#include "sim_bench_support.h"
#include "sim_module.h"
#include "sim_usb.h"
#include "unix_streamusb.h"
#include "vlusb_driver.h"

namespace {

using namespace simbench;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSerial = 0x1A2B3C4D;

// Warms the link up, then times blockSize round trips into samples.
bool timeBlock(int32_t link, const aPacket* request, int blockSize, std::vector<double>& samples) {
    for (int i = 0; i < 20; ++i) linkRoundTrip(link, request);
    for (int i = 0; i < blockSize; ++i) {
        const auto t0 = Clock::now();
        if (!linkRoundTrip(link, request)) return false;
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return true;
}

void BM_SharedUsbRoundTripVersusDirect(benchmark::State& state) {
    sim::SimSettings settings;
    settings.serialNumber = kSerial;
    sim::SimDevice device(settings);
    sim::UsbBus bus;  // goes before the device it feeds
    bus.attach(device, sim::installStandardHandlers(device), sim::UsbOptions{});
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof kModelQuery, kModelQuery);
    const int blockSize = static_cast<int>(state.range(0));
    std::vector<double> directSamples, sharedSamples, directCloses, sharedCloses;
    const auto timeClose = [](int32_t& link, std::vector<double>& closes) {
        const auto t0 = Clock::now();
        aLink_Destroy(&link);
        closes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    };
    for (auto _ : state) {
        // A fresh context sees this run's bus.
        Vorlestan_libusb_exit();
        int32_t direct = aLink_CreateUSB(kSerial);
        if (!direct) {
            state.SkipWithError("no direct link");
            break;
        }
        const bool directOk = timeBlock(direct, request, blockSize, directSamples);
        timeClose(direct, directCloses);
        if (!directOk) {
            state.SkipWithError("direct round trip failed");
            break;
        }

        int32_t deviceLink = aLink_CreateUSB(kSerial);
        uint16_t port = 0;
        uint32_t interface = 0;
        int32_t client = deviceLink ? aLink_CreateServer(deviceLink, &port, &interface, true) : 0;
        if (!client) {
            if (deviceLink) aLink_Destroy(&deviceLink);
            state.SkipWithError("no shared link");
            break;
        }
        const bool sharedOk = timeBlock(client, request, blockSize, sharedSamples);
        // The client link holds the device link, which holds the server:
        // destroying it stops both.
        timeClose(client, sharedCloses);
        if (!sharedOk) {
            state.SkipWithError("shared round trip failed");
            break;
        }
    }
    state.counters["direct_us"] = median(directSamples);
    state.counters["shared_us"] = median(sharedSamples);
    state.counters["ratio"] = median(directSamples) > 0 ? median(sharedSamples) / median(directSamples) : 0;
    state.counters["mean_ratio"] = mean(directSamples) > 0 ? mean(sharedSamples) / mean(directSamples) : 0;
    state.counters["direct_close_ms"] = median(directCloses);
    state.counters["shared_close_ms"] = median(sharedCloses);
    aPacket_Destroy(&request);
    Vorlestan_libusb_exit();
}
BENCHMARK(BM_SharedUsbRoundTripVersusDirect)->Arg(200)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    sim::enterPreload(argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
