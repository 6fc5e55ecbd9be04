#pragma once
#include <cstdint>

#include "aExport.h"

VORLESTAN_API_BEGIN

/// Wall-clock milliseconds; 0 when the clock cannot be read.
uint64_t aTime_GetMSTicks();

/// Sleeps the given milliseconds; 0 returns at once.
void aTime_MSSleep(uint64_t milliseconds);

VORLESTAN_API_END
