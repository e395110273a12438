/*
 * Builds device packets either whole, from an address and data, or byte by byte as they arrive,
 * and turns them back into wire bytes. During assembly the fields filled so far and the counter
 * curSize decide whether the next byte is address, length or data; the packet is complete once
 * curSize equals dataSize + 2. Creation from data sets the same counter, so such packets are
 * complete from the start.
 */
#include "aPacket.h"

#include <stdlib.h>
#include <string.h>

namespace {

const aPacket kTemplate = {aPACKET_CHECK, 0, 0, 0, {0}};

aPacket* sAllocate() {
    aPacket* packet = static_cast<aPacket*>(malloc(sizeof(aPacket)));
    if (packet) *packet = kTemplate;
    return packet;
}

// A packet too short to hold the byte gives aErrPacket: with dataSize 1 the command can be read,
// but option and index cannot.
aErr sDataByte(const aPacket* packet, uint8_t* out, uint8_t index, uint8_t mask) {
    if (!out) return aErrParam;
    if (!aVALIDPACKET(packet) || packet->dataSize <= index) return aErrPacket;
    *out = packet->data[index] & mask;
    return aErrNone;
}

}  // namespace

aPacket* aPacket_Create(void) {
    return sAllocate();
}

aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data) {
    if (!data || length > aPACKET_MAX_DATA) return NULL;
    aPacket* packet = sAllocate();
    if (!packet) return NULL;
    packet->address = address;
    packet->dataSize = length;
    packet->curSize = static_cast<uint8_t>(length + 2);
    memcpy(packet->data, data, length);
    return packet;
}

aPacket* aPacket_Copy(const aPacket* packet) {
    if (!aVALIDPACKET(packet)) return NULL;
    return aPacket_CreateWithData(packet->address, packet->dataSize, packet->data);
}

aErr aPacket_Destroy(aPacket** packet) {
    if (!packet || !*packet) return aErrParam;
    (*packet)->check = 0; /* poison: a stale pointer fails aVALIDPACKET */
    free(*packet);
    *packet = NULL;
    return aErrNone;
}

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* command) {
    return sDataByte(packet, command, 0, 0xFF);
}

aErr aPacket_GetOption(const aPacket* packet, uint8_t* option) {
    return sDataByte(packet, option, 1, 0x3F);
}

aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index) {
    return sDataByte(packet, index, 2, 0x1F);
}

aErr aPacket_Reset(aPacket* packet) {
    if (!aVALIDPACKET(packet)) return aErrParam;
    *packet = kTemplate;
    return aErrNone;
}

// Bytes 5, 2, 7, 9 give address 5, dataSize 2, data[0] 7 and data[1] 9; curSize ends at 4, so the
// packet is complete.
aErr aPacket_AddByte(aPacket* packet, uint8_t byte) {
    if (!aVALIDPACKET(packet)) return aErrParam;
    if (packet->curSize >= aPACKET_MAX_WIRE) {
        /* The counter stops at its limit so that it can never wrap around. */
        return aErrOverrun;
    }
    packet->curSize++;
    if (packet->address == 0) {
        if (byte == 0) {
            packet->curSize--; /* the address is still unset */
            return aErrPacket;
        }
        packet->address = byte;
        return aErrNone;
    }
    // curSize is tested too because a length of 0 leaves dataSize at 0: a further byte then has
    // curSize 3 and is refused below, not taken as a new length.
    if (packet->dataSize == 0 && packet->curSize == 2) {
        packet->dataSize = byte;
        return byte > aPACKET_MAX_DATA ? aErrPacket : aErrNone;
    }
    if (packet->dataSize > aPACKET_MAX_DATA || packet->curSize > packet->dataSize + 2)
        return aErrPacket;
    packet->data[packet->curSize - 3] = byte;
    return aErrNone;
}

bool aPacket_IsComplete(const aPacket* packet) {
    return aVALIDPACKET(packet) && packet->curSize == packet->dataSize + 2;
}

aErr aPacket_GetBytes(const aPacket* packet, uint8_t* buffer, size_t bufferLength,
                      size_t* written) {
    if (!aVALIDPACKET(packet) || !buffer) return aErrParam;
    const size_t size = static_cast<size_t>(packet->dataSize) + 2;
    // dataSize can exceed the limit after AddByte has refused a length, so it is tested before the
    // copy reads from data.
    if (bufferLength < size || packet->dataSize > aPACKET_MAX_DATA) return aErrOverrun;
    buffer[0] = packet->address;
    buffer[1] = packet->dataSize;
    memcpy(buffer + 2, packet->data, packet->dataSize);
    if (written) *written = size;
    return aErrNone;
}
