/*
 * Builds a run's history record as its workflow proceeds. The constructor stamps the time, host,
 * user and start ticks, and Reached marks the device and describes the image. _record_run fills in
 * the outcome and appends the record, but only after Reached has set a nonzero serial.
 */
#include "UpdateRun.h"

#include <stdexcept>

#include "PhaseMark.h"
#include "UpdaterStore.h"
#include "unix_time.h"

UpdateRun::UpdateRun(const char* action) : started_ms(aTime_GetMSTicks()) {
    record.time = UpdateHistory::Now();
    record.action = action;
    record.host = UpdateHistory::LocalHost();
    record.user = UpdateHistory::LocalUser();
}

void UpdateRun::DescribeImage(const BirdFile& image, const std::string& file) {
    record.to = HistoryVersion{image.GetVersion(), image.GetBuild()};
    // Verification compares against the same version and build that the record stores.
    target.expected = *record.to;
    // An empty file name falls back to the image's own path.
    record.file = file.empty() ? image.Path() : file;
    std::vector<std::pair<const unsigned char*, size_t>> parts;
    // Reset first, so describing a second image does not add to the earlier total; only firmware
    // blocks are counted.
    record.bytes = 0;
    for (const BirdBlock& block : image.FindBlocks(BLOCK_TYPE_FIRMWARE)) {
        parts.emplace_back(block.data, block.length);
        record.bytes += block.length;
    }
    record.sha256 = UpdateHistory::Sha256(parts);
}

void UpdateRun::Reached(uint32_t device_serial, const BirdFile& image, const std::string& file,
                        const char* transport) {
    serial = device_serial;
    reached = true;
    record.transport = transport;
    DescribeImage(image, file);
}

void _record_run(UpdaterDisplayInterface& display, const std::string& store_directory, UpdateRun& run, bool ok,
                 const std::string& error) {
    // The elapsed time is filled in even for runs that are not recorded.
    run.record.seconds = static_cast<double>(aTime_GetMSTicks() - run.started_ms) / 1000.0;
    // A serial of 0 is not recorded either.
    if (!run.reached || run.serial == 0)
        return;
    run.record.ok = ok;
    run.record.error = ok ? std::string() : error;
    std::string failure;
    try {
        UpdaterStore store(store_directory.c_str());
        UpdaterStoreItem device = store.AddDevice(run.serial);
        // Append reports failure through failure, and the store may throw; both cases end in the
        // single warning below.
        if (UpdateHistory(device.FullPath()).Append(UpdateHistory::ToJson(run.record), failure))
            return;
    } catch (const std::runtime_error& e) {
        failure = e.what();
    }
    display.warn("Could not record the run in the device's history: %s", failure.c_str());
}

void _report_interrupted(UpdaterDisplayInterface& display, UpdateRun& run) {
    run.interrupted = true;
    display.fail("interrupted");
    const char* step = _phase_reached();
    // Before any _mark_phase the phase is "", so the message names the "first" step.
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Interrupted during the %s step", *step ? step : "first");
}
