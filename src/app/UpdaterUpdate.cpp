// Installing firmware into a running device: choosing the build, loading and
// personalising the BIRD file, connecting directly or through a routing
// device, checking file and device match, loader, firmware, settings.
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "BlockProgress.h"
#include "DeviceLock.h"
#include "DeviceWhereabouts.h"
#include "ErrorWatch.h"
#include "Log.h"
#include "Module.h"
#include "PhaseMark.h"
#include "StopRequest.h"
#include "UpdateRun.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterDiscovery.h"
#include "UpdaterEntity.h"
#include "UpdaterStoreFactory.h"
#include "aDefs.h"
#include "autoGen_SystemClass_CPP.h"
#include "discover.h"
#include "unix_time.h"
#include "unix_streamusb.h"

using Quenmark::Vorlestan::Module;
using Quenmark::Vorlestan::SystemClass;

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

constexpr unsigned kFirmwareAttempts = 5;
constexpr unsigned kLoaderReconnectTries = 15;
// The longest pause between two tries to reach the loader. On USB the next
// try comes as soon as the device is back on the bus.
constexpr unsigned kLoaderReconnectPauseMs = 1000;
constexpr unsigned kLoaderReturnPollMs = 20;
// A device on USB leaves the bus once it has answered LOAD and comes back
// as its loader; its link sees it gone within a few failed reads. A device
// that keeps its connection is not waited for longer than this.
constexpr unsigned kLoaderLeaveWaitMs = 2000;
constexpr unsigned kLoaderLeavePollMs = 10;

// Waits until the module's link has dropped since drops was read, or the
// time is up.
void awaitLinkDrop(Module& module, uint32_t drops, unsigned waitMs) {
    Log::log(DEBUG_Updater, "Waiting up to %u ms for the device to leave the bus.\n", waitMs);
    const uint64_t start = aTime_GetMSTicks();
    while (module.isConnected() && module.getLinkDropCount() == drops && aTime_GetMSTicks() - start < waitMs)
        aTime_MSSleep(kLoaderLeavePollMs);
}

// True when a device with the serial number is on the USB bus and answers
// for its serial string.
bool onUsbBus(uint32_t serial) {
    linkSpec* found = aDiscovery_FindModule(USB, serial, 0);
    if (!found)
        return false;
    aLinkSpec_Destroy(&found);
    return true;
}

// Waits before the next try to reach the loader: on USB until the device
// is back on the bus, at most pauseMs; elsewhere there is nothing to watch.
void awaitLoaderReturn(linkType type, uint32_t serial, unsigned pauseMs) {
    if (type != USB) {
        aTime_MSSleep(pauseMs);
        return;
    }
    const uint64_t start = aTime_GetMSTicks();
    do
        aTime_MSSleep(kLoaderReturnPollMs);
    while (!onUsbBus(serial) && aTime_GetMSTicks() - start < pauseMs);
}

// Connects to serial over USB, or over TCP/IP when USB does not know it.
aErr connectDirect(Module& module, uint32_t serial) {
    aErr err = module.connect(USB, serial);
    if (err == aErrNotFound)
        err = module.connect(TCPIP, serial);
    return err;
}

// From here on the run changes the device: where it was reached and what it
// ran before go into the run's record.
void noteConnection(UpdateRun& run, Module& module, uint32_t router_serial) {
    linkSpec spec{};
    module.getLinkSpecifier(&spec);
    run.reached = true;
    run.record.transport = spec.type == TCPIP ? "TCP" : "USB";
    run.record.from = _read_running_version(module);
    run.target.type = spec.type == TCPIP ? TCPIP : USB;
    run.target.router_serial = router_serial;
    run.target.module_address = module.getModuleAddress();
    // Where to look for the device should it not come back.
    if (spec.type == USB && router_serial == 0)
        run.target.usb_port = _usb_port_of(spec.serialNumber);
    SystemClass system;
    system.init(&module, 0);
    uint8_t model = 0;
    if (system.getModel(&model) == aErrNone)
        run.target.model = aDefs_GetModelName(model);
}

}  // namespace

bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& file, Module& module, uint32_t serial) {
    if (file.BlockCount() == 0)
        return false;
    if (!file.HasSerialBlock() && !file.ValidateSerialNumber(serial))
        return false;
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t deviceSerial = 0;
    aErr err = system.getSerialNumber(&deviceSerial);
    if (deviceSerial != serial) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", err);
        return false;
    }
    uint8_t model = 0;
    err = system.getModel(&model);
    const char* name = aDefs_GetModelName(model);
    if (!file.ValidateModel(name)) {
        display.message(ERROR, "Connected device model and Bird file model do not match [%s] (%d)", name, err);
        return false;
    }
    return true;
}

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& file) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    aErr err = entity.LoaderInit();
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, aError_GetErrorText(err));
        return err;
    }
    display.message(INFO, "Transferring loader to device");
    display.event("phase", {{"phase", "loader"}});
    std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_TYPE_LOADER);
    display.display_progress(true);
    unsigned sent = 0, total = 0, number = 0;
    for (const BirdBlock& block : blocks) {
        display.message(INFO, "Transferring loader block %d of %d, %d bytes", ++number, static_cast<int>(blocks.size()),
                        block.length);
        unsigned short blockSize = 0;
        err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
        if (err != aErrNone && err != aErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err, aError_GetErrorText(err));
            break;
        }
        err = entity.LoaderTransfer(block.data, block.length);
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err, aError_GetErrorText(err));
            continue;
        }
        total += block.length;
        ++sent;
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", sent, total);
    display.display_progress(false);
    if (err != aErrNone)
        return err;
    _mark_phase("load");
    display.message(INFO, "Starting Load on Device");
    err = entity.LoaderStart();
    if (err == aErrTimeout) {
        Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        err = aErrNone;
    } else if (err != aErrNone) {
        display.message(ERROR, "Error starting loader [%d, %s]", err, aError_GetErrorText(err));
    }
    return err;
}

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& file, bool routed, bool uei,
                        unsigned reboot_wait_ms) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, routed);
    entity.SetLinkDropTimeout(reboot_wait_ms);
    if (uei && entity.CheckUEIDataSupport() == aErrNone)
        entity.CheckPooledPacketsSupport();
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.Path().c_str());
    std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_TYPE_FIRMWARE);
    display.event("phase", {{"phase", "firmware"}});
    uint64_t all = 0;
    for (const BirdBlock& block : blocks)
        all += block.length;
    BlockProgress progress(display, static_cast<unsigned>(blocks.size()), all);
    aErr err = aErrNone;
    unsigned sent = 0, total = 0, number = 0;
    for (const BirdBlock& block : blocks) {
        ++number;
        progress.block(number, total, block.length);
        for (unsigned attempt = 1; attempt <= kFirmwareAttempts; ++attempt) {
            display.message(INFO, "Transferring firmware block %u of %u, %d bytes", number,
                            static_cast<unsigned>(blocks.size()), block.length);
            if (attempt > 1)
                display.message(INFO, "  Retry %d", attempt - 1);
            unsigned short blockSize = 0;
            err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
            if (err != aErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err, aError_GetErrorText(err));
                break;
            }
            err = entity.FirmwareTransfer(block.data, block.length, blockSize, progress);
            // A stopped transfer is not tried again: its PREPARE would erase the block.
            if (err == aErrNone || err == aErrCancel)
                break;
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err, aError_GetErrorText(err));
        }
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            break;
        }
        total += block.length;
        ++sent;
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", sent, total);
    if (err != aErrNone)
        return err;
    display.result_field("bytes", total);
    display.event("phase", {{"phase", "reboot"}});
    _mark_phase("reboot");
    return entity.LoaderReboot(display);
}

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, std::string file, uint8_t module_address,
                              uint32_t router_serial, bool override) {
    if (serial == 0)
        return Update_Locked(serial, build, file, module_address, router_serial, override);
    DeviceLock lock(store_directory, serial);
    if (lock.state() == DeviceLock::BUSY) {
        _report_device_locked(display, serial);
        return false;
    }
    // A store that cannot hold the lock cannot hold the run either; the
    // workflow reports that in its own words.
    return Update_Locked(serial, build, file, module_address, router_serial, override);
}

bool Updater::Update_Locked(uint32_t serial, uint32_t build, std::string file, uint8_t module_address,
                            uint32_t router_serial, bool override) {
    UpdateRun run("update");
    tap.forget();
    return finishRun(run, updateFirmware(serial, build, file, module_address, router_serial, override, run));
}

unsigned Updater::rebootWaitMs() const {
    if (!verify)
        return UPGRADE_LINK_DROP_TIMEOUT_MS;
    return static_cast<unsigned>(std::min<uint64_t>(UPGRADE_LINK_DROP_TIMEOUT_MS, uint64_t{verify_timeout_s} * 1000));
}

void _report_device_locked(UpdaterDisplayInterface& display, uint32_t serial) {
    char serialText[9];
    snprintf(serialText, sizeof serialText, "%08X", serial);
    display.result_field("serial", serialText);
    display.fail("device-locked");
    display.message(ERROR, "Device %08X is being updated by another Updater run", serial);
}

uint32_t Updater::Choose_Build(uint32_t serial) {
    auto store = _createUpdaterStore(display, store_directory.c_str(), "Choose_Build");
    if (!store)
        return 0;
    UpdaterStoreItem device;
    // Reading only: the lock made the directory, which must not gain settings.
    store->FindDevice(serial, &device, UpdaterStoreItem::Settings::ReadOnly);
    return chooseBuild(device, serial);
}

uint32_t Updater::chooseBuild(UpdaterStoreItem& device, uint32_t serial) {
    std::string latest_text, firmware_text;
    UpdateServerRequest::QueryBuild(serial, latest_text, firmware_text, server_url.c_str());
    uint32_t build = _build_or_zero(latest_text);
    if (build != 0) {
        try {
            device.ReadBirdFile((std::to_string(build) + ".bird").c_str());
        } catch (const std::runtime_error&) {
            build = 0;
            display.message(INFO,
                            "New firmware is available.  Updater will proceed if valid firmware is found "
                            "locally.");
        }
    }
    if (build == 0 && (build = device.store.GetInt("LATEST_DOWNLOAD", 0)) != 0)
        display.message(INFO, "Updating with the Latest Download");
    if (build == 0 && (build = device.store.GetInt("LATEST_TRANSFER", 0)) != 0)
        display.message(INFO, "Updating with the Latest Transfer");
    return build;
}

bool Updater::updateFirmware(uint32_t serial, uint32_t build, std::string file, uint8_t module_address,
                             uint32_t router_serial, bool override, UpdateRun& run) {
    if (serial == 0) {
        display.fail("usage");
        display.message(ERROR, "Update command must specify the specific device");
        return false;
    }
    auto store = _createUpdaterStore(display, store_directory.c_str(), "Update_Firmware");
    if (!store)
        return false;
    UpdaterStoreItem device;
    // Reading only: the lock made the directory, which must not gain settings.
    store->FindDevice(serial, &device, UpdaterStoreItem::Settings::ReadOnly);
    const uint64_t started = aTime_GetMSTicks();
    _mark_phase("prepare");
    char serialText[9];
    snprintf(serialText, sizeof serialText, "%08X", serial);
    display.result_field("serial", serialText);

    if (file.empty()) {
        if (build == 0)
            build = chooseBuild(device, serial);
        if (build == 0) {
            display.fail("build-not-found");
            display.message(ERROR, "Could not find valid build for this device.");
            return false;
        }
    }

    BirdFile bird;
    try {
        bird = load_bird("Updating", file, serial, build, false);
    } catch (const std::runtime_error&) {
        display.fail("file-invalid");
        display.message(ERROR, "Failed to load bird file");
        return false;
    }
    if (bird.HasSerialBlock()) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        if (!bird.ReplaceSerialNumber(serial)) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            display.fail("file-invalid");
            display.message(ERROR, "Failed to personalise the firmware image for %08X", serial);
            return false;
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }
    run.DescribeImage(bird, file);
    run.serial = serial;

    _mark_phase("connect");
    Module module(module_address, 0);
    ErrorWatch watch(display);
    bool transferring = false;
    aErr result = _disableFlux(module, display);
    const bool routed = router_serial != 0;
    if (result == aErrNone && !routed) {
        result = connectDirect(module, serial);
        if (result != aErrNone) {
            display.fail(_connect_failure_code(result, serial));
            display.message(ERROR, "Failed to connect to module [%08X]", serial);
            if (result == aErrPermission)
                _report_usb_permission(display);
        }
    } else if (result == aErrNone) {
        if (module_address == 0) {
            std::vector<DeviceInfo> network = Discover_VLNetwork_Devices(router_serial, static_cast<linkType>(0));
            if (network.empty()) {
                display.fail("device-not-found");
                display.message(ERROR, "Unable to find modules on Network");
                return false;
            }
            uint16_t address = 0;
            for (const DeviceInfo& info : network)
                if (info.spec.serialNumber == serial)
                    address = info.networkAddress;
            if (address == 0) {
                display.fail("device-not-found");
                display.message(ERROR,
                                "Module address required for indirect firmware update, could not find serial number "
                                "[0x%08X] on network",
                                serial);
                return false;
            }
            module.setModuleAddress(static_cast<uint8_t>(address));
        }
        Module router(0, 0);
        _disableFlux(router, display);
        if (aErr err = connectDirect(router, router_serial); err != aErrNone) {
            display.fail(_connect_failure_code(err, router_serial));
            display.message(ERROR, "Failed to connect to link module [%08X]", router_serial);
            return false;
        }
        result = module.connectThroughLinkModule(&router);
        if (result != aErrNone) {
            display.fail(_connect_failure_code(result, serial));
            display.message(ERROR, "Failed to connect to module [%08X]", serial);
        }
    }

    if (result == aErrNone) {
        _mark_phase("query");
        if (!override && !_validate_birdfile(display, bird, module, serial)) {
            display.fail("file-invalid");
            display.message(ERROR, "Birdfile failed validation");
            return false;
        }
        noteConnection(run, module, router_serial);
        transferring = true;
        linkSpec spec{};
        module.getLinkSpecifier(&spec);
        display.result_field("transport", spec.type == TCPIP ? "TCP" : "USB");
        if (const auto& from = run.record.from)
            display.result_field("from", {{"version", from->version}, {"build", from->build}});
        const uint32_t drops = module.getLinkDropCount();
        _mark_phase("loader");
        result = _stop_transfers_requested() ? aErrCancel : _transfer_loader(watch, module, bird);
        // Only a device on its own USB link leaves the bus: a module behind a
        // router keeps the router's link, and the kernel driver keeps its
        // node across LOAD.
        const bool leavesBus =
            spec.type == USB && !routed && !vlusb_is_kernel_driver_installed(spec.serialNumber);
        if (result == aErrNone && leavesBus)
            awaitLinkDrop(module, drops, kLoaderLeaveWaitMs);
        if (result == aErrNone && !module.isConnected()) {
            // The loader may take over the connection; find the device again
            // on the transport it was reached by.
            module.disconnect();
            const linkType type = spec.type == TCPIP ? TCPIP : USB;
            for (unsigned attempt = 1; attempt <= kLoaderReconnectTries && !module.isConnected(); ++attempt) {
                if (_stop_transfers_requested()) {
                    result = aErrCancel;
                    break;
                }
                if (attempt % 3 == 0 && type == USB) {
                    Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
                    // A fresh context lists the devices anew, so a loader that
                    // came back at a new address is found even where hot-plug
                    // news did not arrive.
                    Vorlestan_libusb_exit();
                }
                if (module.discoverAndConnect(type, serial) == aErrNone || module.isConnected())
                    break;
                // A try that got a link but not the device (it left again
                // after the sync) gives that link up, or every later try
                // would be refused while it is held.
                module.disconnect();
                if (attempt < kLoaderReconnectTries)
                    awaitLoaderReturn(type, serial, kLoaderReconnectPauseMs);
            }
        }
        if (result == aErrNone) {
            _mark_phase("firmware");
            result = _transfer_firmware(watch, module, bird, routed, uei_bytes_load, rebootWaitMs());
        }
    }

    if (result == aErrCancel && _stop_waits_requested()) {
        _report_interrupted(display, run);
        return false;
    }
    if (result != aErrNone) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", result);
        // Connection failures have said so; a transfer step may have logged
        // only diagnostics.
        if (transferring && result != aErrCancel && _report_device_whereabouts(display, serial, run.target.usb_port))
            return false;
        if (transferring)
            display.fail("transfer-failed");
        if (transferring && !watch.errorShown())
            display.message(ERROR, "Failed to update firmware on module [%08X] [%d, %s]", serial, result,
                            aError_GetErrorText(result));
        return false;
    }
    _mark_phase("store");
    if (file.empty())
        file = std::to_string(build) + ".bird";
    try {
        // The device's own directory, made if this is its first transfer.
        UpdaterStoreItem target = store->AddDevice(serial);
        target.store.Add("LATEST_TRANSFER", file.c_str());
        target.store.Add("LAST_TRANSFER_DATE", KeyValueStore::TimeStamp().c_str());
        target.store.Save();
    } catch (const std::runtime_error& e) {
        // The device runs the new firmware; only the record of it is missing.
        display.warn("Could not record the transfer in the store: %s", e.what());
    }
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    _mark_phase("end");
    const double seconds = static_cast<double>(aTime_GetMSTicks() - started) / 1000.0;
    display.result_field("to", {{"version", bird.GetVersion()}, {"build", bird.GetBuild()}});
    display.result_field("seconds", seconds);
    display.message(INFO, "Update time: %.4f sec", seconds);
    return true;
}
