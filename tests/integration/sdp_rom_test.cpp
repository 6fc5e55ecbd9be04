// The SDP client against the i.MX boot-ROM double: the UART face in-process
// over a pseudo-terminal, the HID face through hidapi on umockdev's emulated
// hidraw. hidapi sees the emulated device only in a process under umockdev's
// preload, so each HID test runs itself again under "sdp-rom --hid OPTIONS
// --": the child (UPDATER_SDP_CHILD set) drives the client and its status is
// the verdict; the parent checks what the ROM saw.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SDPLoader.h"
#include "SdpRom.h"
#include "Module.h"
#include "NXPSerial.h"
#include "TestDir.h"
#include "autoGen_SystemClass_CPP.h"
#include "aError.h"
#include "unix_streamusb.h"

extern char** environ;

namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned int kLoadAddress = 0x20000000;
constexpr unsigned int kCfg0 = 0xA1B2C3D4;
constexpr unsigned int kCfg1 = 0x00C0FFEE;
constexpr unsigned long kFingerprint = 0x00C0FFEEA1B2C3D4UL;

Bytes randomImage(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes image(size);
    for (auto& b : image) b = static_cast<unsigned char>(random());
    return image;
}

// A loader on the ROM's UART face.
struct OnUart {
    explicit OnUart(const sdprom::Options& options = {}) : rom(options) {
        if (rom.open() && sdp.setLoader(new Serial_SDPLoader(rom.path().c_str()))) initResult = sdp.init();
    }
    sdprom::UartRom rom;
    SDPLoader sdp;
    int initResult = -1;
};

sdprom::Options fuses() {
    sdprom::Options options;
    options.cfg0 = kCfg0;
    options.cfg1 = kCfg1;
    return options;
}

TEST(SdpRomUart, FingerprintLoaderAndJump) {
    OnUart on(fuses());
    ASSERT_EQ(on.initResult, 0);
    unsigned long fingerprint = 0;
    ASSERT_EQ(on.sdp.getFingerprint(fingerprint), 0);
    EXPECT_EQ(fingerprint, kFingerprint);

    const Bytes image = randomImage(64 * 1024, 1);
    ASSERT_EQ(on.sdp.writeLoader(image, kLoadAddress), 0);
    EXPECT_EQ(on.sdp.startLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS), 0);
    on.rom.stop();
    const auto ram = on.rom.engine().ram();
    ASSERT_EQ(ram.count(kLoadAddress), 1u);
    EXPECT_TRUE(ram.at(kLoadAddress) == image) << "the loader landed changed";
    EXPECT_EQ(on.rom.stats().jumps.load(), 1u);
    EXPECT_EQ(on.rom.stats().jumpAddress.load(), IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);
    EXPECT_EQ(on.rom.stats().bytesLost.load(), 0u);
}

// Each fault gives its result, within the client's own time-outs.
TEST(SdpRomUart, FaultSwitches) {
    struct Case {
        const char* name;
        void (*set)(sdprom::Options&);
        int writeResult;
        int fingerprintResult;
    };
    const Case cases[] = {
        {"silent", [](sdprom::Options& o) { o.silent = true; }, 2, aErrParam},
        {"secure", [](sdprom::Options& o) { o.secure = true; }, 3, aErrMode},
        {"chatter", [](sdprom::Options& o) { o.chatter = true; }, 3, 0},
        {"bad completion", [](sdprom::Options& o) { o.badCompletion = true; }, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sdprom::Options options = fuses();
        c.set(options);
        OnUart on(options);
        ASSERT_EQ(on.initResult, 0);
        unsigned long fingerprint = 0;
        EXPECT_EQ(on.sdp.getFingerprint(fingerprint), c.fingerprintResult);
        // More than a pseudo-terminal holds, so the host's writes wait on the ROM.
        EXPECT_EQ(on.sdp.writeLoader(randomImage(32 * 1024, 2), kLoadAddress), c.writeResult);
    }
}

// A host at another speed is not heard, and hears nothing.
TEST(SdpRomUart, WrongSpeedLosesTheBytes) {
    OnUart on(fuses());
    ASSERT_EQ(on.initResult, 0);
    const int fd = open(on.rom.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfsetispeed(&t, B57600);
    cfsetospeed(&t, B57600);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    unsigned long fingerprint = 0;
    EXPECT_EQ(on.sdp.getFingerprint(fingerprint), aErrParam);
    EXPECT_GT(on.rom.stats().bytesLost.load(), 0u);
    EXPECT_EQ(on.rom.stats().status.load(), 0u);
    close(fd);
}

// A stray byte on the line before the first command (another boot ROM's
// probe) is dropped once the line falls quiet, and the commands after it
// are read whole.
TEST(SdpRomUart, StrayByteBeforeTheFirstCommandIsDropped) {
    OnUart on(fuses());
    ASSERT_EQ(on.initResult, 0);
    const int fd = open(on.rom.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "?", 1), 1);
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    unsigned long fingerprint = 0;
    EXPECT_EQ(on.sdp.getFingerprint(fingerprint), 0);
    EXPECT_EQ(fingerprint, kFingerprint);
    EXPECT_EQ(on.rom.stats().bytesDropped.load(), 1u);
    EXPECT_EQ(on.rom.stats().unknown.load(), 0u);
}

// A ROM that keeps stray bytes reads every command after the LPC probe's
// bytes shifted; the client pads the line until a status is acknowledged.
TEST(SdpRomUart, ProbeBytesTheRomKeepsAreRealigned) {
    sdprom::Options options = fuses();
    options.keepPartial = true;
    sdprom::UartRom rom(options);
    ASSERT_TRUE(rom.open());
    {
        NXPSerialClass lpc;
        ASSERT_EQ(lpc.Connect(rom.path().c_str(), Serial_SDPLoader::BAUD), aErrNone);
        EXPECT_NE(lpc.Sync(), aErrNone);
    }
    SDPLoader sdp;
    ASSERT_TRUE(sdp.setLoader(new Serial_SDPLoader(rom.path().c_str())));
    ASSERT_EQ(sdp.init(), 0);
    sdp.setRealign(true);
    const Bytes image = randomImage(5000, 3);
    ASSERT_EQ(sdp.writeLoader(image, kLoadAddress), 0);
    unsigned long fingerprint = 0;
    EXPECT_EQ(sdp.getFingerprint(fingerprint), 0);
    EXPECT_EQ(fingerprint, kFingerprint);
    rom.stop();
    EXPECT_EQ(rom.engine().ram(), (std::map<uint32_t, Bytes>{{kLoadAddress, image}}));
    EXPECT_EQ(rom.stats().bytesDropped.load(), 0u);
}

// At the line's own rate the transfer outlasts the writes by seconds; the
// answer is read only once the bytes have crossed.
TEST(SdpRomUart, PacedLineTakesTheLoader) {
    sdprom::Options options = fuses();
    options.pace = true;
    OnUart on(options);
    ASSERT_EQ(on.initResult, 0);
    const Bytes image = randomImage(64 * 1024, 3);
    ASSERT_EQ(on.sdp.writeLoader(image, kLoadAddress), 0);
    on.rom.stop();
    EXPECT_TRUE(on.rom.engine().ram().at(kLoadAddress) == image);
}

bool inChild() { return std::getenv("UPDATER_SDP_CHILD") != nullptr; }

std::string childCase() {
    const char* c = std::getenv("UPDATER_SDP_CASE");
    return c ? c : "";
}

struct RomRun {
    int status = -1;
    std::string log;  // what sdp-rom printed on standard error
};

// Runs the current test again under "sdp-rom ARGS -- self", with the case
// name in UPDATER_SDP_CASE.
RomRun runUnderRom(const std::vector<std::string>& romArgs, const std::string& caseName,
                   const testsupport::TestDir& dir) {
    RomRun run;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> args = {UPDATER_BINARY_DIR "/tools/sdp-rom/sdp-rom"};
    args.insert(args.end(), romArgs.begin(), romArgs.end());
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return run;
    args.insert(args.end(), {"--", self, std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables{"UPDATER_SDP_CHILD=1", "UPDATER_SDP_CASE=" + caseName};
    for (char** e = environ; *e; ++e) variables.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    const std::string logFile = dir.file("sdp-rom-" + caseName + ".log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.log = testsupport::readFile(logFile);
    return run;
}

// The RAM dump's records: address and length (4 bytes big-endian each), bytes.
std::map<uint32_t, Bytes> readRamDump(const std::string& path) {
    const std::string data = testsupport::readFile(path);
    std::map<uint32_t, Bytes> blocks;
    size_t at = 0;
    auto be32 = [&](size_t p) {
        return static_cast<uint32_t>(static_cast<unsigned char>(data[p])) << 24 |
               static_cast<uint32_t>(static_cast<unsigned char>(data[p + 1])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(data[p + 2])) << 8 |
               static_cast<unsigned char>(data[p + 3]);
    };
    while (at + 8 <= data.size()) {
        const uint32_t address = be32(at), length = be32(at + 4);
        if (at + 8 + length > data.size()) break;
        blocks[address] = Bytes(data.begin() + static_cast<std::ptrdiff_t>(at + 8),
                                data.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
        at += 8 + length;
    }
    return blocks;
}

std::unique_ptr<SDPLoader> hidLoader() {
    auto sdp = std::make_unique<SDPLoader>();
    sdp->setLoader(new HID_SDPLoader(IMX1050::VID, IMX1050::PID));
    return sdp;
}

TEST(SdpRomHid, FingerprintLoaderAndJump) {
    if (inChild()) {
        auto sdp = hidLoader();
        ASSERT_EQ(sdp->init(), 0);
        unsigned long fingerprint = 0;
        ASSERT_EQ(sdp->getFingerprint(fingerprint), 0);
        EXPECT_EQ(fingerprint, kFingerprint);
        ASSERT_EQ(sdp->writeLoader(randomImage(64 * 1024, 4), kLoadAddress), 0);
        EXPECT_EQ(sdp->startLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS), 0);
        return;
    }
    testsupport::TestDir dir;
    const RomRun run = runUnderRom({"--hid", "--cfg0", "A1B2C3D4", "--cfg1", "C0FFEE", "--ram-dump", dir.file("ram")},
                                   "plain", dir);
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_NE(run.log.find("sdp-rom: status=2 read-register=2 write-file=1 bytes=65536 jump=0x20000400"),
              std::string::npos)
        << run.log;
    const auto ram = readRamDump(dir.file("ram"));
    ASSERT_EQ(ram.count(kLoadAddress), 1u);
    EXPECT_TRUE(ram.at(kLoadAddress) == randomImage(64 * 1024, 4)) << "the loader landed changed";
}

TEST(SdpRomHid, FaultSwitches) {
    struct Case {
        const char* name;
        const char* option;
        int writeResult;
        int fingerprintResult;
    };
    static const Case cases[] = {
        {"silent", "--silent", 2, aErrParam},
        {"secure", "--secure", 3, aErrMode},
        {"chatter", "--chatter", 3, 0},
        {"bad-completion", "--bad-completion", 4, 0},
    };
    if (inChild()) {
        for (const Case& c : cases) {
            if (childCase() != c.name) continue;
            auto sdp = hidLoader();
            ASSERT_EQ(sdp->init(), 0);
            unsigned long fingerprint = 0;
            EXPECT_EQ(sdp->getFingerprint(fingerprint), c.fingerprintResult);
            EXPECT_EQ(sdp->writeLoader(randomImage(64 * 1024, 5), kLoadAddress), c.writeResult);
        }
        return;
    }
    testsupport::TestDir dir;
    for (const Case& c : cases) {
        const RomRun run = runUnderRom({"--hid", c.option}, c.name, dir);
        EXPECT_EQ(run.status, 0) << c.name << "\n" << run.log;
    }
}

// After the jump the ROM leaves the bus and the started loader is there on
// USB with the serial number, unique identifier and model given.
TEST(SdpRomHid, JumpBringsUpTheLoader) {
    if (inChild()) {
        auto sdp = hidLoader();
        ASSERT_EQ(sdp->init(), 0);
        ASSERT_EQ(sdp->writeLoader(randomImage(4096, 6), IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS), 0);
        ASSERT_EQ(sdp->startLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS), 0);
        sdp.reset();
        // As the recovery workflow meets it: address learnt, no sharing.
        Quenmark::Vorlestan::Module module(0, 0);
        Quenmark::Vorlestan::aFluxConfig direct;
        direct.enabled = false;
        direct.fallback = false;
        direct.localOnly = true;
        ASSERT_EQ(module.setConfig(direct), aErrNone);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (module.discoverAndConnect(USB, 0x40F5849A) != aErrNone && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(module.isConnected()) << "the loader did not appear";
        Quenmark::Vorlestan::SystemClass system;
        system.init(&module, 0);
        const uint32_t expected[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
        for (uint8_t i = 0; i < 4; ++i) {
            uint32_t word = 0;
            EXPECT_EQ(system.getUEI32(39, i, &word), aErrNone);
            EXPECT_EQ(word, expected[i]) << "identifier word " << int(i);
        }
        uint8_t model = 0;
        EXPECT_EQ(system.getModel(&model), aErrNone);
        EXPECT_EQ(model, 17);
        module.disconnect();
        EXPECT_NE(hidLoader()->init(), 0) << "the ROM is still on the bus";
        return;
    }
    testsupport::TestDir dir;
    const RomRun run = runUnderRom({"--hid", "--jump-sim", "40F5849A", "--jump-model", "17", "--jump-uid",
                                    "0x11111111,0x22222222,0x33333333,0x44444444"},
                                   "jump", dir);
    EXPECT_EQ(run.status, 0) << run.log;
}

// The same over the UART face: the command runs under the bus the loader
// appears on, with the port in SDP_ROM_PORT.
TEST(SdpRomUart, JumpBringsUpTheLoaderOnUsb) {
    if (inChild()) {
        const char* port = std::getenv("SDP_ROM_PORT");
        ASSERT_NE(port, nullptr);
        SDPLoader sdp;
        sdp.setLoader(new Serial_SDPLoader(port));
        ASSERT_EQ(sdp.init(), 0);
        ASSERT_EQ(sdp.writeLoader(randomImage(1024, 7), IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS), 0);
        ASSERT_EQ(sdp.startLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS), 0);
        aStream* stream = nullptr;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (aStream_CreateUSB(0x0BADF00D, &stream) != aErrNone && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_NE(stream, nullptr) << "the loader did not appear";
        aStream_Destroy(&stream);
        // The chip runs the loader: the ROM answers no more.
        unsigned long fingerprint = 0;
        EXPECT_EQ(sdp.getFingerprint(fingerprint), aErrParam);
        return;
    }
    testsupport::TestDir dir;
    const RomRun run = runUnderRom({"--jump-sim", "0BADF00D"}, "uart-jump", dir);
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_NE(run.log.find("write-file=1 bytes=1024 jump=0x20000400"), std::string::npos) << run.log;
}

}  // namespace
