#pragma once
#include <cstdint>

#include "aExport.h"

VORLESTAN_API_BEGIN

/// Command bytes (data[0]) that the library sends or matches.
#define cmdHEARTBEAT 0
#define cmdSYSTEM 3
#define cmdSLOT 4
#define cmdI2C 8
#define cmdDEBUG 23
#define cmdINFO 73
#define cmdSTORE 92
#define cmdSTREAM 93
#define cmdFACTORY 94
#define cmdUPGRADE 95

/// Sub-codes of cmdINFO in data[1].
#define INFO_BUILD 0xFF
#define INFO_HAS_UEI 1
#define INFO_CLASS_QUANTITY 4
#define INFO_SUBCLASS_QUANTITY 5
#define INFO_ENTITY_GROUP 6

/// Name of a device model number; "Unknown" for numbers outside the table.
const char* aDefs_GetModelName(uint8_t model);

VORLESTAN_API_END
