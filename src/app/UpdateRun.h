#pragma once
#include <cstdint>
#include <string>

#include "BirdFile.h"
#include "UpdateHistory.h"
#include "UpdateVerify.h"
#include "UpdaterDisplayInterface.h"

// One -U, -U -t RECOVER or -G as its history record sees it, filled in by
// the workflow as it goes. Only a run that reached the device (or, for a
// download, the store) is recorded.
struct UpdateRun {
    explicit UpdateRun(const char* action);

    HistoryRecord record;
    uint32_t serial = 0;
    bool reached = false;
    // A stop request cut the run short (see StopRequest.h).
    bool interrupted = false;
    uint64_t started_ms = 0;
    // Where the device was reached, for finding it again after the reboot.
    VerifyTarget target;

    // The image about to be sent: its version, file and the hash and size of
    // the firmware blocks as they go out (personalised or decoded already).
    void DescribeImage(const BirdFile& image, const std::string& file);
    // The run is about to change the device: it is recorded from here on.
    void Reached(uint32_t device_serial, const BirdFile& image, const std::string& file, const char* transport);
};

// Completes the record (time taken, outcome, the error line of a failed run)
// and appends it to the device's history in the store under store_directory.
// A run that never reached anything is not recorded. A failure to record is
// reported, and does not change the run's outcome.
void _record_run(UpdaterDisplayInterface& display, const std::string& store_directory, UpdateRun& run, bool ok,
                 const std::string& error);

// A stop request cut the run short: says so with the step it stopped in, and
// marks the run so that its record has the error "interrupted" and that step.
void _report_interrupted(UpdaterDisplayInterface& display, UpdateRun& run);
