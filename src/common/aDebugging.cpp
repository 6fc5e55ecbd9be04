/*
 * Holds the diagnostics switch and area mask, and prints a formatted message to standard error,
 * flushed at once, only when both let the message's area through.
 */
#include "aDebugging.h"

#include <cstdarg>
#include <cstdio>

bool aVorlestanDebuggingEnable = false;
uint32_t aVorlestanDebuggingLevel = 0;

bool aDebug_Enabled(uint32_t area) {
    // An area value with several bits passes when any one of them is also set in the level.
    return aVorlestanDebuggingEnable && (aVorlestanDebuggingLevel & area) != 0;
}

void aDebug_Printf(uint32_t area, const char* format, ...) {
    if (!format || !aDebug_Enabled(area)) return;
    va_list arguments;
    va_start(arguments, format);
    // Standard error: standard output may carry a program's machine-readable lines.
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fflush(stderr);
}
