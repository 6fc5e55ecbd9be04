#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "Module.h"
#include "UpdateHistory.h"
#include "UpdaterDisplayInterface.h"
#include "discover.h"

// How long --verify waits for a device to come back when no time is given.
constexpr unsigned VERIFY_DEFAULT_TIMEOUT_S = 30;

// Where a device that was just updated is expected back, and what it should run.
struct VerifyTarget {
    uint32_t serial = 0;
    linkType type = static_cast<linkType>(0);  // 0: USB, then TCP/IP
    uint32_t router_serial = 0;                  // not 0: reached through this routing device
    uint8_t module_address = 0;                  // its address behind the router
    HistoryVersion expected;
    std::string model;  // the model it was before the update; empty when not known
    unsigned timeout_s = VERIFY_DEFAULT_TIMEOUT_S;
    std::string usb_port;  // USB: the port it was plugged into; empty when not known
};

// The firmware version and build a connected device reports, as -D reads
// them; nothing when it does not answer.
std::optional<HistoryVersion> _read_running_version(Quenmark::Vorlestan::Module& module);

// Who a connected device says it is and what it runs; nothing when it does
// not answer.
struct RunningIdentity {
    uint32_t serial = 0;
    std::string model;
    HistoryVersion firmware;
};
std::optional<RunningIdentity> _read_identity(Quenmark::Vorlestan::Module& module);

// Waits up to the target's time-out for the device to come back, reads who
// it is and what it runs, and compares that with the serial number, the
// model it was and the expected version and build. Reports the
// outcome through display.verify_result and returns it. Uses only its own
// module, so several devices may be verified from several threads at once.
VerifyReport _verify_update(UpdaterDisplayInterface& display, const VerifyTarget& target);
