// USB link figures over an emulated bus (umockdev) to the simulated device,
// in this process: the model query's round trip through the link engine
// (aLink_PutPacket + aLink_AwaitFirst) against the same bytes as one raw
// libusb bulk OUT and bulk IN to the same device, taking turns in blocks.
// The program starts itself again under umockdev's preload, which libusb
// needs to see the bus.
#include <benchmark/benchmark.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <vector>

#include "aLink.h"
#include "sim_bench_support.h"
#include "sim_module.h"
#include "sim_usb.h"
#include "unix_streamusb.h"
#include "vlusb_driver.h"

namespace {

using namespace simbench;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSerial = 0x1A2B3C4D;

// The device opened and claimed by plain libusb on its own context.
struct RawDevice {
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;

    bool open() {
        if (libusb_init(&context) != LIBUSB_SUCCESS) return false;
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context, &list);
        for (ssize_t i = 0; i < count && !handle; ++i) {
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(list[i], &d) == LIBUSB_SUCCESS && d.idVendor == aVLUSB_VENDOR_ID)
                libusb_open(list[i], &handle);
        }
        if (count >= 0) libusb_free_device_list(list, 1);
        return handle && libusb_claim_interface(handle, 0) == LIBUSB_SUCCESS;
    }
    void close() {
        if (handle) {
            libusb_release_interface(handle, 0);
            libusb_close(handle);
        }
        if (context) libusb_exit(context);
        handle = nullptr;
        context = nullptr;
    }
    bool roundTrip() {
        uint8_t request[5] = {kAddress, 3, kModelQuery[0], kModelQuery[1], kModelQuery[2]};
        int sent = 0;
        if (libusb_bulk_transfer(handle, 0x01, request, sizeof request, &sent, 50) != LIBUSB_SUCCESS) return false;
        uint8_t answer[1024];
        int got = 0;
        while (got < 6) {
            int n = 0;
            const int status = libusb_bulk_transfer(handle, 0x81, answer + got, sizeof answer - got, &n, 1000);
            if (status != LIBUSB_SUCCESS) return false;
            got += n;
        }
        return answer[2] == 3;
    }
};

void BM_UsbRoundTripLinkVersusRawLibusb(benchmark::State& state) {
    sim::SimSettings settings;
    settings.serialNumber = kSerial;
    sim::SimDevice device(settings);
    sim::UsbBus bus;  // goes before the device it feeds
    bus.attach(device, sim::installStandardHandlers(device), sim::UsbOptions{});
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof kModelQuery, kModelQuery);
    const int blockSize = static_cast<int>(state.range(0));
    std::vector<double> rawSamples, linkSamples;
    for (auto _ : state) {
        // A fresh context sees this run's bus.
        Vorlestan_libusb_exit();
        int32_t id = aLink_CreateUSB(kSerial);
        if (!id) {
            state.SkipWithError("no link");
            break;
        }
        for (int i = 0; i < 20; ++i) linkRoundTrip(id, request);
        for (int i = 0; i < blockSize; ++i) {
            const auto t0 = Clock::now();
            if (!linkRoundTrip(id, request)) state.SkipWithError("link round trip failed");
            linkSamples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        aLink_Destroy(&id);

        RawDevice raw;
        if (!raw.open()) {
            state.SkipWithError("no raw libusb device");
            raw.close();
            break;
        }
        for (int i = 0; i < 20; ++i) raw.roundTrip();
        for (int i = 0; i < blockSize; ++i) {
            const auto t0 = Clock::now();
            if (!raw.roundTrip()) state.SkipWithError("raw round trip failed");
            rawSamples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        raw.close();
    }
    reportRoundTrips(state, rawSamples, linkSamples);
    aPacket_Destroy(&request);
    Vorlestan_libusb_exit();
}
BENCHMARK(BM_UsbRoundTripLinkVersusRawLibusb)->Arg(200)->Iterations(5)->Unit(benchmark::kMillisecond);

// Opening and closing a USB link (aLink_CreateUSB, which also syncs, and
// aLink_Destroy) against the same device opened and closed by plain libusb:
// a context of its own, the device list, open, claim; release, close, exit.
// Both take turns in each iteration; the figures are medians.
void BM_UsbLinkOpenCloseVersusRawLibusb(benchmark::State& state) {
    sim::SimSettings settings;
    settings.serialNumber = kSerial;
    sim::SimDevice device(settings);
    sim::UsbBus bus;
    bus.attach(device, sim::installStandardHandlers(device), sim::UsbOptions{});
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof kModelQuery, kModelQuery);
    std::vector<double> linkOpen, linkClose, rawOpen, rawClose;
    const auto ms = [](Clock::time_point from) {
        return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
    };
    Vorlestan_libusb_exit();
    for (auto _ : state) {
        auto t0 = Clock::now();
        int32_t id = aLink_CreateUSB(kSerial);
        linkOpen.push_back(ms(t0));
        if (!id || !linkRoundTrip(id, request)) {
            state.SkipWithError("no link");
            if (id) aLink_Destroy(&id);
            break;
        }
        // The reader is back in its wait for the device before the close.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        t0 = Clock::now();
        aLink_Destroy(&id);
        linkClose.push_back(ms(t0));

        RawDevice raw;
        t0 = Clock::now();
        const bool opened = raw.open();
        rawOpen.push_back(ms(t0));
        if (!opened || !raw.roundTrip()) {
            state.SkipWithError("no raw libusb device");
            raw.close();
            break;
        }
        t0 = Clock::now();
        raw.close();
        rawClose.push_back(ms(t0));
    }
    state.counters["link_open_ms"] = median(linkOpen);
    state.counters["raw_open_ms"] = median(rawOpen);
    state.counters["open_ratio"] = median(rawOpen) > 0 ? median(linkOpen) / median(rawOpen) : 0;
    state.counters["link_close_ms"] = median(linkClose);
    state.counters["link_close_max_ms"] = linkClose.empty() ? 0 : *std::max_element(linkClose.begin(), linkClose.end());
    state.counters["raw_close_ms"] = median(rawClose);
    state.counters["close_ratio"] = median(rawClose) > 0 ? median(linkClose) / median(rawClose) : 0;
    aPacket_Destroy(&request);
    Vorlestan_libusb_exit();
}
BENCHMARK(BM_UsbLinkOpenCloseVersusRawLibusb)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    sim::enterPreload(argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
