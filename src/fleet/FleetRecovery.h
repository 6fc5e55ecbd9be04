#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DeviceLock.h"
#include "Fleet.h"
#include "UpdaterDisplayInterface.h"

// The recovery half of a fleet run with --recover: where chips wait in a
// boot ROM or a liveloader, and bringing one back as the device it is.

// The places a recovery looks: "USB:PORT" for every i.MX boot ROM and every
// device of ours with the unprogrammed serial number (a liveloader) on USB,
// and each of the plan's recovery ports.
std::vector<std::string> _recovery_sites(const FleetPlan& plan);

// The port a site names: the USB port path of "USB:1-2.3", else the site.
std::string _site_port(const std::string& site);

// How a recovery at a site ended.
struct SiteRecovery {
    bool ok = false;         // recovered, and back running its firmware
    bool left_alone = false; // the chip is a device this run does not take
    uint32_t serial = 0;     // the device, once the server or store named it
    // The device's lock, taken once it was named; held through its update.
    std::unique_ptr<DeviceLock> lock;
};

// Decides, once a chip is named, whether the run takes it (and claims it):
// false with the reason reported, or with left_alone set by the caller.
using SiteAdmit = std::function<bool(uint32_t serial, UpdaterDisplayInterface& out, bool& left_alone)>;

// Recovers the chip at site, reporting through out, waiting for it to run
// its firmware again. admit is asked before anything is written to it.
SiteRecovery _recover_site(const FleetPlan& plan, const std::string& site, UpdaterDisplayInterface& out,
                           const SiteAdmit& admit);
