#include "cobs.h"

#include <string.h>

namespace {

/* Encoder shared by both forms. In place, the input has been moved up by
 * the largest overhead first; the output then never overtakes the input. */
size_t sEncode(const uint8_t* source, size_t length, uint8_t* destination) {
    size_t out = 1;    /* next data position */
    size_t codeAt = 0; /* position of the open block's code byte */
    uint8_t code = 1;  /* run length + 1 of the open block */
    for (size_t i = 0; i < length; ++i) {
        const uint8_t byte = source[i];
        if (byte == 0) {
            destination[codeAt] = code;
            codeAt = out++;
            code = 1;
            continue;
        }
        destination[out++] = byte;
        if (++code == 0xFF) {
            destination[codeAt] = code;
            code = 1;
            if (i + 1 == length) return out; /* a full block implies no zero */
            codeAt = out++;
        }
    }
    destination[codeAt] = code;
    return out;
}

size_t sDecode(const uint8_t* source, size_t length, uint8_t* destination) {
    size_t in = 0;
    size_t out = 0;
    while (in < length) {
        const uint8_t code = source[in];
        if (code == 0 || in + code > length) return 0;
        ++in;
        for (uint8_t k = 1; k < code; ++k) {
            const uint8_t byte = source[in++];
            if (byte == 0) return 0;
            destination[out++] = byte;
        }
        if (code != 0xFF && in < length) destination[out++] = 0;
    }
    return out;
}

}  // namespace

size_t cobs_encode(const uint8_t* source, size_t length, uint8_t* destination) {
    if (!destination || (!source && length)) return 0;
    return sEncode(source, length, destination);
}

size_t cobs_encode_inplace(uint8_t* buffer, size_t length) {
    if (!buffer) return 0;
    const size_t shift = COBS_ENCODED_MAX(length) - length;
    memmove(buffer + shift, buffer, length);
    return sEncode(buffer + shift, length, buffer);
}

size_t cobs_decode(const uint8_t* source, size_t length, uint8_t* destination) {
    if (!source || !destination) return 0;
    return sDecode(source, length, destination);
}

size_t cobs_decode_inplace(uint8_t* buffer, size_t length) {
    /* Each decoded byte lands at or before the byte it came from. */
    if (!buffer) return 0;
    return sDecode(buffer, length, buffer);
}
