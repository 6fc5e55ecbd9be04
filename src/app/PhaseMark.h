#pragma once
#include <chrono>
#include <cstdint>

#include "Log.h"

// Marks the start of a step of a long command (connect, loader, firmware,
// ...) with a monotonic timestamp, so the benchmarks can say where the
// command's time goes. Written only when the Updater package is logged.
inline void _mark_phase(const char* name) {
    if (!Log::IsActive(DEBUG_Updater))
        return;
    using namespace std::chrono;
    const auto now = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    Log::log(DEBUG_Updater, "Phase %s at %llu us\n", name, static_cast<unsigned long long>(now));
}
