// Loading a BIRD file with 1 MiB of firmware (read, inflate, scan) against
// zlib's uncompress of the same payload alone, measured in the same run. The
// ratio is printed at the end; the target is at most 1.3.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <zlib.h>

#include "BirdFile.h"
#include "BirdWriter.h"
#include "TestDir.h"

namespace {

// A BIRD file holding an info block, a loader and a 1 MiB firmware image is built and written once
// through a static fixture that both benchmarks share. The zlib benchmark inflates the bytes after
// that same file's header, so both work on one compressed payload. A reporter keeps each
// error-free run's adjusted real time by benchmark name, and main divides the load time by the
// inflate time once every run is done.
constexpr size_t kFirmwareSize = 1 << 20;

// Firmware-like content: frequent instruction words mixed with varied ones,
// so that it compresses a few times over as real images do.
BirdWriter::Bytes firmwareImage() {
    static const uint32_t common[] = {0x4770B500, 0xBD00F000, 0x46C04685, 0x00000000, 0xFFFFFFFF, 0x68004801};
    BirdWriter::Bytes image(kFirmwareSize);
    uint32_t state = 0x12345678;
    for (size_t i = 0; i < kFirmwareSize; i += 4) {
        // Linear congruential step: the top four bits pick a common word when below 9, so about 9
        // in 16 words repeat one of six patterns and the rest take the raw state.
        state = state * 1664525u + 1013904223u;
        uint32_t word = (state >> 28) < 9 ? common[(state >> 16) % 6] : state;
        for (int b = 0; b < 4; ++b)
            image[i + b] = uint8_t(word >> (8 * b));
    }
    return image;
}

struct Fixture {
    testsupport::TestDir dir;
    std::string path;
    BirdWriter::Bytes file;
    Fixture() {
        BirdWriter w;
        w.AddInfo(1234, "2.12.4", 0, "USBHub3p");
        w.AddLoader(0x10000000, BirdWriter::Bytes(16 * 1024, 0x5A));
        w.AddFirmware(0, firmwareImage());
        file = w.Build();
        path = dir.file("1234.bird");
        w.Write(path);
    }
};

Fixture& fixture() {
    // Built on first call, before either timed loop, so the file is written once and its cost is
    // never measured.
    static Fixture f;
    return f;
}

void BM_BirdFileLoad(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        BirdFile bird(f.path.c_str());
        benchmark::DoNotOptimize(bird.BlockCount());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFirmwareSize));
    state.counters["compressed"] = double(f.file.size());
}

void BM_ZlibUncompress(benchmark::State& state) {
    Fixture& f = fixture();
    uLong compressed = uLong(f.file.size() - BIRD_FILE_HEADER_SIZE);
    // If the inflated data needs more than this, uncompress returns an error and the benchmark is
    // skipped.
    uLongf capacity = compressed * 8;
    auto out = std::make_unique<unsigned char[]>(capacity);
    for (auto _ : state) {
        // uncompress overwrites length with the bytes it wrote, so it is reset on every pass.
        uLongf length = capacity;
        int rc = uncompress(out.get(), &length, f.file.data() + BIRD_FILE_HEADER_SIZE, compressed);
        if (rc != Z_OK)
            state.SkipWithError("uncompress failed");
        benchmark::DoNotOptimize(out.get());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFirmwareSize));
}

BENCHMARK(BM_ZlibUncompress)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BirdFileLoad)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (!r.error_occurred)
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto load = reporter.times.find("BM_BirdFileLoad");
    auto base = reporter.times.find("BM_ZlibUncompress");
    if (load != reporter.times.end() && base != reporter.times.end() && base->second > 0)
        printf("ratio BirdFile load / zlib uncompress: %.3f (target <= 1.3)\n", load->second / base->second);
    benchmark::Shutdown();
    return 0;
}
