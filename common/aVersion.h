#ifndef TESSAROID_AVERSION_H
#define TESSAROID_AVERSION_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

#define aVERSION_MAJOR 2
#define aVERSION_MINOR 12
#define aVERSION_PATCH 2
#define aVERSION_PHASE "."

/* Packed firmware versions: the current layout (2.15 and later) is
 * 0x2F, major, minor, patch from the top byte down; the legacy layout is
 * major:4, minor:4, patch:24. The top byte decides which one a word uses. */
uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch);
bool aVersion_IsLegacyFormat(uint32_t packed);
uint8_t aVersion_ParseMajor(uint32_t packed);
uint8_t aVersion_ParseMinor(uint32_t packed);
uint32_t aVersion_ParsePatch(uint32_t packed);
/* "%d.%d.%d" of the packed version; returns what snprintf returned. */
int aVersion_ParseString(uint32_t packed, char* buffer, size_t size);

/* The library's own version. */
uint8_t aVersion_GetMajor(void);
uint8_t aVersion_GetMinor(void);
uint8_t aVersion_GetPatch(void);
const char* aVersion_GetString(void);
bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch);
bool aVersion_IsAtLeastCompare(uint8_t aMajor, uint8_t aMinor, uint8_t aPatch, uint8_t bMajor,
                               uint8_t bMinor, uint8_t bPatch);

bool aVersion_HasFeature(const char* name);
/* "name - description" lines joined by "\n"; release with DestroyFeatureList. */
char* aVersion_GetFeatureList(void);
aErr aVersion_DestroyFeatureList(char** list);

#ifdef __cplusplus
}
#endif

#endif
