#pragma once
#include <chrono>
#include <cstdint>

#include "Log.h"

// The step the calling thread's command reached last ("" before the first):
// one thread runs one device's workflow, so a run cut short can say where.
inline const char*& _phase_slot() {
    thread_local const char* phase = "";
    return phase;
}
inline const char* _phase_reached() { return _phase_slot(); }

// Marks the start of a step of a long command (connect, loader, firmware,
// ...) for the calling thread and, when the Updater package is logged, with
// a monotonic timestamp, so the benchmarks can say where the command's time
// goes.
inline void _mark_phase(const char* name) {
    _phase_slot() = name;
    if (!Log::IsActive(DEBUG_Updater))
        return;
    using namespace std::chrono;
    const auto now = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    Log::log(DEBUG_Updater, "Phase %s at %llu us\n", name, static_cast<unsigned long long>(now));
}
