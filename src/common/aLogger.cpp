/*
 * Runs a caller's procedure over and over on a thread of its own, against an unbuffered append
 * file, until the logger is disabled. Create opens the file and fills the record. Enable starts
 * sLoggerProcess, which loops while the atomic enabled flag holds. Disable clears the flag and
 * waits for the thread. A thread-local pointer marks the logger's own thread, so that Disable and
 * Destroy called from inside the procedure never wait on the thread they run on.
 */
#include "aLogger.h"

#include <new>

namespace {

// The logger whose thread this is, so that a call from inside the procedure
// is recognised.
thread_local const aLogger* tCurrentLogger = nullptr;

// The marker is set before the first call and cleared after the loop. The acquire load pairs with
// Disable's release store, so the loop ends within one procedure call of it.
void* sLoggerProcess(void* argument) {
    auto* logger = static_cast<aLogger*>(argument);
    tCurrentLogger = logger;
    while (logger->enabled.load(std::memory_order_acquire)) logger->proc(logger->file, logger->ref);
    tCurrentLogger = nullptr;
    return nullptr;
}

}  // namespace

aLogger* aLogger_Create(uint32_t ref, aLoggerProc proc, const char* path) {
    if (!proc || !path) return nullptr;
    auto* logger = new (std::nothrow) aLogger;
    if (!logger) return nullptr;
    logger->file = aFile_Open(path, aFileModeAppend);
    if (!logger->file) {
        delete logger;
        return nullptr;
    }
    aFile_SetUnbuffered(logger->file);
    logger->check = aLOGGERCHECK;
    logger->ref = ref;
    logger->proc = proc;
    logger->thread = nullptr;
    logger->enabled = false;
    return logger;
}

aErr aLogger_Enable(aLogger* logger) {
    if (!aVALIDLOGGER(logger)) return aErrParam;
    if (logger->enabled.load()) return aErrNone;
    // Set before the thread starts because sLoggerProcess tests the flag first; a thread started
    // with it false would leave at once.
    logger->enabled = true;
    logger->thread = aThread_Create(sLoggerProcess, logger);
    if (!logger->thread) {
        logger->enabled = false;
        return aErrResource;
    }
    return aErrNone;
}

aErr aLogger_Disable(aLogger* logger) {
    if (!aVALIDLOGGER(logger)) return aErrParam;
    // On the logger's own thread, waiting for the thread would mean waiting for itself, so the
    // call returns and the loop carries on.
    if (!logger->enabled.load() || tCurrentLogger == logger) return aErrNone;
    logger->enabled.store(false, std::memory_order_release);
    return aThread_Destroy(&logger->thread) == 0 ? aErrNone : aErrUnknown;
}

aErr aLogger_Destroy(aLogger** logger) {
    if (!logger || !aVALIDLOGGER(*logger)) return aErrNone;
    aLogger* doomed = *logger;
    if (tCurrentLogger == doomed && doomed->enabled.load()) return aErrBusy;
    const aErr err = aLogger_Disable(doomed);
    aFile_Close(&doomed->file);
    if (err != aErrNone) return err;
    // Zeroing check makes aVALIDLOGGER refuse this record from here on.
    doomed->check = 0;
    delete doomed;
    *logger = nullptr;
    return aErrNone;
}
