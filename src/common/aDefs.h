#pragma once
/**
 * @file aDefs.h
 * @brief Command bytes of the device protocol, and model names.
 */
#include <stdint.h>

#include "aExport.h"

/// @name Command bytes (data[0] of a packet) that the library sends or matches.
///@{
#define cmdHEARTBEAT 0  ///< heartbeat between device and host
#define cmdSYSTEM 3     ///< the system entity (SystemClass)
#define cmdSLOT 4       ///< store slots
#define cmdI2C 8        ///< raw I2C transfers (I2CClass)
#define cmdDEBUG 23     ///< echo test
#define cmdINFO 73      ///< module information queries
#define cmdSTORE 92     ///< store operations
#define cmdSTREAM 93    ///< streaming control
#define cmdFACTORY 94   ///< factory data
#define cmdUPGRADE 95   ///< firmware upgrade
///@}

/// @name Sub-codes of cmdINFO in data[1].
///@{
#define INFO_BUILD 0xFF              ///< build number
#define INFO_HAS_UEI 1               ///< whether the module has a UEI
#define INFO_CLASS_QUANTITY 4        ///< entities of a class
#define INFO_SUBCLASS_QUANTITY 5     ///< subentities of an entity
#define INFO_ENTITY_GROUP 6          ///< group of an entity
///@}

VORLESTAN_API_BEGIN

/// Name of a device model number, static text; "Unknown" for numbers outside
/// the table. Any thread.
const char* aDefs_GetModelName(uint8_t model);

VORLESTAN_API_END
