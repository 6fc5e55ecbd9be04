#pragma once
/**
 * @file aVersion.h
 * @brief Versions: the library's own release number (compile time) and the
 * protocol version it speaks (run time), and packed firmware versions.
 *
 * Two numbers, on purpose:
 * - VORLESTAN_VERSION_MAJOR/MINOR/PATCH is this library's release, the
 *   number of its pkg-config and CMake packages; the major number is the
 *   one in the shared library's SONAME (libvorlestan.so.2) and changes only
 *   when a program built against an older release could break. Test it
 *   with `#if VORLESTAN_VERSION >= VORLESTAN_MAKE_VERSION(2, 0, 0)`.
 * - aVERSION_MAJOR/MINOR/PATCH, and aVersion_GetString() at run time, is the
 *   version of the device protocol and programming interface the library
 *   implements (2.12.4); devices and sharing servers compare against it.
 *
 * Every call here may be made from any thread.
 */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aExport.h"
#include "aError.h"

/// Major number of this library's release (the SONAME's number).
#define VORLESTAN_VERSION_MAJOR 2
/// Minor number of this library's release: raised by additions.
#define VORLESTAN_VERSION_MINOR 0
/// Patch number of this library's release: raised by fixes.
#define VORLESTAN_VERSION_PATCH 0
/// One comparable number from a release's three parts.
#define VORLESTAN_MAKE_VERSION(major, minor, patch) (((major) * 1000000L) + ((minor) * 1000L) + (patch))
/// This library's release as one number, for `#if`.
#define VORLESTAN_VERSION \
    VORLESTAN_MAKE_VERSION(VORLESTAN_VERSION_MAJOR, VORLESTAN_VERSION_MINOR, VORLESTAN_VERSION_PATCH)

/// Major number of the protocol version the library implements.
#define aVERSION_MAJOR 2
/// Minor number of the protocol version the library implements.
#define aVERSION_MINOR 12
/// Patch number of the protocol version the library implements.
#define aVERSION_PATCH 4
/// Separator between minor and patch in the version text.
#define aVERSION_PHASE "."

VORLESTAN_API_BEGIN

/// Library features: (name, description) pairs; NUM_FEATS of them. Static
/// data, never to be freed.
extern const char* const FEATS[][2];
/// Number of entries of FEATS.
extern const size_t NUM_FEATS;

/// True when a packed firmware version uses the legacy layout (below 2.15).
bool aVersion_IsLegacyFormat(uint32_t packed);

/// Major number of a packed firmware version, in either layout.
uint8_t aVersion_ParseMajor(uint32_t packed);
/// Minor number of a packed firmware version, in either layout.
uint8_t aVersion_ParseMinor(uint32_t packed);
/// Patch number of a packed firmware version: bits 0-23 in the legacy
/// layout, bits 0-7 in the current one.
uint32_t aVersion_ParsePatch(uint32_t packed);

/// Formats "major.minor.patch" of a packed version into buffer (size bytes,
/// NUL-terminated); returns the formatter's count, -1 for a null buffer.
int aVersion_ParseString(uint32_t packed, char* buffer, size_t size);

/// Packs a version: the current layout above 2.14, the legacy one otherwise.
uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch);

/// aVERSION_MAJOR, at run time.
uint8_t aVersion_GetMajor(void);
/// aVERSION_MINOR, at run time.
uint8_t aVersion_GetMinor(void);
/// aVERSION_PATCH, at run time.
uint8_t aVersion_GetPatch(void);

/// The protocol version text ("2.12.4"), built once into a static buffer
/// that lives as long as the library; never free it.
const char* aVersion_GetString(void);

/// True when major.minor.patch is at least wantMajor.wantMinor.wantPatch.
bool aVersion_IsAtLeastCompare(uint8_t major, uint8_t minor, uint8_t patch, uint8_t wantMajor,
                               uint8_t wantMinor, uint8_t wantPatch);

/// True when the protocol version is at least the given one.
bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch);

/// True when name is the name of a library feature.
bool aVersion_HasFeature(const char* name);

/// New text "name - description" per feature, one per line, owned by the
/// caller: release it with aVersion_DestroyFeatureList. Null when memory runs out.
char* aVersion_GetFeatureList(void);
/// Frees a list from aVersion_GetFeatureList and nulls the caller's pointer;
/// aErrParam when the pointer or the list is null.
aErr aVersion_DestroyFeatureList(char** list);

VORLESTAN_API_END
