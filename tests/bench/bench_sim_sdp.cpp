// The SDP client writing a 64 KiB loader into the i.MX boot-ROM double:
// - over the UART face paced at 115200 baud, against the line floor: the
//   time the bytes that crossed the line in this very run (status check,
//   command, data and answers) need at 10 bit times a byte;
// - over the emulated HID face, against raw hidapi calls that send the same
//   reports to the same device and read the same answers.
// hidapi sees the emulated device only under umockdev's preload, so the
// program runs itself again under "sdp-rom --hid --"; the UART face runs
// in-process.
#include <benchmark/benchmark.h>
#include <hidapi/hidapi.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "SDPLoader.h"
#include "SdpRom.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

constexpr unsigned int kBaud = 115200;
constexpr size_t kImage = 64 * 1024;
constexpr unsigned int kAddress = 0x20000000;
const char kChildVariable[] = "UPDATER_SDP_BENCH_CHILD";

// Fixed seed 9, so every call and every run yields the same 64 KiB of bytes, and the loader that
// landed can be compared with a fresh copy.
Bytes image() {
    Bytes bytes(kImage);
    std::mt19937 random(9);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    return bytes;
}

void BM_SdpPacedUartWrite64KiBVersusLine(benchmark::State& state) {
    sdprom::Options options;
    options.pace = true;
    sdprom::UartRom rom(options);
    SDPLoader sdp;
    // A failure to open the double, to attach the serial loader or to initialise it skips the
    // benchmark before the timed loop.
    if (!rom.open() || !sdp.setLoader(new Serial_SDPLoader(rom.path().c_str())) || sdp.init() != 0) {
        state.SkipWithError("no port to the double");
        return;
    }
    const Bytes loader = image();
    double total = 0, floor = 0;
    for (auto _ : state) {
        // Both directions are counted, since the floor charges the line for answers as well as for
        // the data sent.
        const uint64_t before = rom.stats().bytesIn + rom.stats().bytesOut;
        const auto start = Clock::now();
        if (sdp.writeLoader(loader, kAddress) != 0) {
            state.SkipWithError("transfer failed");
            return;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
        // Each byte costs 10 bit times: 65536 data bytes alone would take 655360 / 115200 ≈ 5.69
        // s, and the status check, command and answers add to that.
        floor += static_cast<double>(rom.stats().bytesIn + rom.stats().bytesOut - before) * 10.0 / kBaud;
    }
    rom.stop();
    // Checked after stop(), against the bytes the engine holds at kAddress, so a fast but corrupt
    // transfer fails instead of giving figures.
    if (rom.engine().ram().at(kAddress) != loader) state.SkipWithError("the loader landed changed");
    const double n = static_cast<double>(state.iterations());
    state.counters["write_s"] = total / n;
    state.counters["line_floor_s"] = floor / n;
    state.counters["ratio"] = floor > 0 ? total / floor : 0;
}
BENCHMARK(BM_SdpPacedUartWrite64KiBVersusLine)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

// The reports writeLoader sends, written and answered with bare hidapi calls.
bool rawTransfer(hid_device* device, const Bytes& loader) {
    // A 17-byte report with id 1; the same command code goes in bytes 1 and 2.
    Bytes status(17, 0);
    status[0] = 1;
    status[1] = status[2] = 0x05;
    Bytes command(17, 0);
    command[0] = 1;
    command[1] = command[2] = 0x04;
    // Writes the address and the length big-endian: 0x20000000 puts 0x20 in byte 3 and zeros in
    // bytes 4 to 6, and 65536 gives 0, 1, 0, 0 in bytes 8 to 11.
    for (int i = 0; i < 4; ++i) {
        command[3 + i] = static_cast<unsigned char>(kAddress >> (24 - 8 * i));
        command[8 + i] = static_cast<unsigned char>(loader.size() >> (24 - 8 * i));
    }
    command[7] = 0x20;
    unsigned char answer[65];
    // Reads with a 100 ms timeout and skips reports whose id is not 4; a timeout or a read error
    // ends the wait with false.
    auto readAnswer = [&] {
        int n;
        while ((n = hid_read_timeout(device, answer, sizeof answer, 100)) > 0)
            if (answer[0] == 4) return true;
        return false;
    };
    // The status report must be answered before the command goes out.
    if (hid_write(device, status.data(), status.size()) < 0 || !readAnswer()) return false;
    if (hid_write(device, command.data(), command.size()) < 0) return false;
    Bytes report;
    // 65536 bytes go out as 64 reports of id 2, each 1025 bytes: the id byte and 1024 data bytes;
    // a shorter last chunk would carry only the remainder.
    for (size_t at = 0; at < loader.size(); at += 1024) {
        const size_t n = std::min<size_t>(1024, loader.size() - at);
        report.assign(1, 2);
        report.insert(report.end(), loader.begin() + static_cast<std::ptrdiff_t>(at),
                      loader.begin() + static_cast<std::ptrdiff_t>(at + n));
        if (hid_write(device, report.data(), report.size()) < 0) return false;
    }
    // Success needs a final id-4 answer whose second byte is 0x88.
    return readAnswer() && answer[1] == 0x88;
}

void BM_SdpHidWrite64KiBVersusRawHidapi(benchmark::State& state) {
    // Without the variable, the process did not come through the re-exec in main, so umockdev's
    // HID device is not visible to hidapi.
    if (!std::getenv(kChildVariable)) {
        state.SkipWithError("needs the emulated HID device (run the program itself)");
        return;
    }
    SDPLoader sdp;
    if (!sdp.setLoader(new HID_SDPLoader(IMX1050::VID, IMX1050::PID)) || sdp.init() != 0) {
        state.SkipWithError("no HID device");
        return;
    }
    // A second handle to the same device, apart from the one the SDP client opened.
    hid_device* raw = hid_open(IMX1050::VID, IMX1050::PID, nullptr);
    if (!raw) {
        state.SkipWithError("no raw handle");
        return;
    }
    const Bytes loader = image();
    double client = 0, baseline = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        // Both transfers run and are timed in each iteration, but only the client's time becomes
        // the iteration time.
        const bool ok = sdp.writeLoader(loader, kAddress) == 0;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        const bool rawOk = rawTransfer(raw, loader);
        baseline += std::chrono::duration<double>(Clock::now() - start).count();
        // Either failure stops the loop; the counters below still divide by iterations().
        if (!ok || !rawOk) {
            state.SkipWithError("transfer failed");
            break;
        }
        state.SetIterationTime(seconds);
        client += seconds;
    }
    hid_close(raw);
    const double n = static_cast<double>(state.iterations());
    state.counters["write_s"] = client / n;
    state.counters["raw_hidapi_s"] = baseline / n;
    // Above 1 means the client takes longer than bare hidapi calls sending the same reports.
    state.counters["ratio"] = baseline > 0 ? client / baseline : 0;
}
BENCHMARK(BM_SdpHidWrite64KiBVersusRawHidapi)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Only the first start runs itself again; the child sees the variable and goes straight to the
    // benchmarks.
    if (!std::getenv(kChildVariable)) {
        // Again, under the ROM's HID face.
        setenv(kChildVariable, "1", 1);
        // The arguments become the ROM program, --hid, --, this executable's path, then the
        // original arguments after argv[0], ended by a null pointer.
        std::vector<char*> args{const_cast<char*>(SDP_ROM_PROGRAM), const_cast<char*>("--hid"),
                                const_cast<char*>("--")};
        char self[4096] = {};
        // The zeroed buffer and the size - 1 keep the path null-terminated, which readlink does
        // not do itself.
        if (readlink("/proc/self/exe", self, sizeof self - 1) > 0) {
            args.push_back(self);
            for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
            args.push_back(nullptr);
            execv(args[0], args.data());
        }
        // Reached only if readlink or execv failed; the variable is cleared so the HID benchmark
        // skips rather than looking for the emulated device.
        unsetenv(kChildVariable);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
