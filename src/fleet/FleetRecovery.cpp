// Recovery inside a fleet run: the chips that wait in a boot ROM or a
// liveloader, each brought back by the single-device recovery workflow and
// named by its fingerprint before anything is written to it.
#include "FleetRecovery.h"

#include "DeviceWhereabouts.h"
#include "Updater.h"
#include "UpdaterRecovery.h"

namespace {

constexpr const char* kUsbSite = "USB:";

}  // namespace

std::string _site_port(const std::string& site) {
    std::string path;
    return _usb_recovery_port(site, &path) && !path.empty() ? path : site;
}

std::vector<std::string> _recovery_sites(const FleetPlan& plan) {
    std::vector<std::string> sites;
    for (const std::string& port : _imx_boot_rom_ports())
        sites.push_back(kUsbSite + port);
    // Liveloaders and unprogrammed devices all answer to one serial number;
    // only their ports tell them apart.
    for (const auto& [port, serial] : _our_usb_ports())
        if (serial == SERIAL_NUMBER_UNPROGRAMMED && !port.empty())
            sites.push_back(kUsbSite + port);
    for (const std::string& port : plan.recovery_ports)
        sites.push_back(port);
    return sites;
}

SiteRecovery _recover_site(const FleetPlan& plan, const std::string& site, UpdaterDisplayInterface& out,
                           const SiteAdmit& admit) {
    SiteRecovery recovery;
    Updater updater(plan.server_url, plan.store_directory, out);
    updater.Set_UEIBytes_Load(plan.uei_bytes_load);
    // The update that follows needs the device back: the recovery waits for
    // it as a verified update does.
    updater.Set_Verify(true, plan.verify_timeout_s);
    updater.Set_RecoveryLpcOnly(!_usb_recovery_port(site, nullptr));
    updater.Set_RecoveryGate([&](uint32_t serial, UpdaterDisplayInterface& gateOut) {
        if (!admit(serial, gateOut, recovery.left_alone))
            return false;
        auto lock = std::make_unique<DeviceLock>(plan.store_directory, serial);
        if (lock->state() == DeviceLock::BUSY) {
            _report_device_locked(gateOut, serial);
            return false;
        }
        recovery.serial = serial;
        recovery.lock = std::move(lock);
        return true;
    });
    recovery.ok = updater.Recover_Firmware(site, 0, plan.baud, 0, "", false);
    return recovery;
}
