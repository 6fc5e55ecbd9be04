#pragma once
#include <cstddef>
#include <cstdint>

#include "aExport.h"
#include "aError.h"

VORLESTAN_API_BEGIN

#define aVERSION_MAJOR 2
#define aVERSION_MINOR 12
#define aVERSION_PATCH 4
#define aVERSION_PHASE "."

/// Library features: (name, description) pairs.
extern const char* const FEATS[][2];
extern const size_t NUM_FEATS;

/// True when a packed firmware version uses the legacy layout (below 2.15).
bool aVersion_IsLegacyFormat(uint32_t packed);

uint8_t aVersion_ParseMajor(uint32_t packed);
uint8_t aVersion_ParseMinor(uint32_t packed);
/// Bits 0-23 in the legacy layout, bits 0-7 in the current one.
uint32_t aVersion_ParsePatch(uint32_t packed);

/// Formats "major.minor.patch" into buffer; returns the formatter's count.
int aVersion_ParseString(uint32_t packed, char* buffer, size_t size);

/// Packs a version: the current layout above 2.14, the legacy one otherwise.
uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch);

uint8_t aVersion_GetMajor();
uint8_t aVersion_GetMinor();
uint8_t aVersion_GetPatch();

/// The library version text, built once into a static buffer.
const char* aVersion_GetString();

/// True when major.minor.patch is at least wantMajor.wantMinor.wantPatch.
bool aVersion_IsAtLeastCompare(uint8_t major, uint8_t minor, uint8_t patch, uint8_t wantMajor,
                               uint8_t wantMinor, uint8_t wantPatch);

/// True when the library version is at least the given one.
bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch);

/// True when name is the name of a library feature.
bool aVersion_HasFeature(const char* name);

/// New text "name - description" per feature, one per line; release it with
/// aVersion_DestroyFeatureList. Null when memory runs out.
char* aVersion_GetFeatureList();
aErr aVersion_DestroyFeatureList(char** list);

VORLESTAN_API_END
