/*
 * Converts firmware versions to and from a 32-bit word in either of two layouts, and answers
 * questions about the library's own version and features. The parsers all ask
 * aVersion_IsLegacyFormat which layout a word uses, so its threshold must stay in step with
 * aVersion_Pack. The feature queries walk one constant table, where a new entry is enough to make
 * a feature known.
 */
#include "aVersion.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

namespace {

struct Feature {
    const char* name;
    const char* description;
};

const Feature FEATS[] = {
    {"VERSION", "Version Query API"},
};
const size_t NUM_FEATS = sizeof(FEATS) / sizeof(FEATS[0]);

}  // namespace

uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch) {
    // The highest legacy version, 2.14, has the top byte 0x2E, which leaves 0x2F free as the
    // marker: 2.14.3 packs to 0x2E000003 and 2.15.0 to 0x2F020F00.
    if (major > 2 || (major == 2 && minor > 14))
        return 0x2F000000u | (static_cast<uint32_t>(major) << 16) |
               (static_cast<uint32_t>(minor) << 8) | patch;
    return (static_cast<uint32_t>(major & 0x0F) << 28) |
           (static_cast<uint32_t>(minor & 0x0F) << 24) | patch;
}

bool aVersion_IsLegacyFormat(uint32_t packed) {
    return (packed >> 24) < 0x2F;
}

uint8_t aVersion_ParseMajor(uint32_t packed) {
    return aVersion_IsLegacyFormat(packed) ? static_cast<uint8_t>(packed >> 28)
                                           : static_cast<uint8_t>(packed >> 16);
}

uint8_t aVersion_ParseMinor(uint32_t packed) {
    return aVersion_IsLegacyFormat(packed) ? static_cast<uint8_t>((packed >> 24) & 0x0F)
                                           : static_cast<uint8_t>(packed >> 8);
}

uint32_t aVersion_ParsePatch(uint32_t packed) {
    return aVersion_IsLegacyFormat(packed) ? (packed & 0x00FFFFFFu) : (packed & 0xFFu);
}

int aVersion_ParseString(uint32_t packed, char* buffer, size_t size) {
    if (!buffer || size == 0) return -1;
    // A result of size or more means the text was cut short.
    return snprintf(buffer, size, "%d.%d.%d", aVersion_ParseMajor(packed),
                    aVersion_ParseMinor(packed), static_cast<int>(aVersion_ParsePatch(packed)));
}

uint8_t aVersion_GetMajor(void) {
    return aVERSION_MAJOR;
}
uint8_t aVersion_GetMinor(void) {
    return aVERSION_MINOR;
}
uint8_t aVersion_GetPatch(void) {
    return aVERSION_PATCH;
}

const char* aVersion_GetString(void) {
    static char text[15];
    static std::once_flag once;
    // Formatted once even when threads race here; callers share the static buffer and must not
    // free it.
    std::call_once(once, [] {
        snprintf(text, sizeof(text), "%d.%d%s%d", aVERSION_MAJOR, aVERSION_MINOR, aVERSION_PHASE,
                 aVERSION_PATCH);
    });
    return text;
}

bool aVersion_IsAtLeastCompare(uint8_t aMajor, uint8_t aMinor, uint8_t aPatch, uint8_t bMajor,
                               uint8_t bMinor, uint8_t bPatch) {
    // The first field that differs decides: 2.12.2 is at least 2.9.5 because 12 > 9, whatever the
    // patches. Equal versions count as at least.
    if (aMajor != bMajor) return aMajor > bMajor;
    if (aMinor != bMinor) return aMinor > bMinor;
    return aPatch >= bPatch;
}

bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch) {
    return aVersion_IsAtLeastCompare(aVERSION_MAJOR, aVERSION_MINOR, aVERSION_PATCH, major, minor,
                                     patch);
}

bool aVersion_HasFeature(const char* name) {
    if (!name) return false;
    for (const Feature& f : FEATS)
        if (strcmp(f.name, name) == 0) return true;
    return false;
}

char* aVersion_GetFeatureList(void) {
    // Starts at 1 for the terminator; each entry adds 3 for " - " and 1 for a newline. The last
    // entry has no newline, so one byte stays spare.
    size_t length = 1;
    for (const Feature& f : FEATS) length += strlen(f.name) + 3 + strlen(f.description) + 1;
    char* list = static_cast<char*>(malloc(length));
    if (!list) return NULL;
    list[0] = '\0';
    for (size_t i = 0; i < NUM_FEATS; ++i) {
        if (i > 0) strcat(list, "\n");
        strcat(list, FEATS[i].name);
        strcat(list, " - ");
        strcat(list, FEATS[i].description);
    }
    return list;
}

aErr aVersion_DestroyFeatureList(char** list) {
    // The pointer is nulled below, so a second call ends here with an error instead of freeing
    // twice.
    if (!list || !*list) return aErrParam;
    free(*list);
    *list = NULL;
    return aErrNone;
}
