#pragma once
#include <atomic>
#include <cstdint>

#include "aError.h"
#include "unix_file.h"
#include "unix_thread.h"

#define aLOGGERCHECK 0xDEED

/// Called over and over on the logger's thread while the logger is enabled;
/// it paces the loop itself (sleeping when it has nothing to write).
typedef void (*aLoggerProc)(aFile* file, uint32_t ref);

/// A thread that drains something (a link's packet log) into a file through
/// the caller's procedure.
typedef struct aLogger {
    uint16_t check;
    uint32_t ref;
    aLoggerProc proc;
    aFile* file;
    aThread* thread;
    std::atomic<bool> enabled;
} aLogger;

inline bool aVALIDLOGGER(const aLogger* logger) {
    return logger != nullptr && logger->check == aLOGGERCHECK;
}

/// A logger writing to path (opened to append, unbuffered); null for a null
/// procedure or path, or when the file cannot be opened.
aLogger* aLogger_Create(uint32_t ref, aLoggerProc proc, const char* path);

/// Starts the thread; aErrNone when it already runs; aErrResource when it
/// cannot start.
aErr aLogger_Enable(aLogger* logger);

/// Ends the thread and waits for it. Called on the logger's own thread, or on
/// a logger that is not enabled, it does nothing and gives aErrNone.
aErr aLogger_Disable(aLogger* logger);

/// Disables the logger, closes its file, frees it and nulls the caller's
/// pointer. An invalid logger is ignored. aErrBusy (nothing done) when called
/// on the logger's own thread while it runs, which cannot end itself.
aErr aLogger_Destroy(aLogger** logger);
