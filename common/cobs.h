#ifndef TESSAROID_COBS_H
#define TESSAROID_COBS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Consistent Overhead Byte Stuffing. The encoding holds no 0x00 byte, so a
 * 0x00 can delimit frames. */

/* Largest encoded size of length bytes. */
#define COBS_ENCODED_MAX(length) ((length) + (length) / 254 + 1)

/* Encodes length bytes into destination (room for COBS_ENCODED_MAX(length)
 * bytes); returns the encoded length. Source and destination must not
 * overlap; 0 for a null pointer. */
size_t cobs_encode(const uint8_t* source, size_t length, uint8_t* destination);

/* Encodes the first length bytes of buffer within buffer, which must have
 * room for COBS_ENCODED_MAX(length) bytes; returns the encoded length. */
size_t cobs_encode_inplace(uint8_t* buffer, size_t length);

/* Decodes length encoded bytes into destination (room for length bytes);
 * returns the decoded length, or 0 when the input is not a valid encoding
 * (a code byte pointing past the end, or a 0x00 byte). */
size_t cobs_decode(const uint8_t* source, size_t length, uint8_t* destination);

/* Decodes within buffer; same results as cobs_decode. */
size_t cobs_decode_inplace(uint8_t* buffer, size_t length);

#ifdef __cplusplus
}
#endif

#endif
