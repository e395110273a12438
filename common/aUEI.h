#ifndef TESSAROID_AUEI_H
#define TESSAROID_AUEI_H

#include <stdbool.h>
#include <stdint.h>

#include "aPacket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Option byte */
#define ueiOPTION_MASK 0x3F
#define ueiOPTION_GET 0x40
#define ueiOPTION_SET 0x80
#define ueiOPTION_ACK 0xC0

/* Specifier byte */
#define ueiSPECIFIER_INDEX_MASK 0x1F
#define ueiSPECIFIER_REQUEST 0x20
#define ueiSPECIFIER_STREAM 0x40
#define ueiSPECIFIER_ERROR 0x80

/* Byte arrays travel in chunks of 24 value bytes plus one trailer byte. */
#define ueiBYTES_CHUNK 24
#define ueiBYTES_CONTINUE 0x80
#define ueiBYTES_SEQUENCE_MASK 0x7F

typedef enum { ueiVOID = 0, ueiBYTE = 1, ueiSHORT = 2, ueiINT = 4, ueiBYTES = 5 } ueiType;

/* One UEI request or reply in memory. */
typedef struct uei {
    uint8_t module;
    uint8_t command;
    uint8_t option;
    uint8_t specifier;
    union {
        uint8_t byteVal;
        uint16_t shortVal;
        uint32_t intVal;
        uint8_t* bytes;
    } value;
    uint8_t sequence;
    uint8_t continues;
    uint32_t bufferSize;
    uint32_t* receivedCount;
    int32_t type; /* ueiType */
} uei;

void aUEI_StoreShort(uint8_t* buffer, uint16_t value);
uint16_t aUEI_RetrieveShort(const uint8_t* buffer);
void aUEI_StoreInt(uint8_t* buffer, uint32_t value);
uint32_t aUEI_RetrieveInt(const uint8_t* buffer);
/* Converts count big-endian words in place to host order; returns count. */
uint32_t aUEI_ModifyIntBuffer(uint32_t* words, uint32_t count);

uint8_t aUEI_getBytesSequence(const aPacket* packet);
bool aUEI_getBytesContinue(const aPacket* packet);
bool aUEI_getBytesFullPacket(const aPacket* packet);

bool aUEI_isNotUEIPayload(const aPacket* packet);
bool aUEI_isUEIPayload(const aPacket* packet);
bool aUEI_isStreamPacket(const aPacket* packet);

/* Value type implied by a reply's data length: 3 void, 4 byte, 5 short,
 * 7 int. Any other length leaves *type unchanged. */
void aUEI_SetTypeFromLength(uint8_t dataSize, int32_t* type);

#ifdef __cplusplus
}
#endif

#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the chunk of a byte array that starts at *offset:
 * [command, option, specifier, up to 24 bytes, trailer]. Advances *offset;
 * the trailer carries `sequence` (mod 128) and the continue bit when bytes
 * remain. An empty array gives one packet with only the trailer 0.
 * Returns the new packet, or NULL for bad arguments or no memory. */
aPacket* aUEI_CreateBytesChunk(uint8_t address, uint8_t command, uint8_t option, uint8_t specifier,
                               const uint8_t* bytes, uint32_t total, uint32_t* offset,
                               uint8_t sequence);

#ifdef __cplusplus
}
#endif
