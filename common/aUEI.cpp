/*
 * Reads and writes the fields of UEI packets: big-endian integers, the trailer byte that ends each
 * chunk of a byte array, and the command byte that separates UEI payloads from other traffic. The
 * packet tests validate the packet before reading its data. A long array is sent by calling the
 * chunk builder repeatedly with the same offset variable.
 */
#include "aUEI.h"

#include <stddef.h>

#include "aByteOrder.h"
#include "aProtocol.h"

void aUEI_StoreShort(uint8_t* buffer, uint16_t value) {
    aByteOrder_PutBE16(buffer, value);
}

uint16_t aUEI_RetrieveShort(const uint8_t* buffer) {
    return aByteOrder_GetBE16(buffer);
}

void aUEI_StoreInt(uint8_t* buffer, uint32_t value) {
    aByteOrder_PutBE32(buffer, value);
}

uint32_t aUEI_RetrieveInt(const uint8_t* buffer) {
    return aByteOrder_GetBE32(buffer);
}

uint32_t aUEI_ModifyIntBuffer(uint32_t* words, uint32_t count) {
    if (!words) return 0;
    // Each word's bytes are read before the word is overwritten, so converting in place works; on
    // a little-endian host a second run would swap them back.
    for (uint32_t i = 0; i < count; ++i)
        words[i] = aUEI_RetrieveInt(reinterpret_cast<const uint8_t*>(&words[i]));
    return count;
}

uint8_t aUEI_getBytesSequence(const aPacket* packet) {
    if (!aVALIDPACKET(packet) || packet->dataSize == 0) return 0;
    return packet->data[packet->dataSize - 1] & ueiBYTES_SEQUENCE_MASK;
}

bool aUEI_getBytesContinue(const aPacket* packet) {
    if (!aVALIDPACKET(packet) || packet->dataSize == 0) return false;
    return (packet->data[packet->dataSize - 1] & ueiBYTES_CONTINUE) != 0;
}

bool aUEI_getBytesFullPacket(const aPacket* packet) {
    // 28 is 3 header bytes, 24 value bytes and the trailer.
    return aVALIDPACKET(packet) && (packet->dataSize == 28 || packet->dataSize == 27);
}

bool aUEI_isNotUEIPayload(const aPacket* packet) {
    if (!aVALIDPACKET(packet) || packet->dataSize == 0) return false;
    switch (packet->data[0]) {
        case cmdHEARTBEAT:
        case 1:
        case 2:
        case cmdSLOT:
        case cmdI2C:
        case 9:
        case cmdECHO:
        case 24:
        case cmdQUERY:
        case cmdFACTORY:
        case cmdUPGRADE:
        case 173:
        case 175:
            return true;
        default:
            return false;
    }
}

bool aUEI_isUEIPayload(const aPacket* packet) {
    return aVALIDPACKET(packet) && packet->dataSize > 0 && !aUEI_isNotUEIPayload(packet);
}

bool aUEI_isStreamPacket(const aPacket* packet) {
    // An acknowledgement (0xC0) has both option bits set, so it is ruled out too.
    return aUEI_isUEIPayload(packet) && packet->dataSize > 4 &&
           (packet->data[1] & (ueiOPTION_GET | ueiOPTION_SET)) == 0 &&
           (packet->data[2] & ueiSPECIFIER_STREAM) != 0;
}

void aUEI_SetTypeFromLength(uint8_t dataSize, int32_t* type) {
    if (!type) return;
    switch (dataSize) {
        case 3:
            *type = ueiVOID;
            break;
        case cmdSLOT:
            *type = ueiBYTE;
            break;
        case 5:
            *type = ueiSHORT;
            break;
        case 7:
            *type = ueiINT;
            break;
        default:
            break;
    }
}

aPacket* aUEI_CreateBytesChunk(uint8_t address, uint8_t command, uint8_t option, uint8_t specifier,
                               const uint8_t* bytes, uint32_t total, uint32_t* offset,
                               uint8_t sequence) {
    if (!offset || *offset > total || (total > 0 && !bytes)) return NULL;
    const uint32_t remaining = total - *offset;
    const uint32_t n = remaining < ueiBYTES_CHUNK ? remaining : ueiBYTES_CHUNK;
    uint8_t data[aPACKET_MAX_DATA];
    data[0] = command;
    data[1] = option;
    data[2] = specifier;
    for (uint32_t i = 0; i < n; ++i) data[3 + i] = bytes[*offset + i];
    // With 50 bytes and sequences 0, 1, 2 the chunks carry 24, 24 and 2 bytes and end in 0x80,
    // 0x81 and 0x02.
    const bool more = *offset + n < total;
    data[3 + n] =
        static_cast<uint8_t>((sequence & ueiBYTES_SEQUENCE_MASK) | (more ? ueiBYTES_CONTINUE : 0));
    aPacket* packet = aPacket_CreateWithData(address, static_cast<uint8_t>(n + 4), data);
    // The offset moves only once the packet exists, so a failed call can be repeated. The caller
    // advances the sequence and stops at offset == total, where another call would build a chunk
    // without value bytes.
    if (packet) *offset += n;
    return packet;
}
