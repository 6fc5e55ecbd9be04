#pragma once
#include <cstdint>
#include <optional>

#include "Updater.h"
#include "UpdaterStore.h"

// What the update server answered for a chip's fingerprint, kept in the
// device's store directory so that the same chip can be recovered later
// without the server.
struct RecoveryInfo {
    uint32_t serial = 0;
    uint32_t build = 0;
};

// Keeps info under the fingerprint in the directory of info.serial; throws
// std::runtime_error when the store cannot be written.
void _keep_recovery_info(UpdaterStore& store, const Fingerprint& fingerprint, const RecoveryInfo& info);

// The answer kept for the fingerprint, or none when no device directory
// holds one, or when directories disagree: a chip is never given another
// device's identity by guess.
std::optional<RecoveryInfo> _recall_recovery_info(UpdaterStore& store, const Fingerprint& fingerprint);
