// Packet FIFO against a plain mutex + deque + condition-variable queue that
// carries the same packet copies (one copy in on put, handed over on get).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "packetfifo.h"

namespace {

class PlainQueue {
public:
    void put(const aPacket* packet) {
        aPacket* copy = aPacket_Copy(packet);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(copy);
        }
        m_changed.notify_all();
    }
    aPacket* get() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return takeFront();
    }
    aPacket* await(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, timeout, [&] { return !m_queue.empty(); });
        return takeFront();
    }
    ~PlainQueue() {
        for (aPacket* p : m_queue) aPacket_Destroy(&p);
    }

private:
    aPacket* takeFront() {
        if (m_queue.empty()) return nullptr;
        aPacket* p = m_queue.front();
        m_queue.pop_front();
        return p;
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<aPacket*> m_queue;
};

const uint8_t kData[] = {3, 0x48, 0x20, 1, 2, 3, 4};

bool acceptAll(const aPacket*, void*) { return true; }

void BM_PutGet_Baseline(benchmark::State& state) {
    PlainQueue queue;
    aPacket* packet = aPacket_CreateWithData(4, sizeof kData, kData);
    for (auto _ : state) {
        queue.put(packet);
        aPacket* out = queue.get();
        benchmark::DoNotOptimize(out);
        aPacket_Destroy(&out);
    }
    aPacket_Destroy(&packet);
}

void BM_PutGet_Fifo(benchmark::State& state) {
    uint64_t id = aPacketFifo_Create();
    // Other FIFOs in the registry, as with a few open links.
    uint64_t others[7];
    for (auto& o : others) o = aPacketFifo_Create();
    aPacket* packet = aPacket_CreateWithData(4, sizeof kData, kData);
    for (auto _ : state) {
        aPacketFifo_Put(id, packet);
        aPacket* out = aPacketFifo_Get(id);
        benchmark::DoNotOptimize(out);
        aPacket_Destroy(&out);
    }
    aPacket_Destroy(&packet);
    for (auto& o : others) aPacketFifo_Destroy(&o);
    aPacketFifo_Destroy(&id);
}

// Round trip: this thread puts to `ping`, an echo thread takes it and puts
// it to `pong`, this thread takes it; half a round trip is one hand-over.
void BM_Handover_Baseline(benchmark::State& state) {
    PlainQueue ping, pong;
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            aPacket* p = ping.await(std::chrono::milliseconds(50));
            if (!p) continue;
            pong.put(p);
            aPacket_Destroy(&p);
        }
    });
    aPacket* packet = aPacket_CreateWithData(4, sizeof kData, kData);
    for (auto _ : state) {
        ping.put(packet);
        aPacket* back = pong.await(std::chrono::milliseconds(1000));
        if (!back) state.SkipWithError("no echo");
        aPacket_Destroy(&back);
    }
    stop = true;
    echo.join();
    aPacket_Destroy(&packet);
    state.counters["per_handover"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Handover_Fifo(benchmark::State& state) {
    uint64_t ping = aPacketFifo_Create();
    uint64_t pong = aPacketFifo_Create();
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            aPacket* p = aPacketFifo_AwaitFirst(ping, acceptAll, nullptr, 50);
            if (!p) continue;
            aPacketFifo_Put(pong, p);
            aPacket_Destroy(&p);
        }
    });
    aPacket* packet = aPacket_CreateWithData(4, sizeof kData, kData);
    for (auto _ : state) {
        aPacketFifo_Put(ping, packet);
        aPacket* back = aPacketFifo_AwaitFirst(pong, acceptAll, nullptr, 1000);
        if (!back) state.SkipWithError("no echo");
        aPacket_Destroy(&back);
    }
    stop = true;
    echo.join();
    aPacket_Destroy(&packet);
    aPacketFifo_Destroy(&ping);
    aPacketFifo_Destroy(&pong);
    state.counters["per_handover"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_PutGet_Baseline);
BENCHMARK(BM_PutGet_Fifo);
BENCHMARK(BM_Handover_Baseline)->UseRealTime();
BENCHMARK(BM_Handover_Fifo)->UseRealTime();

// Prints each FIFO figure as a ratio to its baseline from the same run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // The median of repetitions when there are any, else the single run.
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                m_times[name] = time(run);
            else if (run.run_type == Run::RT_Iteration && run.repetitions <= 1)
                m_times[name] = time(run);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* test : {"PutGet", "Handover"}) {
            for (const auto& [name, time] : m_times) {
                if (name.rfind(std::string("BM_") + test + "_Fifo", 0) != 0) continue;
                std::string base = name;
                base.replace(0, std::string("BM_").size() + std::string(test).size() + 5,
                             std::string("BM_") + test + "_Baseline");
                auto found = m_times.find(base);
                if (found == m_times.end() || found->second <= 0) continue;
                std::printf("ratio %-10s fifo %.1f ns / baseline %.1f ns = %.2f\n", test, time,
                            found->second, time / found->second);
            }
        }
    }

private:
    // CPU time for the one-thread put/get, whose wall time includes other
    // load on a shared machine; wall time for the hand-over, which is mostly waiting.
    static double time(const Run& run) {
        return run.run_name.str().find("Handover") != std::string::npos ? run.GetAdjustedRealTime()
                                                                         : run.GetAdjustedCPUTime();
    }
    std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
    // Interleaved repetitions spread the load of a shared machine over both
    // sides of each ratio; flags given on the command line come later and win.
    std::vector<char*> args{argv[0]};
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string repetitions = "--benchmark_repetitions=9";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    args.insert(args.end(), {interleave.data(), repetitions.data(), aggregates.data()});
    args.insert(args.end(), argv + 1, argv + argc);
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
