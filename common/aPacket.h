#ifndef TESSAROID_APACKET_H
#define TESSAROID_APACKET_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

#define aPACKET_MAX_DATA 28
#define aPACKET_MAX_WIRE (aPACKET_MAX_DATA + 2)
#define aPACKET_CHECK 0xBEEF

/* One device packet. On the wire: address, length, data. */
typedef struct aPacket {
    uint16_t check;   /* validity tag, aPACKET_CHECK while alive */
    uint8_t curSize;  /* bytes added during assembly, header included */
    uint8_t address;  /* module address; 0 = not yet set while assembling */
    uint8_t dataSize; /* 0 to 28 */
    uint8_t data[aPACKET_MAX_DATA];
} aPacket;

#define aVALIDPACKET(p) ((p) != NULL && (p)->check == aPACKET_CHECK)

aPacket* aPacket_Create(void);
aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data);
aPacket* aPacket_Copy(const aPacket* packet);
aErr aPacket_Destroy(aPacket** packet);

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* command);
aErr aPacket_GetOption(const aPacket* packet, uint8_t* option);
aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index);

aErr aPacket_Reset(aPacket* packet);
/* Adds one received byte; on any error the caller resets the packet. */
aErr aPacket_AddByte(aPacket* packet, uint8_t byte);
bool aPacket_IsComplete(const aPacket* packet);
/* Serialises address, length and data into buffer. */
aErr aPacket_GetBytes(const aPacket* packet, uint8_t* buffer, size_t bufferLength, size_t* written);

#ifdef __cplusplus
}
#endif

#endif
