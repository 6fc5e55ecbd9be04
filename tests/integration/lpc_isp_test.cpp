// The LPC ISP client against the boot-ROM double over a pseudo-terminal:
// in-process for most cases, and once as the lpc-rom program a user runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "LpcRom.h"
#include "NXPSerial.h"
#include "TestDir.h"

namespace {

// Bytes per Write and CopyToFlash in install; the last chunk may be shorter, e.g. a 10000-byte
// image goes as 4096, 4096 and 1808.
constexpr unsigned int kChunk = 4096;

// The same seed always gives the same bytes, one mt19937 draw truncated to 8 bits per byte, so a
// failing case reruns with the same image.
std::vector<unsigned char> randomImage(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<unsigned char> image(size);
    for (auto& b : image) b = static_cast<unsigned char>(random());
    return image;
}

// The recovery workflow's installation, chunk by chunk through RAM.
aErr install(NXPSerialClass& client, std::vector<unsigned char>& image, bool echo) {
    aErr err;
    // Unlock, then prepare and erase sectors 0 to 29 before any chunk is copied; the double
    // refuses writes while locked and copies into unprepared sectors.
    if ((err = client.Unlock()) != aErrNone) return err;
    if ((err = client.Prepare(0, 29)) != aErrNone) return err;
    if ((err = client.Erase(0, 29)) != aErrNone) return err;
    // Echo is switched off only when asked; otherwise it stays as Sync left it.
    if (!echo && (err = client.SetEcho(false)) != aErrNone) return err;
    for (unsigned int at = 0; at < image.size(); at += kChunk) {
        // n = min(4096, bytes left), e.g. at = 8192 in a 10000-byte image gives n = 1808.
        const unsigned int n = std::min<unsigned int>(kChunk, static_cast<unsigned int>(image.size()) - at);
        if ((err = client.Write(NXPSerialClass::WRITE_ADDRESS, n, image.data() + at)) != aErrNone) return err;
        // Prepares just the sectors the chunk spans, from its first byte at to its last at + n -
        // 1, right before the copy that needs them.
        if ((err = client.Prepare(NXPSerialClass::SectorFromAddress(at),
                                  NXPSerialClass::SectorFromAddress(at + n - 1))) != aErrNone)
            return err;
        // The length handed to the copy is CopyLength(n), not n itself.
        if ((err = client.CopyToFlash(at, NXPSerialClass::WRITE_ADDRESS, NXPSerialClass::CopyLength(n))) != aErrNone)
            return err;
    }
    // Echo goes back on before ExecuteFrom(0) starts the image at address 0.
    if ((err = client.SetEcho(true)) != aErrNone) return err;
    return client.ExecuteFrom(0);
}

struct Connected {
    explicit Connected(const lpcrom::Options& options = {}, unsigned int baud = 115200) : rom(options) {
        // If the double's terminal fails to open, connectErr keeps aErrNotFound, so each test
        // asserts on it first.
        if (rom.open()) connectErr = client.Connect(rom.path().c_str(), baud);
    }
    lpcrom::LpcRom rom;
    NXPSerialClass client;
    aErr connectErr = aErrNotFound;
};

TEST(LpcIsp, SyncAndIdentifyGiveTheConfiguredWords) {
    lpcrom::Options options;
    options.deviceId[0] = 0x0A0B0C0D;
    options.deviceId[1] = 7;
    options.deviceId[2] = 0xFFFFFFFF;
    options.deviceId[3] = 0;
    options.partId = 0x26013F37;
    Connected c(options);
    ASSERT_EQ(c.connectErr, aErrNone);
    ASSERT_EQ(c.client.Sync(), aErrNone);
    ASSERT_EQ(c.client.GetDeviceID(), aErrNone);
    // All four words come back as configured, including all-ones and zero.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c.client.DeviceID()[i], options.deviceId[i]) << i;
    long part = 0;
    ASSERT_EQ(c.client.GetPartNumber(&part), aErrNone);
    EXPECT_EQ(part, 0x26013F37);
    unsigned char major = 0, minor = 0;
    ASSERT_EQ(c.client.GetBootLoaderVersion(&major, &minor), aErrNone);
    // Version 4.1 is not set in options; it is the double's own value.
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 1);
}

// Echo on and off, and at the line's own pace with echo on (the slowest
// mix of traffic; a smaller image keeps it short).
struct InstallCase {
    const char* name;
    size_t size;
    bool echo;
    bool pace;
};

TEST(LpcIsp, InstalledImageLandsByteForByteInFlash) {
    const InstallCase cases[] = {
        {"64 KiB, echo off", 64 * 1024, false, false},
        {"64 KiB, echo on", 64 * 1024, true, false},
        {"8 KiB paced, echo on", 8 * 1024, true, true},
    };
    for (const InstallCase& ic : cases) {
        lpcrom::Options options;
        options.unlockCodes = {38452};
        options.pace = ic.pace;
        Connected c(options);
        ASSERT_EQ(c.connectErr, aErrNone);
        ASSERT_EQ(c.client.Sync(), aErrNone) << ic.name;
        // Seed is the size plus the echo flag, so the two 64 KiB cases get different images (seeds
        // 65536 and 65537).
        auto image = randomImage(ic.size, static_cast<uint32_t>(ic.size) + ic.echo);
        ASSERT_EQ(install(c.client, image, ic.echo), aErrNone) << ic.name;
        // The double is stopped before its flash is inspected.
        c.rom.stop();
        const auto& flash = c.rom.flash();
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << ic.name;
        // Every byte past the image is still 0xFF, so no chunk landed beyond its place.
        EXPECT_TRUE(std::all_of(flash.begin() + static_cast<long>(ic.size), flash.end(), [](uint8_t b) { return b == 0xFF; }))
            << ic.name;
        // lastExecuted 0 shows the final ExecuteFrom(0) reached the double; bytesLost 0 shows no
        // byte was dropped, paced or not.
        EXPECT_EQ(c.rom.stats().lastExecuted.load(), 0u) << ic.name;
        EXPECT_EQ(c.rom.stats().bytesLost.load(), 0u) << ic.name;
    }
}

TEST(LpcIsp, ReadReturnsWhatWasWrittenAndRecoversFromABadChecksum) {
    lpcrom::Options options;
    // The double spoils a read checksum and asks for one resend during the write; the write
    // records exactly one resend and the read still returns the written bytes.
    options.badReadChecksum = {2};
    options.resendOn = {1};
    Connected c(options);
    ASSERT_EQ(c.connectErr, aErrNone);
    ASSERT_EQ(c.client.Sync(), aErrNone);
    ASSERT_EQ(c.client.Unlock(), aErrNone);
    auto data = randomImage(2000, 3);
    ASSERT_EQ(c.client.Write(NXPSerialClass::WRITE_ADDRESS, 2000, data.data()), aErrNone);
    EXPECT_EQ(c.rom.stats().resends.load(), 1u);
    std::vector<unsigned char> back(2000);
    ASSERT_EQ(c.client.Read(NXPSerialClass::WRITE_ADDRESS, 2000, back.data()), aErrNone);
    EXPECT_EQ(back, data);
}

TEST(LpcIsp, UnlockSucceedsWithAChipThatTakesOnlyNxpsCode) {
    struct Case {
        std::set<uint32_t> codes;
        aErr result;
    } cases[] = {{{23130}, aErrNone}, {{38452}, aErrNone}, {{1}, aErrParam}};
    for (const Case& uc : cases) {
        lpcrom::Options options;
        options.unlockCodes = uc.codes;
        Connected c(options);
        ASSERT_EQ(c.connectErr, aErrNone);
        ASSERT_EQ(c.client.Sync(), aErrNone);
        EXPECT_EQ(c.client.Unlock(), uc.result) << *uc.codes.begin();
        // Locked or not shows in what erasing says.
        EXPECT_EQ(c.client.Prepare(0, 0), aErrNone);
        EXPECT_EQ(c.client.Erase(0, 0), uc.result) << *uc.codes.begin();
    }
}

TEST(LpcIsp, EraseWaitsForAChipTakingItsDocumentedTime) {
    lpcrom::Options options;
    // 30 sectors at 100 ms each keep the erase busy for 3 s, which the client must wait out rather
    // than time out.
    options.eraseMsPerSector = 100;
    // At 1 ms per 256 bytes the 4096-byte copy takes 16 ms.
    options.programMsPer256 = 1;
    Connected c(options);
    ASSERT_EQ(c.connectErr, aErrNone);
    ASSERT_EQ(c.client.Sync(), aErrNone);
    ASSERT_EQ(c.client.Unlock(), aErrNone);
    ASSERT_EQ(c.client.Prepare(0, 29), aErrNone);
    EXPECT_EQ(c.client.Erase(0, 29), aErrNone);
    auto data = randomImage(4096, 9);
    ASSERT_EQ(c.client.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), aErrNone);
    ASSERT_EQ(c.client.Prepare(0, 0), aErrNone);
    EXPECT_EQ(c.client.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 4096), aErrNone);
}

TEST(LpcIsp, ChipRulesRefuseOutOfOrderSteps) {
    Connected c;
    ASSERT_EQ(c.connectErr, aErrNone);
    ASSERT_EQ(c.client.Sync(), aErrNone);
    unsigned char data[256] = {};
    // Each refusal is the double applying one chip rule, named in the comment beside it.
    EXPECT_EQ(c.client.Write(NXPSerialClass::WRITE_ADDRESS, 256, data), aErrParam);  // locked
    ASSERT_EQ(c.client.Unlock(), aErrNone);
    ASSERT_EQ(c.client.Write(NXPSerialClass::WRITE_ADDRESS, 256, data), aErrNone);
    EXPECT_EQ(c.client.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);  // not prepared
    // Sector 30 is one past sector 29, the last one install uses.
    EXPECT_EQ(c.client.Prepare(0, 30), aErrParam);                                      // no such sector
    EXPECT_EQ(c.client.Write(0x40000000, 256, data), aErrParam);                        // not RAM
}

TEST(LpcIsp, TheClientFollowsTheChipToANewRateAndLosesItAtAnother) {
    Connected c;
    ASSERT_EQ(c.connectErr, aErrNone);
    ASSERT_EQ(c.client.Sync(), aErrNone);
    ASSERT_EQ(c.client.SetBaudRate(57600), aErrNone);
    // The client reports the new rate and GetDeviceID still works, so both sides moved to 57600.
    EXPECT_EQ(c.client.BaudRate(), 57600u);
    ASSERT_EQ(c.client.GetDeviceID(), aErrNone);
    // The chip keeps its rate; a host at another one is not heard.
    ASSERT_EQ(c.client.Connect(c.rom.path().c_str(), 9600), aErrNone);
    EXPECT_NE(c.client.GetDeviceID(), aErrNone);
    EXPECT_GT(c.rom.stats().bytesLost.load(), 0u);
}

// A chip stays synchronised until reset, so a later run's Sync meets it in
// command mode (echo on or off) or halfway through the handshake; each time
// it ends with the chip answering commands, its echo on.
TEST(LpcIsp, SyncFindsAChipAnEarlierRunLeft) {
    struct Case {
        const char* name;
        // Puts the chip into one state and returns; the client is then disconnected without
        // resetting the chip.
        void (*leave)(NXPSerialClass&);
    } cases[] = {
        {"command mode, echo on", [](NXPSerialClass& c) { EXPECT_EQ(c.Sync(), aErrNone); }},
        {"command mode, echo off",
         [](NXPSerialClass& c) {
             EXPECT_EQ(c.Sync(), aErrNone);
             EXPECT_EQ(c.SetEcho(false), aErrNone);
         }},
        {"after its Synchronized",
         [](NXPSerialClass& c) {
             char reply[32];
             size_t got = 0;
             // Sends the autobaud "?" and reads up to the 14-byte "Synchronized\r\n" without
             // replying, leaving the handshake half done.
             EXPECT_EQ(c.Send("?", false), aErrNone);
             EXPECT_EQ(c.Response(reply, sizeof reply, &got, "Synchronized\r\n", 14), aErrNone);
         }},
    };
    for (const Case& sc : cases) {
        SCOPED_TRACE(sc.name);
        Connected c;
        ASSERT_EQ(c.connectErr, aErrNone);
        sc.leave(c.client);
        c.client.Disconnect();
        // A fresh client on the same path stands in for a later run.
        NXPSerialClass later;
        ASSERT_EQ(later.Connect(c.rom.path().c_str(), 115200), aErrNone);
        ASSERT_EQ(later.Sync(), aErrNone);
        ASSERT_EQ(later.GetDeviceID(), aErrNone);
        // Compared with the double's default options, since none were configured.
        EXPECT_EQ(later.DeviceID()[3], lpcrom::Options{}.deviceId[3]);
        // Echo is on as after a fresh handshake: the client's echo checks
        // would misread the answers otherwise.
        EXPECT_TRUE(later.Echo());
        long part = 0;
        ASSERT_EQ(later.GetPartNumber(&part), aErrNone);
        EXPECT_EQ(part, static_cast<long>(lpcrom::Options{}.partId));
    }
}

TEST(LpcIsp, ASilentChipEndsEveryCallWithAnError) {
    lpcrom::Options options;
    options.silent = true;
    Connected c(options);
    ASSERT_EQ(c.connectErr, aErrNone);
    auto& client = c.client;
    unsigned char data[4096] = {};
    long part = 0;
    unsigned char major = 0, minor = 0;
    // Each call must return an error rather than hang on the silent line.
    EXPECT_NE(client.Sync(), aErrNone);
    EXPECT_NE(client.GetDeviceID(), aErrNone);
    EXPECT_NE(client.GetPartNumber(&part), aErrNone);
    EXPECT_NE(client.GetBootLoaderVersion(&major, &minor), aErrNone);
    EXPECT_NE(client.Unlock(), aErrNone);
    EXPECT_NE(client.SetEcho(false), aErrNone);
    EXPECT_NE(client.SetBaudRate(57600), aErrNone);
    EXPECT_NE(client.Prepare(0, 29), aErrNone);
    EXPECT_NE(client.Erase(0, 29), aErrNone);
    EXPECT_NE(client.Write(NXPSerialClass::WRITE_ADDRESS, sizeof data, data), aErrNone);
    EXPECT_NE(client.Read(0, sizeof data, data), aErrNone);
    EXPECT_NE(client.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 4096), aErrNone);
    EXPECT_EQ(client.ExecuteFrom(0), aErrNone);  // nothing to wait for
}

// The program as a user runs it: path on standard output, flash file at exit.
TEST(LpcIsp, TheProgramWritesItsFlashAtExit) {
    // Temporary directory for the flash file the program writes.
    testsupport::TestDir dir;
    const std::string flashFile = dir.path() + "/flash.bin";
    int out[2];
    // The pipe carries the program's standard output, whose first line is the terminal path.
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // In the child, stdout goes to the pipe and the program replaces the process; _exit(127) runs
    // only if execl fails, and skips the test framework's exit handlers in the forked copy.
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        const std::string program = std::string(UPDATER_BINARY_DIR) + "/tools/lpc-rom/lpc-rom";
        execl(program.c_str(), program.c_str(), "--flash", flashFile.c_str(), "--device-id", "1,2,3,0x44",
              "--unlock-code", "38452", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent closes its write end so the read below sees end of file if the child dies before
    // printing a line.
    close(out[1]);
    // A failed check below must not leave the program running.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{pid};
    std::string path;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') path += c;
    close(out[0]);
    ASSERT_FALSE(path.empty());

    auto image = randomImage(8192, 5);
    {
        NXPSerialClass client;
        ASSERT_EQ(client.Connect(path.c_str(), 115200), aErrNone);
        ASSERT_EQ(client.Sync(), aErrNone);
        ASSERT_EQ(client.GetDeviceID(), aErrNone);
        EXPECT_EQ(client.DeviceID()[3], 0x44u);
        ASSERT_EQ(install(client, image, false), aErrNone);
    }
    // SIGTERM is the normal stop, on which the program writes its flash file and should exit with
    // status 0.
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child is already reaped, so the reaper must not kill or wait for that pid again.
    reaper.pid = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream file(flashFile, std::ios::binary);
    const std::vector<unsigned char> flash((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The file holds all 512 KiB of flash; byte 8192, just past the 8192-byte image, is still
    // erased.
    ASSERT_EQ(flash.size(), 512u * 1024);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_EQ(flash[8192], 0xFF);
}

}  // namespace
