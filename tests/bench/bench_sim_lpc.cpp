// The LPC ISP client writing a 64 KiB image into the boot-ROM double on a
// line paced at 115200 baud, as the recovery workflow does it (echo off,
// per 4 KiB: Write to RAM, Prepare, CopyToFlash), against the line floor:
// the time the bytes that crossed the line in this very run need at 10 bit
// times a character, commands, UU lines, checksums and answers included.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "LpcRom.h"
#include "NXPSerial.h"

namespace {

constexpr unsigned int kBaud = 115200;
constexpr unsigned int kImage = 64 * 1024;
constexpr unsigned int kChunk = 4096;

void BM_LpcPacedWrite64KiBVersusLine(benchmark::State& state) {
    std::vector<unsigned char> image(kImage);
    std::mt19937 random(7);
    for (auto& b : image) b = static_cast<unsigned char>(random());

    lpcrom::Options options;
    options.pace = true;
    options.unlockCodes = {38452};
    lpcrom::LpcRom rom(options);
    NXPSerialClass client;
    if (!rom.open() || client.Connect(rom.path().c_str(), kBaud) != aErrNone || client.Sync() != aErrNone ||
        client.Unlock() != aErrNone || client.SetEcho(false) != aErrNone) {
        state.SkipWithError("no ISP session with the double");
        return;
    }
    double total = 0, floor = 0;
    uint64_t lineBytes = 0;
    for (auto _ : state) {
        if (client.Prepare(0, 15) != aErrNone || client.Erase(0, 15) != aErrNone) {
            state.SkipWithError("erase failed");
            return;
        }
        const uint64_t before = rom.stats().bytesReceived + rom.stats().bytesSent;
        const auto start = std::chrono::steady_clock::now();
        for (unsigned int at = 0; at < kImage; at += kChunk) {
            const unsigned int sector = NXPSerialClass::SectorFromAddress(at);
            if (client.Write(NXPSerialClass::WRITE_ADDRESS, kChunk, image.data() + at) != aErrNone ||
                client.Prepare(sector, sector) != aErrNone ||
                client.CopyToFlash(at, NXPSerialClass::WRITE_ADDRESS, kChunk) != aErrNone) {
                state.SkipWithError("transfer failed");
                return;
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        const uint64_t bytes = rom.stats().bytesReceived + rom.stats().bytesSent - before;
        total += seconds;
        floor += bytes * 10.0 / kBaud;
        lineBytes += bytes;
    }
    rom.stop();
    if (!std::equal(image.begin(), image.end(), rom.flash().begin())) state.SkipWithError("flash differs");
    const double n = static_cast<double>(state.iterations());
    state.counters["write_s"] = total / n;
    state.counters["line_floor_s"] = floor / n;
    state.counters["line_bytes"] = static_cast<double>(lineBytes) / n;
    state.counters["ratio"] = floor > 0 ? total / floor : 0;
}
BENCHMARK(BM_LpcPacedWrite64KiBVersusLine)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
