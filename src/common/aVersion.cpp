/*
 * Packs and unpacks firmware version numbers in two 32-bit layouts, and reports the protocol
 * version and feature table the library was built with. The legacy layout puts major in bits
 * 28-31, minor in bits 24-27 and a 24-bit patch below; the current layout puts kCurrentTag in the
 * top byte and major, minor and patch in one byte each. aVersion_IsLegacyFormat reads the top byte
 * as a legacy major and minor, and each parse function chooses its shifts from that answer. The
 * feature list is built on the heap from FEATS and must be released with
 * aVersion_DestroyFeatureList.
 */
#include "aVersion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Read as a legacy major and minor, this top byte gives 2 and 15, which aVersion_IsLegacyFormat
// reports as not legacy; that is how current-layout values are told apart.
constexpr uint32_t kCurrentTag = 0x2F000000;
constexpr const char* kFeatureSeparator = " - ";

}  // namespace

const char* const FEATS[][2] = {
    {"VERSION", "Version Query API"},
};
const size_t NUM_FEATS = sizeof(FEATS) / sizeof(FEATS[0]);

bool aVersion_IsLegacyFormat(uint32_t packed) {
    const uint32_t major = packed >> 28;
    const uint32_t minor = (packed >> 24) & 0xF;
    // Example: 0x2E000001 gives major 2, minor 14, so legacy; 0x2F020F01 gives 2 and 15, so
    // current.
    return major < 2 || (major == 2 && minor < 15);
}

uint8_t aVersion_ParseMajor(uint32_t packed) {
    return static_cast<uint8_t>(aVersion_IsLegacyFormat(packed) ? packed >> 28 : packed >> 16);
}

uint8_t aVersion_ParseMinor(uint32_t packed) {
    return static_cast<uint8_t>(aVersion_IsLegacyFormat(packed) ? (packed >> 24) & 0xF
                                                                 : packed >> 8);
}

uint32_t aVersion_ParsePatch(uint32_t packed) {
    return aVersion_IsLegacyFormat(packed) ? packed & 0xFFFFFF : packed & 0xFF;
}

int aVersion_ParseString(uint32_t packed, char* buffer, size_t size) {
    if (!buffer) return -1;
    return std::snprintf(buffer, size, "%d.%d.%d", aVersion_ParseMajor(packed),
                         aVersion_ParseMinor(packed), static_cast<int>(aVersion_ParsePatch(packed)));
}

uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch) {
    // Versions from 2.15 up take the current layout. Below that, minor keeps only its low four
    // bits and patch fills only the low 8 of the 24 legacy patch bits.
    if (major > 2 || (major == 2 && minor > 14))
        return kCurrentTag | static_cast<uint32_t>(major) << 16 | static_cast<uint32_t>(minor) << 8 |
               patch;
    return static_cast<uint32_t>(major) << 28 | static_cast<uint32_t>(minor & 0xF) << 24 | patch;
}

uint8_t aVersion_GetMajor() { return aVERSION_MAJOR; }
uint8_t aVersion_GetMinor() { return aVERSION_MINOR; }
uint8_t aVersion_GetPatch() { return aVERSION_PATCH; }

const char* aVersion_GetString() {
    static char text[15];
    static std::once_flag built;
    // call_once builds the text on the first call only, so threads racing on that first call all
    // get the same finished buffer.
    std::call_once(built, [] {
        std::memset(text, 0, sizeof text);
        std::snprintf(text, sizeof text, "%d.%d%s%d", aVERSION_MAJOR, aVERSION_MINOR,
                      aVERSION_PHASE, aVERSION_PATCH);
    });
    return text;
}

bool aVersion_IsAtLeastCompare(uint8_t major, uint8_t minor, uint8_t patch, uint8_t wantMajor,
                               uint8_t wantMinor, uint8_t wantPatch) {
    // The first part that differs decides: a higher major wins whatever minor and patch say.
    if (wantMajor != major) return wantMajor < major;
    if (wantMinor != minor) return wantMinor < minor;
    return patch >= wantPatch;
}

bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch) {
    return aVersion_IsAtLeastCompare(aVERSION_MAJOR, aVERSION_MINOR, aVERSION_PATCH, major, minor,
                                     patch);
}

bool aVersion_HasFeature(const char* name) {
    if (!name) return false;
    for (size_t i = 0; i < NUM_FEATS; ++i) {
        if (std::strcmp(FEATS[i][0], name) == 0) return true;
    }
    return false;
}

char* aVersion_GetFeatureList() {
    // One byte for the terminator, plus for each entry the name, separator, description and one
    // byte for the newline that may come before it. With the one entry: 1 + 7 + 3 + 17 + 1 = 29.
    size_t size = 1;
    for (size_t i = 0; i < NUM_FEATS; ++i)
        size += std::strlen(FEATS[i][0]) + std::strlen(kFeatureSeparator) + std::strlen(FEATS[i][1]) + 1;
    // calloc zero-fills, so the first strcat appends to an empty string.
    auto* list = static_cast<char*>(std::calloc(size, 1));
    if (!list) return nullptr;
    for (size_t i = 0; i < NUM_FEATS; ++i) {
        if (i > 0) std::strcat(list, "\n");
        std::strcat(list, FEATS[i][0]);
        std::strcat(list, kFeatureSeparator);
        std::strcat(list, FEATS[i][1]);
    }
    list[size - 1] = '\0';
    return list;
}

aErr aVersion_DestroyFeatureList(char** list) {
    if (!list || !*list) return aErrParam;
    std::free(*list);
    *list = nullptr;
    return aErrNone;
}
