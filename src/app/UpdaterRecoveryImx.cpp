// The i.MX RT1050 half of boot-ROM recovery: a liveloader from a BIRD file's
// loader blocks is written into RAM through the serial download protocol and
// started; it then appears on USB as an ordinary device, where the ROM was
// plugged in, and takes the firmware through the upgrade protocol over the
// connection its fingerprint was read through. Liveloaders and unprogrammed
// devices all share SERIAL_NUMBER_UNPROGRAMMED, so a chip is found by its
// port path wherever that is known.
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "DeviceWhereabouts.h"
#include "Log.h"
#include "Module.h"
#include "SDPLoader.h"
#include "Updater.h"
#include "UpdaterDiscovery.h"
#include "UpdaterRecovery.h"
#include "UpdaterStoreFactory.h"
#include "autoGen_SystemClass_CPP.h"
#include "unix_discovery.h"
#include "unix_streamusb.h"
#include "unix_time.h"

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
constexpr const char* kHidPortPrefix = "USB:";

// Our device at the port path: its serial number; 0 when none is there.
uint32_t ourDeviceAt(const std::string& path) {
    for (const auto& [port, serial] : _our_usb_ports())
        if (port == path)
            return serial;
    return 0;
}

aErr connectAtPort(Module& module, uint32_t serial, const std::string& path) {
    linkSpec spec{};
    spec.type = USB;
    spec.serialNumber = serial;
    spec.usbId = serial;
    std::snprintf(spec.portName, sizeof spec.portName, "%s", path.c_str());
    return module.connectFromSpec(spec);
}

void pauseBeforeTry(unsigned attempt) {
    if (attempt > 1)
        aTime_MSSleep(kLiveloaderConnectPauseMs);
    if (attempt % kContextRefreshEvery == 0) {
        Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
        Vorlestan_libusb_exit();
    }
}

// Connects to whichever of our devices comes up at the port path: the
// liveloader the chip there started, whatever its serial number.
bool connectLiveloaderAt(Module& module, const std::string& path) {
    for (unsigned attempt = 1; attempt <= kLiveloaderConnectTries; ++attempt) {
        pauseBeforeTry(attempt);
        const uint32_t serial = ourDeviceAt(path);
        if (serial != 0 && connectAtPort(module, serial, path) == aErrNone && module.isConnected())
            return true;
        // A link that came up and failed is let go, so the next try starts clean.
        module.disconnect();
    }
    return false;
}

// Where no port can be told: the liveloader by the serial number asked for,
// else by the number every liveloader starts with.
bool connectLiveloaderBySerial(Module& module, uint32_t serial) {
    for (unsigned attempt = 1; attempt <= kLiveloaderConnectTries; ++attempt) {
        pauseBeforeTry(attempt);
        if (module.discoverAndConnect(USB, serial) == aErrNone && module.isConnected())
            return true;
        module.disconnect();
        if (serial != SERIAL_NUMBER_UNPROGRAMMED &&
            module.discoverAndConnect(USB, SERIAL_NUMBER_UNPROGRAMMED) == aErrNone && module.isConnected())
            return true;
        module.disconnect();
    }
    return false;
}

// Chooses the liveloader image (the file given, the device's latest
// download, or the default recovery image fetched quietly), writes it through
// the boot ROM and starts it. An empty path becomes the port path of the
// boot ROM used on USB, when the system tells it.
bool startLiveloader(UpdaterDisplayInterface& display, Updater& updater, UpdaterStore& store, const std::string& port,
                     uint32_t serial, const std::string& file, UpdaterStoreItem& device, bool found,
                     std::string& path) {
    std::string stored;
    if (file.empty() && found)
        stored = device.store.GetString("LATEST_DOWNLOAD", "");
    // A device known to the store only from an update with a file of its own
    // has nothing downloaded yet: its image is fetched as for a new one.
    if (file.empty() && stored.empty()) {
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
            store.FindDevice(serial, &device);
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

    std::string romPort;
    if (_transfer_recovery_loader(display, image, port, &romPort) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }
    if (path.empty())
        path = romPort;
    return true;
}

}  // namespace

bool _usb_recovery_port(const std::string& port, std::string* path) {
    const size_t prefix = std::char_traits<char>::length(kHidPortPrefix);
    const bool pinned = port.compare(0, prefix, kHidPortPrefix) == 0;
    if (path)
        *path = pinned ? port.substr(prefix) : std::string();
    return pinned || port == kHidPort;
}

bool _refuse_usb_recovery_port(UpdaterDisplayInterface& display, const std::string& port) {
    std::string path;
    if (!_usb_recovery_port(port, &path) || port == kHidPort || aUSBPortPath_Parse(path.c_str(), nullptr))
        return false;
    display.fail("usage");
    display.message(ERROR,
                    "Invalid USB port path \"%s\": give it as BUS-PORT[.PORT]... (bus 1 to 255, then 1 to 7 ports, "
                    "each 1 to 31), as in USB:1-2.3",
                    path.c_str());
    return true;
}

aErr _transfer_recovery_loader(UpdaterDisplayInterface&, BirdFile& image, std::string port, std::string* romPort) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    if (romPort)
        romPort->clear();
    std::unique_ptr<SDPLoader_Interface> transport;
    HID_SDPLoader* hid = nullptr;
    std::string path;
    const bool serial = !_usb_recovery_port(port, &path);
    if (serial) {
        transport = std::make_unique<Serial_SDPLoader>(port.c_str());
    } else {
        auto made = std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID, path);
        hid = made.get();
        transport = std::move(made);
    }
    SDPLoader loader;
    // The LPC probe went first on this line; its bytes may still sit in the
    // ROM's receiver.
    loader.setRealign(serial);
    // The loader owns the transport from here on.
    loader.setLoader(transport.release());
    if (loader.init() != 0)
        return aErrNotReady;
    // The loader comes up where its ROM was plugged in.
    if (hid && romPort)
        *romPort = hid->portPath();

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
                          std::string file, Fingerprint& fingerprint, bool reset_after, Module& liveloader) {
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

    // The chip at a given port: its boot ROM, or a liveloader it already runs.
    std::string path;
    _usb_recovery_port(port, &path);
    bool running = false;
    if (!path.empty()) {
        uint16_t vendor = 0, product = 0;
        running = ourDeviceAt(path) != 0;
        if (!running && !(aDiscovery_USBPortOccupant(path.c_str(), &vendor, &product) && vendor == IMX1050::VID &&
                          product == IMX1050::PID)) {
            display.fail("device-not-found");
            display.message(ERROR, "No i.MX boot ROM or liveloader at USB port %s", path.c_str());
            return false;
        }
    }

    if (!running && !startLiveloader(display, updater, *store, port, serial, file, device, found, path))
        return false;

    if (_disableFlux(liveloader, display) != aErrNone)
        return false;
    const bool connected =
        path.empty() ? connectLiveloaderBySerial(liveloader, serial) : connectLiveloaderAt(liveloader, path);
    if (!connected) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }

    SystemClass system;
    system.init(&liveloader, 0);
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

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& image, unsigned int, bool uei,
                           Module& liveloader) {
    // A link that dropped since the fingerprint is made again at its port;
    // by a serial number that every liveloader shares it could reach another
    // device, so such a link is not made again.
    linkSpec spec{};
    const bool known = liveloader.getLinkSpecifier(&spec) == aErrNone;
    const std::string port(spec.portName, strnlen(spec.portName, sizeof spec.portName));
    if (!liveloader.isConnected() && known &&
        (aUSBPortPath_Parse(port.c_str(), nullptr) || spec.serialNumber != SERIAL_NUMBER_UNPROGRAMMED)) {
        liveloader.disconnect();
        liveloader.reconnect();
    }
    if (!liveloader.isConnected()) {
        display.fail("device-not-found");
        display.message(ERROR, "Could not connect to device");
        return false;
    }
    if (_transfer_firmware(display, liveloader, image, false, uei) != aErrNone) {
        display.fail("transfer-failed");
        display.message(ERROR, "Failed to transfer firmware");
        return false;
    }
    return true;
}
