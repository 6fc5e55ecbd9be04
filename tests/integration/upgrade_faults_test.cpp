// The upgrade protocol against a simulated device that misbehaves: wrong
// acknowledgements and sums, refused steps, a missing LOAD reply, and a
// device that never comes back after REBOOT.
#include <gtest/gtest.h>

#include <mutex>

#include "upgrade_support.h"

using namespace Quenmark::Vorlestan;
using namespace upgradetest;

namespace {

constexpr uint32_t kAddress = 0x20000000;

// Each Loader owns a fresh simulated device and an UpdaterEntity that has already run LoaderInit,
// so a test starts where blocks can be sent to RAM. d is declared before entity, so the device and
// its module exist by the time the constructor body binds the entity to them.
struct Loader {
    // The checks here are non-fatal EXPECTs, so a failed connect or LoaderInit is reported and the
    // test goes on to fail at its own checks.
    explicit Loader(const sim::SimSettings& settings = {}) : d(settings) {
        EXPECT_EQ(d.connectErr, aErrNone);
        entity.init(&d.module, 0, true, false);
        EXPECT_EQ(entity.LoaderInit(), aErrNone);
    }
    // TransferPrepare has to run before LoaderTransfer. Its error is returned unchanged, and the
    // block size it reports is dropped because a RAM load does not use it.
    aErr transfer(const Bytes& content) {
        unsigned short blockSize = 0;
        const aErr err = entity.TransferPrepare(content.data(), content.size(), 0, blockSize);
        if (err != aErrNone) return err;
        return entity.LoaderTransfer(content.data(), content.size());
    }
    Device d;
    UpdaterEntity entity;
};

// One too many and one too few: either count is refused and the packet sent
// again, never taken as the bytes having arrived.
TEST(UpgradeFaults, WrongDataCountIsResentAndEndlessWrongCountsAreBounded) {
    // fault is a pointer to a member of UpgradeSettings. The same body can therefore set either
    // counter, first in the settings used to build the device and later on the live device state.
    struct Case {
        const char* name;
        uint32_t sim::UpgradeSettings::*fault;
        const char* diagnostic;
    } cases[] = {
        {"count + 1", &sim::UpgradeSettings::wrongDataCounts,
         "\nNETWORK: Invalid upgrade transfer response [27 != 26].\n"},
        {"count - 1", &sim::UpgradeSettings::shortDataCounts,
         "\nNETWORK: Invalid upgrade transfer response [25 != 26].\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimSettings settings;
        // A value of 1 makes a single reply wrong. The 40 bytes go as 26 and 14, and the first 26
        // are refused and sent again, so three packets carry them: 26, 26, 14.
        settings.upgrade.*c.fault = 1;
        Loader l(settings);
        // The diagnostic line is only written with DEBUG_Network_FIRM active, so the capture turns
        // that package on.
        LogCapture log(DEBUG_Network_FIRM);
        const Bytes image = pattern(40);
        ASSERT_EQ(l.transfer(block(kAddress, image)), aErrNone);
        EXPECT_TRUE(log.contains(c.diagnostic));
        {
            // The simulator's thread also touches this state, so it is read and changed under the
            // device mutex. The lock ends before the next transfer, which needs the simulator to
            // answer.
            std::lock_guard<std::mutex> lock(l.d.device().mutex);
            EXPECT_EQ(l.d.device().dataSizes, (std::vector<uint8_t>{26, 26, 14}));
            EXPECT_EQ(l.d.device().ram[kAddress], image);  // the refused bytes were sent again, not skipped
            // 1000 wrong replies is more than the resends allow, so the next transfer has to give
            // up. dataPackets is zeroed so that the count below covers only that attempt.
            l.d.device().settings.*c.fault = 1000;
            l.d.device().dataPackets = 0;
        }
        EXPECT_EQ(l.transfer(block(kAddress, image)), aErrPacket);
        std::lock_guard<std::mutex> lock(l.d.device().mutex);
        // The first packet and UPGRADE_DATA_RESEND_LIMIT resends are sent before aErrPacket is
        // returned. With a limit of 3, that would be 4 packets.
        EXPECT_EQ(l.d.device().dataPackets, 1u + UPGRADE_DATA_RESEND_LIMIT);
        EXPECT_EQ(l.d.device().sums, 1u);  // no SUM after a failed transfer
    }
}

// wrongSums = 1 makes the device answer the first SUM with a value one off from the host's.
TEST(UpgradeFaults, SumMismatchIsRefusedAndAlwaysReported) {
    sim::SimSettings settings;
    settings.upgrade.wrongSums = 1;
    Loader l(settings);
    // The whole log text is compared below, so with no package active this diagnostic must be one
    // that is written regardless of the mask.
    LogCapture log(0);  // no package active: only always-written lines
    const Bytes image = {1, 2, 3, 250};
    // The host sums the image bytes only: 1 + 2 + 3 + 250 = 256, which appears as 00000100 in the
    // log line below. The faulty device answers one more, 00000101.
    EXPECT_EQ(l.transfer(block(kAddress, image)), aErrInvalidOption);
    EXPECT_EQ(log.text(), "\nNETWORK: Unable to validate transfer [00] [00000100 != 00000101].\n");
    // The fault was once: the next attempt validates.
    EXPECT_EQ(l.transfer(block(kAddress, image)), aErrNone);
}

// Firmware phase with 3000 bytes. The sum fault is switched on only after TransferPrepare has
// succeeded, so it hits the first chunk's SUM rather than the prepare step.
TEST(UpgradeFaults, FailedFirmwareChunkStopsTheBlockAndIsAlwaysReported) {
    sim::SimSettings settings;
    Loader l(settings);
    // LoaderStart has to succeed before FirmwareTransfer.
    ASSERT_EQ(l.entity.LoaderStart(), aErrNone);
    const Bytes content = block(kAddress, pattern(3000));
    unsigned short blockSize = 0;
    ASSERT_EQ(l.entity.TransferPrepare(content.data(), content.size(), 0, blockSize), aErrNone);
    {
        std::lock_guard<std::mutex> lock(l.d.device().mutex);
        l.d.device().settings.wrongSums = 1;
    }
    LogCapture log(0);
    RecordingDisplay display;
    EXPECT_EQ(l.entity.FirmwareTransfer(content.data(), content.size(), blockSize, display), aErrInvalidOption);
    EXPECT_TRUE(log.contains("NETWORK: Failed to transfer firmware\n"));
    EXPECT_TRUE(display.fractions.empty());
    // The progress display is turned on and then off again even though the transfer fails, and it
    // reports no fraction.
    EXPECT_EQ(display.progressOn, (std::vector<bool>{true, false}));
    std::lock_guard<std::mutex> lock(l.d.device().mutex);
    // The write of a chunk comes after its SUM, so a failed sum leaves flash untouched.
    EXPECT_EQ(l.d.device().writes, 0u);  // nothing is written after a failed sum
}

// Two ways TransferPrepare fails. Either the device refuses it, giving aErrInvalidOption, or the
// device reports a block size of 0, giving aErrSize.
TEST(UpgradeFaults, RefusedPrepareAndBlockSizeZero) {
    struct Case {
        bool refuse;
        uint16_t blockSize;
        aErr expected;
    };
    for (const Case& c : {Case{true, 2048, aErrInvalidOption}, Case{false, 0, aErrSize}}) {
        SCOPED_TRACE(c.blockSize);
        sim::SimSettings settings;
        settings.upgrade.refusePrepare = c.refuse;
        settings.upgrade.blockSize = c.blockSize;
        Loader l(settings);
        const Bytes content = block(kAddress, pattern(10));
        // 77 is a marker value: the check below shows that a failed prepare leaves the out
        // parameter as it was.
        unsigned short blockSize = 77;
        EXPECT_EQ(l.entity.TransferPrepare(content.data(), content.size(), 0, blockSize), c.expected);
        EXPECT_EQ(blockSize, 77);
    }
    // Nor does the transfer itself take chunks of 0 bytes.
    Loader l;
    RecordingDisplay display;
    const Bytes content = block(kAddress, pattern(10));
    EXPECT_EQ(l.entity.FirmwareTransfer(content.data(), content.size(), 0, display), aErrSize);
    const uint8_t shortBlock[3] = {0, 0, 0};
    unsigned short blockSize = 0;
    // Three bytes cannot hold the 4-byte load address, so TransferPrepare rejects them with
    // aErrParam.
    EXPECT_EQ(l.entity.TransferPrepare(shortBlock, 3, 0, blockSize), aErrParam);
}

TEST(UpgradeFaults, RefusedWriteIsAnInvalidOption) {
    Loader l;
    ASSERT_EQ(l.entity.LoaderStart(), aErrNone);
    // Nothing is pending, so the device cannot write 10 bytes.
    EXPECT_EQ(l.entity.FirmwareWrite(10), aErrInvalidOption);
}

// With noLoadReply the device gives no answer to LOAD. LoaderStart reconnects once, then reports
// aErrTimeout, and logs the reply number with the reconnect note.
TEST(UpgradeFaults, MissingLoadReplyReconnectsOnceAndCountsAsTimeout) {
    sim::SimSettings settings;
    settings.upgrade.noLoadReply = true;
    Loader l(settings);
    LogCapture log(DEBUG_Network_FIRM | DEBUG_Network);
    EXPECT_EQ(l.entity.LoaderStart(), aErrTimeout);
    EXPECT_TRUE(log.contains("NETWORK: Attempting to reconnect. Attempt: 1 of 5\n"));
    EXPECT_TRUE(log.contains("NETWORK: Reconnected to device\n"));
    EXPECT_TRUE(log.contains("NETWORK: Invalid or reply when starting loader (Reconnect). [18, aErrTimeout]\n"));
    // Two accepts: the first connection and the single reconnect.
    EXPECT_EQ(l.d.sim.listener.accepted(), 2u);
    EXPECT_TRUE(l.d.module.isConnected());
    std::lock_guard<std::mutex> lock(l.d.device().mutex);
    // The device's loader runs even though its reply never arrived.
    EXPECT_TRUE(l.d.device().loaderRunning);
}

// A device back at once is reconnected by the transport before the host
// looks at the link; the reboot must still be seen.
TEST(UpgradeFaults, DeviceBackAtOnceAfterRebootIsSeenRestarting) {
    sim::SimSettings settings;
    // With a delay of 0 the device accepts again at once, so the transport can reconnect before
    // the host checks whether the link dropped.
    settings.upgrade.rebootDelayMs = 0;
    Loader l(settings);
    RecordingDisplay display;
    // The timeout is an upper bound on how long LoaderReboot waits for the link to drop.
    l.entity.SetLinkDropTimeout(3000);
    EXPECT_EQ(l.entity.LoaderReboot(display), aErrNone);
    EXPECT_TRUE(display.errors.empty());
    std::lock_guard<std::mutex> lock(l.d.device().mutex);
    EXPECT_EQ(l.d.device().reboots, 1u);
}

// With silentAfterReboot the device keeps its link up. After the 1000 ms timeout LoaderReboot
// returns aErrTimeout and shows exactly one error, which gives the wait as 1 seconds.
TEST(UpgradeFaults, DeviceThatNeverDropsItsLinkAfterRebootDoesNotHangTheHost) {
    sim::SimSettings settings;
    settings.upgrade.silentAfterReboot = true;
    Loader l(settings);
    RecordingDisplay display;
    l.entity.SetLinkDropTimeout(1000);
    EXPECT_EQ(l.entity.LoaderReboot(display), aErrTimeout);
    ASSERT_EQ(display.errors.size(), 1u);
    EXPECT_EQ(display.errors[0],
              "The device did not restart: its link was still up 1 seconds after the reboot request");
    // The spinner is stepped during the wait, so a full second of waiting moves it at least three
    // times.
    EXPECT_GE(display.spinnerSteps, 3);
    // A timed-out reboot leaves the host's connection open.
    EXPECT_TRUE(l.d.module.isConnected());
}

}  // namespace
