#ifndef TESSAROID_ABYTEORDER_H
#define TESSAROID_ABYTEORDER_H

/* Integers in byte buffers, written out byte by byte so that they read the
 * same on any host. Big-endian (network order) is the module protocol's
 * order, and that of the BIRD file's fields and the boot ROMs' commands;
 * little-endian that of the discovery records, the BIRD file's block
 * headers and the i.MX boot ROM's replies. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline uint16_t aByteOrder_GetBE16(const uint8_t* p) {
    return (uint16_t)((uint16_t)p[0] << 8 | p[1]);
}

static inline uint32_t aByteOrder_GetBE32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static inline void aByteOrder_PutBE16(uint8_t* p, uint16_t value) {
    p[0] = (uint8_t)(value >> 8);
    p[1] = (uint8_t)value;
}

static inline void aByteOrder_PutBE32(uint8_t* p, uint32_t value) {
    p[0] = (uint8_t)(value >> 24);
    p[1] = (uint8_t)(value >> 16);
    p[2] = (uint8_t)(value >> 8);
    p[3] = (uint8_t)value;
}

static inline uint32_t aByteOrder_GetLE32(const uint8_t* p) {
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static inline void aByteOrder_PutLE32(uint8_t* p, uint32_t value) {
    p[0] = (uint8_t)value;
    p[1] = (uint8_t)(value >> 8);
    p[2] = (uint8_t)(value >> 16);
    p[3] = (uint8_t)(value >> 24);
}

#ifdef __cplusplus
}
#endif

#endif
