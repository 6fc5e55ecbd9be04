// The firmware upgrade protocol between UpdaterEntity and the simulated
// device: both phases, chunking, the UEI path and a device behind a router.
#include <gtest/gtest.h>

#include <mutex>

#include "aDefs.h"
#include "autoGen_SystemClass_CPP.h"
#include "upgrade_support.h"

using namespace Quenmark::Vorlestan;
using namespace upgradetest;

namespace {

// Whether a block lands in RAM or in flash follows the phase (LoaderTransfer or FirmwareTransfer),
// not the address. The tests read the device's ram and flash maps keyed by the block address.
constexpr uint32_t kLoaderAddress = 0x20000000;
constexpr uint32_t kFirmwareAddress = 0x00008000;

// A firmware image that names a new identity, as a real build would.
Bytes firmwareWithInfo(size_t length, const sim::FirmwareInfo& info, size_t at = 100) {
    // The record overwrites image bytes from offset at. std::copy does no bounds check, so at plus
    // the record length must fit within length.
    Bytes image = pattern(length, 7);
    const Bytes record = sim::encodeFirmwareInfo(info);
    std::copy(record.begin(), record.end(), image.begin() + at);
    return image;
}

// Phase two of an update: one firmware block, then the reboot.
aErr flashFirmware(Module& module, const Bytes& content, RecordingDisplay& display, bool uei, bool routed = false) {
    // Each call uses a fresh UpdaterEntity on the same module. The routed flag is passed through
    // as init's fourth argument.
    UpdaterEntity entity;
    entity.init(&module, 0, true, routed);
    if (uei) {
        // Pooled packets are checked only when the UEI check succeeds, and their result is not
        // looked at here.
        if (entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
    }
    unsigned short blockSize = 0;
    // The block size the device reports here sets the chunk size FirmwareTransfer uses.
    aErr err = entity.TransferPrepare(content.data(), static_cast<unsigned>(content.size()), 0, blockSize);
    if (err != aErrNone) return err;
    return entity.FirmwareTransfer(content.data(), static_cast<unsigned>(content.size()), blockSize, display);
}

TEST(UpgradeProtocol, BothPhasesFlashTheImageAndTheDeviceComesBackAsTheNewFirmware) {
    sim::SimSettings settings;
    settings.upgrade.blockSize = 2048;
    // After REBOOT the simulated device stays away for 300 ms before it accepts again.
    settings.upgrade.rebootDelayMs = 300;
    Device d(settings);
    ASSERT_EQ(d.connectErr, aErrNone);
    LogCapture log(DEBUG_Network_FIRM);
    RecordingDisplay display;

    UpdaterEntity loader;
    loader.init(&d.module, 0, true, false);
    ASSERT_EQ(loader.LoaderInit(), aErrNone);
    // 536870912 is 0x20000000, kLoaderAddress, written in decimal.
    EXPECT_TRUE(log.contains("NETWORK: load base = 536870912 [20000000]\n"));
    const Bytes loaderImage = pattern(100, 3);
    const Bytes loaderBlock = block(kLoaderAddress, loaderImage);
    unsigned short blockSize = 0;
    // The third argument, 0x05, appears in the log line below as 05.
    ASSERT_EQ(loader.TransferPrepare(loaderBlock.data(), loaderBlock.size(), 0x05, blockSize), aErrNone);
    // The reported block size is the one the device was configured with.
    EXPECT_EQ(blockSize, 2048);
    EXPECT_TRUE(log.contains("NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, 05, [20 00 00 00]} \n"));
    ASSERT_EQ(loader.LoaderTransfer(loaderBlock.data(), loaderBlock.size()), aErrNone);
    ASSERT_EQ(loader.LoaderStart(), aErrNone);
    EXPECT_TRUE(log.contains("NETWORK: Loader validated start\n"));
    {
        std::lock_guard<std::mutex> lock(d.device().mutex);
        EXPECT_EQ(d.device().ram[kLoaderAddress], loaderImage);
        EXPECT_TRUE(d.device().flash.empty());  // a loader goes to RAM, never to flash
        EXPECT_TRUE(d.device().loaderRunning);
    }
    // Over TCP/IP the loader keeps the connection.
    EXPECT_TRUE(d.module.isConnected());
    EXPECT_EQ(d.sim.listener.accepted(), 1u);

    // A 5000-byte image with the identity record at offset 100. After the reboot the device
    // reports this build, version and model.
    const Bytes image = firmwareWithInfo(5000, {4321, 0x2F030102, 23});
    const Bytes content = block(kFirmwareAddress, image);
    ASSERT_EQ(flashFirmware(d.module, content, display, false), aErrNone);
    {
        std::lock_guard<std::mutex> lock(d.device().mutex);
        EXPECT_EQ(d.device().flash[kFirmwareAddress], image);
        // 5000 bytes in chunks of 2048: 2048 + 2048 + 904.
        EXPECT_EQ(d.device().writeLengths, (std::vector<uint16_t>{2048, 2048, 904}));
        // Four SUMs: one for the 100-byte loader block and one for each of the three firmware
        // chunks.
        EXPECT_EQ(d.device().sums, 4u);  // the loader block and each chunk
    }
    // The bar starts above 0 (the address bytes count) and ends at exactly 1.
    ASSERT_EQ(display.fractions.size(), 3u);
    // There is one fraction per chunk, measured over all 5004 content bytes including the 4
    // address bytes. After the first chunk that gives (4 + 2048) / 5004, and after the last it
    // gives 1.
    EXPECT_DOUBLE_EQ(display.fractions[0], 2052.0 / 5004.0);
    EXPECT_DOUBLE_EQ(display.fractions.back(), 1.0);
    EXPECT_EQ(display.progressOn, (std::vector<bool>{true, false}));

    // The reboot also runs on a fresh entity. It needs no prepare or transfer state from the
    // flashing one.
    UpdaterEntity rebooter;
    rebooter.init(&d.module, 0, true, false);
    EXPECT_EQ(rebooter.LoaderReboot(display), aErrNone);
    EXPECT_GE(display.spinnerSteps, 1);
    EXPECT_EQ(display.spinnerLabel, "Verifying Update");
    EXPECT_TRUE(display.errors.empty());

    // The link comes back by itself once the device accepts again.
    SystemClass system;
    system.init(&d.module, 0);
    uint32_t version = 0;
    // eventually polls every 100 ms for about five seconds, so the 300 ms reboot delay fits well
    // inside it.
    ASSERT_TRUE(eventually([&] { return system.getVersion(&version) == aErrNone; }));
    // At least a second accept, made by the reconnect after the device came back.
    EXPECT_GE(d.sim.listener.accepted(), 2u);
    EXPECT_EQ(version, 0x2F030102u);
    uint8_t model = 0;
    EXPECT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(model, 23);
    uint32_t build = 0;
    EXPECT_EQ(d.module.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 4321u);
}

// Data goes in packets of at most 26 bytes. For 60 bytes that is 26 + 26 + 8. An empty image sends
// no packet, yet one SUM of zero is still asked and matched.
TEST(UpgradeProtocol, TransfersGoInPacketsOf26BytesAndAreSummedOnce) {
    struct Case {
        size_t imageLength;
        std::vector<uint8_t> packets;
    };
    const Case cases[] = {{0, {}}, {1, {1}}, {26, {26}}, {27, {26, 1}}, {60, {26, 26, 8}}};
    Device d;
    ASSERT_EQ(d.connectErr, aErrNone);
    UpdaterEntity entity;
    entity.init(&d.module, 0, true, false);
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.imageLength);
        LogCapture log(DEBUG_Network_FIRM);
        // The seed changes with each case, so each image differs from the one the previous case
        // left at the same address.
        const Bytes image = pattern(c.imageLength, static_cast<uint32_t>(c.imageLength) + 1);
        const Bytes content = block(kLoaderAddress, image);
        unsigned short blockSize = 0;
        ASSERT_EQ(entity.TransferPrepare(content.data(), content.size(), 0, blockSize), aErrNone);
        {
            std::lock_guard<std::mutex> lock(d.device().mutex);
            // The counters are cleared after prepare, so the checks below see only what
            // LoaderTransfer sent.
            d.device().dataSizes.clear();
            d.device().sums = 0;
        }
        ASSERT_EQ(entity.LoaderTransfer(content.data(), content.size()), aErrNone);
        std::lock_guard<std::mutex> lock(d.device().mutex);
        EXPECT_EQ(d.device().dataSizes, c.packets);
        EXPECT_EQ(d.device().ram[kLoaderAddress], image);
        EXPECT_EQ(d.device().sums, 1u);
        if (c.imageLength == 0) {
            EXPECT_TRUE(log.contains("\nNETWORK: transferred 0 of 0 bytes\n"));
            EXPECT_TRUE(log.contains("\nNETWORK: Validate transfer [00] [00000000 == 00000000][0 blocks].\n"));
        }
    }
}

TEST(UpgradeProtocol, WithoutSumValidationNoSumIsAsked) {
    Device d;
    ASSERT_EQ(d.connectErr, aErrNone);
    UpdaterEntity entity;
    // With init's third argument false, neither LoaderTransfer nor FirmwareTransfer asks the
    // device for a SUM.
    entity.init(&d.module, 0, false, false);
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    const Bytes content = block(kLoaderAddress, pattern(53));
    unsigned short blockSize = 0;
    ASSERT_EQ(entity.TransferPrepare(content.data(), content.size(), 0, blockSize), aErrNone);
    ASSERT_EQ(entity.LoaderTransfer(content.data(), content.size()), aErrNone);
    ASSERT_EQ(entity.LoaderStart(), aErrNone);
    RecordingDisplay display;
    blockSize = 0;
    ASSERT_EQ(entity.TransferPrepare(content.data(), content.size(), 0, blockSize), aErrNone);
    // A block size of 20 is passed directly instead of the prepared one, so the 53 bytes go as 20
    // + 20 + 13.
    ASSERT_EQ(entity.FirmwareTransfer(content.data(), content.size(), 20, display), aErrNone);
    std::lock_guard<std::mutex> lock(d.device().mutex);
    EXPECT_EQ(d.device().sums, 0u);
    EXPECT_EQ(d.device().writeLengths, (std::vector<uint16_t>{20, 20, 13}));
    // Flash gets the content without its 4 address bytes.
    EXPECT_EQ(d.device().flash[kLoaderAddress], Bytes(content.begin() + 4, content.end()));
}

// The same content goes once over plain data packets and once over the UEI path with pooled
// packets. Both runs must flash identical bytes and ask one SUM per chunk.
TEST(UpgradeProtocol, UEIPathWithPooledPacketsFlashesTheSameBytesAsTheDataPath) {
    // 2 * 2048 + 777 gives two full chunks and a partial one with the device's 2048-byte block
    // size.
    const Bytes content = block(kFirmwareAddress, pattern(2 * 2048 + 777, 11));
    Bytes flashed[2];
    for (bool uei : {false, true}) {
        SCOPED_TRACE(uei);
        Device d;
        ASSERT_EQ(d.connectErr, aErrNone);
        UpdaterEntity entity;
        entity.init(&d.module, 0, true, false);
        ASSERT_EQ(entity.LoaderInit(), aErrNone);
        ASSERT_EQ(entity.LoaderStart(), aErrNone);
        if (uei) {
            ASSERT_EQ(entity.CheckUEIDataSupport(), aErrNone);
            EXPECT_TRUE(entity.UEIData());
            EXPECT_EQ(entity.CheckPooledPacketsSupport(), aErrNone);
        }
        RecordingDisplay display;
        unsigned short blockSize = 0;
        ASSERT_EQ(entity.TransferPrepare(content.data(), content.size(), 0, blockSize), aErrNone);
        ASSERT_EQ(entity.FirmwareTransfer(content.data(), content.size(), blockSize, display), aErrNone);
        std::lock_guard<std::mutex> lock(d.device().mutex);
        // Indexing by the bool stores the data-path result in slot 0 and the UEI result in slot 1.
        flashed[uei] = d.device().flash[kFirmwareAddress];
        EXPECT_EQ(d.device().ueiStrings, uei ? 3u : 0u);
        // One UEI string per chunk, or ceil(2048 / 26) = 79 data packets per full chunk and
        // ceil(777 / 26) = 30 for the last, 188 in all.
        EXPECT_EQ(d.device().dataPackets, uei ? 0u : (2048u + 25) / 26 * 2 + (777 + 25) / 26);
        EXPECT_EQ(d.device().sums, 3u);
    }
    EXPECT_EQ(flashed[0], Bytes(content.begin() + 4, content.end()));
    EXPECT_EQ(flashed[1], flashed[0]);
}

TEST(UpgradeProtocol, DeviceWithoutUEIDataOrPooledPacketsKeepsTheDataPath) {
    sim::SimSettings settings;
    settings.upgrade.ueiData = false;
    settings.upgrade.pooledPackets = false;
    Device d(settings);
    ASSERT_EQ(d.connectErr, aErrNone);
    LogCapture log(DEBUG_Network_FIRM);
    UpdaterEntity entity;
    entity.init(&d.module, 0, true, false);
    // A device without UEI support makes the check return aErrInvalidEntity and leaves UEIData
    // false. The log shows the number of the error.
    EXPECT_EQ(entity.CheckUEIDataSupport(), aErrInvalidEntity);
    EXPECT_FALSE(entity.UEIData());
    EXPECT_TRUE(log.contains("NETWORK: CheckUEIDataSupport: Error: 28\n"));
    // Without pooled packets the check still returns aErrNone and logs the protocol version it
    // read.
    EXPECT_EQ(entity.CheckPooledPacketsSupport(), aErrNone);
    EXPECT_TRUE(log.contains("NETWORK: Protocol Version: 3 Error: 0\n"));
}

// A module at bus address 0x20 behind a router device. It is flashed and rebooted over the
// router's link, and neither the router's flash nor its connection is touched.
TEST(UpgradeProtocol, RoutedDeviceIsSeenRestartingByItsSilenceWithoutDroppingTheRoutersLink) {
    sim::SimSettings settings;
    settings.busModules.resize(1);
    settings.busModules[0].moduleAddress = 0x20;
    settings.busModules[0].serialNumber = 0x11110001;
    settings.busModules[0].upgrade.blockSize = 512;
    settings.busModules[0].upgrade.rebootModel = 5;
    Device router(settings);
    ASSERT_EQ(router.connectErr, aErrNone);
    // The first argument, 0x20, matches the bus module's moduleAddress, so the module reaches that
    // device through the router.
    Module behind(0x20, false, 0);
    ASSERT_EQ(behind.setConfig(apitest::directConfig()), aErrNone);
    ASSERT_EQ(behind.connectThroughLinkModule(&router.module), aErrNone);

    UpdaterEntity loader;
    loader.init(&behind, 0, true, false);
    ASSERT_EQ(loader.LoaderInit(), aErrNone);
    ASSERT_EQ(loader.LoaderStart(), aErrNone);
    RecordingDisplay display;
    const Bytes image = firmwareWithInfo(1100, {777, 0x2F040000, 23});
    const Bytes content = block(kFirmwareAddress, image);
    ASSERT_EQ(flashFirmware(behind, content, display, true, true), aErrNone);

    UpdaterEntity rebooter;
    // The rebooter is initialised with its fourth argument true, the same routed value
    // flashFirmware passed.
    rebooter.init(&behind, 0, true, true);
    EXPECT_EQ(rebooter.LoaderReboot(display), aErrNone);
    // The module restarts at once and answers nothing for a while: the first
    // look at it sees it restarting.
    EXPECT_EQ(display.spinnerSteps, 0);

    // The bus module's state is separate from the router's device(), so each one's flash and
    // reboots are checked on its own.
    auto moduleState = router.sim.state->busModules.at(0x20);
    {
        std::lock_guard<std::mutex> lock(moduleState->upgrade->mutex);
        EXPECT_EQ(moduleState->upgrade->flash[kFirmwareAddress], image);
        // 1100 bytes in the module's 512-byte blocks: 512 + 512 + 76.
        EXPECT_EQ(moduleState->upgrade->writeLengths, (std::vector<uint16_t>{512, 512, 76}));
        EXPECT_EQ(moduleState->upgrade->reboots, 1u);
    }
    {
        std::lock_guard<std::mutex> lock(router.device().mutex);
        EXPECT_EQ(router.device().reboots, 0u);
        EXPECT_TRUE(router.device().flash.empty());
    }
    // One accept only: the router's TCP link was never dropped or redone.
    EXPECT_EQ(router.sim.listener.accepted(), 1u);
    SystemClass system;
    system.init(&behind, 0);
    uint32_t version = 0;
    EXPECT_EQ(system.getVersion(&version), aErrNone);
    EXPECT_EQ(version, 0x2F040000u);
    uint8_t model = 0;
    EXPECT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(model, 5);  // the fault switch overrides the image's model
}

// The record is an 8-byte tag, then build and version as 4 big-endian bytes each, then one model
// byte: 17 bytes.
TEST(UpgradeProtocol, FirmwareInfoRecordRoundTripsAndIsFoundAnywhere) {
    const sim::FirmwareInfo info{0xA1B2C3D4, 0x2F020C04, 19};
    const Bytes record = sim::encodeFirmwareInfo(info);
    ASSERT_EQ(record.size(), sim::kFirmwareInfoLength);
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 8), Bytes({'V', 'L', 'F', 'W', 'I', 'N', 'F', 'O'}));
    EXPECT_EQ(Bytes(record.begin() + 8, record.end()),
              Bytes({0xA1, 0xB2, 0xC3, 0xD4, 0x2F, 0x02, 0x0C, 0x04, 19}));
    Bytes image = pattern(64);
    image.insert(image.end(), record.begin(), record.end());
    const auto found = sim::findFirmwareInfo(image);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->build, info.build);
    EXPECT_EQ(found->version, info.version);
    EXPECT_EQ(found->model, info.model);
    // Dropping the last byte leaves only 16 record bytes at the image's end, so the search finds
    // nothing.
    image.pop_back();  // a record cut short is no record
    EXPECT_FALSE(sim::findFirmwareInfo(image).has_value());
}

}  // namespace
