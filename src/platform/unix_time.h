#pragma once
#include <cstdint>


/// Wall-clock milliseconds; 0 when the clock cannot be read.
uint64_t aTime_GetMSTicks();

/// Sleeps the given milliseconds; 0 returns at once.
void aTime_MSSleep(uint64_t milliseconds);
