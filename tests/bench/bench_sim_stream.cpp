// Packet log and stream figures against the simulated device over TCP/IP:
// the round trip of a get with the packet log written to a file against the
// same get without it, alternating in one run; and stream samples delivered
// to a callback against the rate the device sends them at.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../integration/api_support.h"
#include "Module.h"
#include "aDefs.h"
#include "autoGen_SystemClass_CPP.h"
#include "sim_bench_support.h"
#include "sim_stream.h"

namespace {

using namespace Quenmark::Vorlestan;
using Clock = std::chrono::steady_clock;

// sim is declared before module, so the simulated device is built first and destroyed after the
// module that connects to it.
struct Device {
    apitest::SimTcpDevice sim;
    Module module{2};
    SystemClass system;
    // The config is set before connecting, and system is bound to the module only once the
    // connection is up.
    bool connect() {
        module.setConfig(apitest::directConfig());
        if (module.connectFromSpec(sim.spec()) != aErrNone) return false;
        system.init(&module, 0);
        return true;
    }
};

bool getModel(SystemClass& system) {
    uint8_t model = 0;
    return system.getModel(&model) == aErrNone;
}

void BM_RoundTripPacketLogOnVersusOff(benchmark::State& state) {
    Device plain, logged;
    // The process id in the name keeps concurrent runs from writing to the same log file.
    const std::string path = "/tmp/bench_packetlog_" + std::to_string(getpid()) + ".txt";
    if (!plain.connect() || !logged.connect() || logged.module.enablePacketLog(path.c_str()) != aErrNone) {
        state.SkipWithError("no connection");
        return;
    }
    // 100 untimed gets on each device first, so connection set-up and first-use costs stay out of
    // the samples.
    for (int i = 0; i < 100; ++i) getModel(plain.system), getModel(logged.system);
    std::vector<double> off, on;
    // Plain and logged gets alternate within each iteration, so drift over the run affects both
    // sample sets alike.
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!getModel(plain.system)) state.SkipWithError("get failed");
        const auto t1 = Clock::now();
        if (!getModel(logged.system)) state.SkipWithError("get failed");
        const auto t2 = Clock::now();
        off.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        on.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    // Logging stops before the file is removed at the end.
    logged.module.disablePacketLog();
    // Medians resist outliers; the mean ratio is kept too, so occasional slow gets still show up.
    const double offUs = simbench::median(off), onUs = simbench::median(on);
    state.counters["log_off_us"] = offUs;
    state.counters["log_on_us"] = onUs;
    state.counters["ratio"] = offUs > 0 ? onUs / offUs : 0;
    state.counters["mean_ratio"] = simbench::mean(off) > 0 ? simbench::mean(on) / simbench::mean(off) : 0;
    std::remove(path.c_str());
}
BENCHMARK(BM_RoundTripPacketLogOnVersusOff)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// Samples of a 32-bit counter at state.range(0) per second for 2 s; the
// callback checks that each is the one after the last.
void BM_StreamSamplesToCallback(benchmark::State& state) {
    const uint32_t rate = static_cast<uint32_t>(state.range(0));
    // Computed in 64 bits; at 10000 per second the total is 20000 samples.
    const uint64_t total = rate * 2ull;
    for (auto _ : state) {
        // Connecting and setting up the stream stay out of the timed part.
        state.PauseTiming();
        Device device;
        if (!device.connect()) {
            state.SkipWithError("no connection");
            return;
        }
        {
            // The channel list is shared with the simulated device's stream side, so it is changed
            // under its mutex; limit makes the device stop after total samples.
            std::lock_guard<std::mutex> lock(device.sim.state->stream->mutex);
            sim::SimStreamChannel channel;
            channel.command = cmdSYSTEM;
            // Option 22 must match the option passed to registerOptionCallback below.
            channel.option = 22;
            channel.rate = rate;
            channel.limit = total;
            device.sim.state->stream->channels.push_back(channel);
        }
        // last is not atomic; only the callback reads and writes it.
        struct Count {
            std::atomic<uint64_t> delivered{0};
            std::atomic<uint64_t> outOfOrder{0};
            uint32_t last = 0;
        } count;
        auto callback = [](const aPacket* packet, void* reference) -> uint8_t {
            auto* c = static_cast<Count*>(reference);
            uint32_t value = 0;
            Link::getStreamSample(packet, nullptr, &value, nullptr);
            // last starts at 0, so the first sample is expected to be 1; any gap or repeat adds
            // one to outOfOrder, and the check resynchronises on the value seen.
            if (value != c->last + 1) c->outOfOrder.fetch_add(1);
            c->last = value;
            c->delivered.fetch_add(1);
            return 0;
        };
        state.ResumeTiming();
        const auto t0 = Clock::now();
        if (device.system.registerOptionCallback(22, true, callback, &count) != aErrNone) {
            state.SkipWithError("registration failed");
            return;
        }
        // Until every sample is in, or 3 s after the device should have finished.
        const auto deadline = t0 + std::chrono::seconds(5);
        // Polls every millisecond; the 5 s deadline is the 2 s the device needs plus 3 s of slack.
        while (count.delivered.load() < total && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        state.PauseTiming();
        uint64_t sent = 0;
        {
            std::lock_guard<std::mutex> lock(device.sim.state->stream->mutex);
            sent = device.sim.state->stream->samplesSent;
        }
        state.counters["device_rate"] = rate;
        state.counters["delivered_per_s"] = count.delivered.load() / seconds;
        state.counters["sent"] = static_cast<double>(sent);
        state.counters["delivered"] = static_cast<double>(count.delivered.load());
        // Clamped at zero, so more deliveries than sends reads as 0 lost instead of wrapping
        // around.
        state.counters["lost"] = static_cast<double>(sent - std::min(sent, count.delivered.load()));
        state.counters["out_of_order"] = static_cast<double>(count.outOfOrder.load());
        state.counters["dropped_callbacks"] = static_cast<double>(device.module.getLink()->droppedStreamCallbacks());
        state.ResumeTiming();
    }
}
// One iteration per rate, at 1000 and 10000 samples per second, each with a freshly built device.
BENCHMARK(BM_StreamSamplesToCallback)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
