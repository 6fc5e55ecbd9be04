#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "FleetDisplay.h"
#include "UpdaterDisplayInterface.h"
#include "discover.h"

// Station mode: how many more times a device that failed is tried when it is
// plugged in again.
constexpr unsigned FLEET_STATION_RETRIES = 2;

// What a fleet run (-U --all or --devices) is asked to do.
struct FleetPlan {
    std::string server_url;
    std::string store_directory;
    // --all: every device on this transport, or behind router_serial.
    bool all = false;
    // 0 when not given: USB for --all, any transport behind a router, and
    // USB then TCP/IP for a device of --devices.
    linkType type = static_cast<linkType>(0);
    uint32_t router_serial = 0;
    // --devices: these serial numbers, each found as a single -U finds it
    // (behind router_serial when that is given).
    std::vector<uint32_t> serials;
    uint32_t build = 0;  // 0: each device's own choice
    std::string file;    // a generic image for every device
    unsigned jobs = 4;
    bool force = false;
    bool verify = true;
    unsigned verify_timeout_s = 30;
    bool uei_bytes_load = true;
    bool override = false;
    // Station mode: keep watching for new devices; stop once max devices
    // ended updated or already current (0: never). A device that failed
    // counts only once it is tried again and succeeds.
    bool wait = false;
    unsigned max = 0;
    // --recover: chips waiting in a boot ROM or a liveloader (i.MX boot ROMs
    // and liveloaders on USB, LPC boot ROMs on recovery_ports) are recovered
    // and then updated; a device that falls into one during its update is
    // recovered at its port and updated again.
    bool recover = false;
    std::vector<std::string> recovery_ports;
    unsigned baud = 115200;  // the LPC recovery's rate
};

// Runs the plan, reporting through output; display takes the errors that
// stop the run before any device starts. Returns the exit status: 0 only
// when every device ended updated (and verified) or already current.
// summarised tells whether the run got as far as its summary.
int _run_fleet(const FleetPlan& plan, FleetOutput::Style style, UpdaterDisplayInterface& display, bool& summarised);
