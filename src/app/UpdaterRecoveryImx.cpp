// The i.MX RT1050 half of boot-ROM recovery: a liveloader from a BIRD file's
// loader blocks is written into RAM through the serial download protocol and
// started; it then appears on USB as an ordinary device, by the serial number
// given or by SERIAL_NUMBER_UNPROGRAMMED, and takes the firmware through the
// upgrade protocol.
#include <memory>
#include <stdexcept>

#include "Log.h"
#include "Module.h"
#include "SDPLoader.h"
#include "Updater.h"
#include "UpdaterDiscovery.h"
#include "UpdaterRecovery.h"
#include "UpdaterStoreFactory.h"
#include "autoGen_SystemClass_CPP.h"
#include "unix_time.h"
#include "unix_streamusb.h"

using Quenmark::Vorlestan::Module;
using Quenmark::Vorlestan::SystemClass;

namespace {

constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// The system entity's unique identifier, four 32-bit words by subindex.
constexpr uint8_t systemUniqueIdentifier = 39;
constexpr unsigned kIdentifierWords = 4;
// A started liveloader needs a few seconds to come up on USB.
constexpr unsigned kLiveloaderConnectTries = 15;
constexpr unsigned kLiveloaderConnectPauseMs = 1000;
// Hot-plug news can be missed; every third try lists the bus afresh.
constexpr unsigned kContextRefreshEvery = 3;
constexpr const char* kHidPort = "USB";

}  // namespace

aErr _transfer_recovery_loader(UpdaterDisplayInterface&, BirdFile& image, std::string port) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    std::unique_ptr<SDPLoader_Interface> transport;
    const bool serial = port != kHidPort;
    if (serial)
        transport = std::make_unique<Serial_SDPLoader>(port.c_str());
    else
        transport = std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID);
    SDPLoader loader;
    // The LPC probe went first on this line; its bytes may still sit in the
    // ROM's receiver.
    loader.setRealign(serial);
    // The loader owns the transport from here on.
    loader.setLoader(transport.release());
    if (loader.init() != 0)
        return aErrNotReady;

    int number = 0;
    for (const BirdBlock& block : image.FindBlocks(BLOCK_TYPE_LOADER)) {
        uint32_t address = 0;
        std::vector<unsigned char> bytes;
        if (block.length >= 4) {
            address = block.address;
            bytes.assign(block.Image(), block.Image() + block.ImageLength());
        }
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, bytes.size(),
                 static_cast<int>(address));
        if (loader.writeLoader(bytes, address) != 0)
            return aErrConnection;
        ++number;
    }

    uint32_t start = IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
    for (const BirdBlock& block : image.FindBlocks(BLOCK_TYPE_LOADER_ADDRESS)) {
        if (block.length >= 4)
            start = block.address;
        break;
    }
    // The ROM hands control to the loader and may not answer the jump.
    loader.startLoader(start);
    return aErrNone;
}

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, std::string port, unsigned int serial,
                          std::string file, Fingerprint& fingerprint, bool reset_after) {
    auto store = _createUpdaterStore(display, updater.StoreDirectory().c_str(), "_get_fingerprint_imx");
    if (!store)
        return false;
    if (serial == 0)
        serial = SERIAL_NUMBER_UNPROGRAMMED;
    UpdaterStoreItem device;
    bool found = store->FindDevice(serial, &device);

    if (!file.empty() && serial == SERIAL_NUMBER_UNPROGRAMMED) {
        display.fail("usage");
        display.message(ERROR, "Add serial number or remove the bird filename to use a default recovery image.");
        return false;
    }
    std::string stored;
    if (file.empty() && found) {
        stored = device.store.GetString("LATEST_DOWNLOAD", "");
    } else if (file.empty()) {
        // The default recovery image is fetched without a word on the console;
        // only the fingerprint is the command's output.
        UpdaterDisplayInterface& console = updater.Display();
        const bool wasMuted = console.messages_muted();
        console.mute_messages(true);
        display.mute_messages(true);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        const uint32_t build = updater.Download_Firmware(serial, "", false, false);
        if (build != 0) {
            stored = std::to_string(build) + ".bird";
            found = store->FindDevice(serial, &device);
        }
        console.mute_messages(wasMuted);
        display.mute_messages(wasMuted);
    }

    BirdFile image;
    try {
        image = file.empty() ? device.ReadBirdFile(stored.c_str()) : BirdFile(file.c_str());
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }

    if (_transfer_recovery_loader(display, image, port) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    Module module(0, 0);
    if (_disableFlux(module, display) != aErrNone)
        return false;
    for (unsigned attempt = 1; attempt <= kLiveloaderConnectTries; ++attempt) {
        if (attempt % kContextRefreshEvery == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Vorlestan_libusb_exit();
        }
        if (module.discoverAndConnect(USB, serial) == aErrNone && module.isConnected())
            break;
        if (attempt < kLiveloaderConnectTries)
            aTime_MSSleep(kLiveloaderConnectPauseMs);
    }
    if (!module.isConnected()) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }

    SystemClass system;
    system.init(&module, 0);
    for (unsigned j = 0; j < kIdentifierWords; ++j) {
        uint32_t word = 0;
        if (system.getUEI32(systemUniqueIdentifier, static_cast<uint8_t>(j), &word) != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", j);
            return false;
        }
        fingerprint.words[kIdentifierWords - 1 - j] = word;
    }
    if (reset_after)
        system.reset();
    return true;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& image, unsigned int serial, bool uei) {
    Module module(0, 0);
    _disableFlux(module, display);
    bool connected = false;
    for (unsigned round = 1; round <= kLiveloaderConnectTries && !connected; ++round) {
        connected = module.discoverAndConnect(USB, SERIAL_NUMBER_UNPROGRAMMED) == aErrNone ||
                    module.discoverAndConnect(USB, serial) == aErrNone;
        if (!connected && round < kLiveloaderConnectTries)
            aTime_MSSleep(kLiveloaderConnectPauseMs);
    }
    if (!connected) {
        display.fail("device-not-found");
        display.message(ERROR, "Could not connect to device");
        return false;
    }
    if (_transfer_firmware(display, module, image, false, uei) != aErrNone) {
        display.fail("transfer-failed");
        display.message(ERROR, "Failed to transfer firmware");
        return false;
    }
    return true;
}
