// Reading a device's firmware back after an update: wait for it to return
// on the transport it left by, then compare what it runs with the image.
#include "UpdateVerify.h"

#include <algorithm>
#include <vector>

#include "DeviceWhereabouts.h"
#include "Log.h"
#include "StopRequest.h"
#include "aDefs.h"
#include "UpdaterDiscovery.h"
#include "aVersion.h"
#include "autoGen_SystemClass_CPP.h"
#include "unix_time.h"
#include "unix_streamusb.h"

using Quenmark::Vorlestan::Module;
using Quenmark::Vorlestan::SystemClass;

namespace {

// Between attempts to reach the device while it restarts.
constexpr unsigned kRetryPauseMs = 250;
// As after LOAD: a fresh USB context every third attempt finds a device that
// came back at a new address even where hot-plug news did not arrive.
constexpr unsigned kUsbContextRefreshEvery = 3;
constexpr const char* kSpinnerLabel = "Waiting for the device";

aErr connectOnce(UpdaterDisplayInterface& display, Module& module, const VerifyTarget& target, unsigned attempt) {
    const std::vector<linkType> types =
        target.type ? std::vector<linkType>{target.type} : std::vector<linkType>{USB, TCPIP};
    if (attempt % kUsbContextRefreshEvery == 0 && std::find(types.begin(), types.end(), USB) != types.end()) {
        Log::log(DEBUG_Updater, "Refreshing the USB context while waiting for %08X (attempt %u).\n", target.serial,
                 attempt);
        Vorlestan_libusb_exit();
    }
    aErr err = aErrNotFound;
    if (target.router_serial) {
        // The router did not restart; the module behind it answers through it once it runs again.
        Module router(0, 0);
        if ((err = _disableFlux(router, display)) != aErrNone)
            return err;
        for (linkType type : types)
            if ((err = router.discoverAndConnect(type, target.router_serial)) == aErrNone)
                break;
        if (err != aErrNone)
            return err;
        module.setModuleAddress(target.module_address);
        return module.connectThroughLinkModule(&router);
    }
    for (linkType type : types)
        if ((err = module.discoverAndConnect(type, target.serial)) == aErrNone)
            break;
    return err;
}

}  // namespace

std::optional<HistoryVersion> _read_running_version(Module& module) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t packed = 0;
    if (system.getVersion(&packed) != aErrNone)
        return std::nullopt;
    char text[32];
    snprintf(text, sizeof text, "%u.%u.%u", aVersion_ParseMajor(packed), aVersion_ParseMinor(packed),
             static_cast<unsigned>(aVersion_ParsePatch(packed)));
    return HistoryVersion{text, _get_build_number(module)};
}

std::optional<RunningIdentity> _read_identity(Module& module) {
    std::optional<HistoryVersion> firmware = _read_running_version(module);
    if (!firmware)
        return std::nullopt;
    SystemClass system;
    system.init(&module, 0);
    RunningIdentity identity;
    uint8_t model = 0;
    if (system.getSerialNumber(&identity.serial) != aErrNone || system.getModel(&model) != aErrNone)
        return std::nullopt;
    identity.model = aDefs_GetModelName(model);
    identity.firmware = std::move(*firmware);
    return identity;
}

VerifyReport _verify_update(UpdaterDisplayInterface& display, const VerifyTarget& target) {
    VerifyReport report;
    report.serial = target.serial;
    report.expected_version = target.expected.version;
    report.expected_build = target.expected.build;
    report.expected_model = target.model;
    report.timeout_s = target.timeout_s;
    const uint64_t deadline = aTime_GetMSTicks() + static_cast<uint64_t>(target.timeout_s) * 1000;
    std::optional<RunningIdentity> running;
    for (unsigned attempt = 1; !running; ++attempt) {
        display.update_spinner(true, kSpinnerLabel);
        Module module(target.module_address, 0);
        if (_disableFlux(module, display) == aErrNone && connectOnce(display, module, target, attempt) == aErrNone)
            running = _read_identity(module);
        module.disconnect();
        const uint64_t now = aTime_GetMSTicks();
        if (running || now >= deadline || _stop_waits_requested())
            break;
        Log::log(DEBUG_Updater, "Device %08X not back yet (attempt %u).\n", target.serial, attempt);
        aTime_MSSleep(static_cast<unsigned>(std::min<uint64_t>(kRetryPauseMs, deadline - now)));
    }
    display.update_spinner(false, kSpinnerLabel);
    // Cut short by a stop request: the caller says so, not a time-out.
    if (!running && _stop_waits_requested())
        return report;
    if (running) {
        report.running_serial = running->serial;
        report.model = running->model;
        report.version = running->firmware.version;
        report.build = running->firmware.build;
        // A device that answers for the serial number may still be another
        // one (another module at the address behind a router) or another model.
        const bool same = running->serial == target.serial &&
                          (target.model.empty() || running->model == target.model) &&
                          running->firmware.version == target.expected.version &&
                          running->firmware.build == target.expected.build;
        report.outcome = same ? VerifyReport::VERIFIED : VerifyReport::MISMATCH;
    }
    // Where a device that is not back waits is said first, so that it names
    // the failure; the verification's own outcome follows.
    if (!running)
        _report_device_whereabouts(display, target.serial, target.usb_port);
    display.verify_result(report);
    return report;
}
