// COBS decoder on arbitrary input: both forms agree, never write past the
// input's size, and whatever decodes re-encodes to something that decodes
// to the same bytes.

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cobs.h"
#include "fuzz_framing_entries.h"

int FuzzCobsDecode(const uint8_t* data, size_t size) {
    // Exact-size heap copies, so any access past the end is caught.
    uint8_t* input = static_cast<uint8_t*>(malloc(size ? size : 1));
    uint8_t* output = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (!input || !output) abort();
    memcpy(input, data, size);
    const size_t decoded = cobs_decode(input, size, output);
    if (decoded > size) abort();
    const size_t inPlace = cobs_decode_inplace(input, size);
    if (inPlace != decoded || memcmp(input, output, decoded) != 0) abort();

    if (decoded > 0) {
        std::vector<uint8_t> encoded(COBS_ENCODED_MAX(decoded));
        const size_t length = cobs_encode(output, decoded, encoded.data());
        if (length > encoded.size() || memchr(encoded.data(), 0, length)) abort();
        std::vector<uint8_t> again(length);
        if (cobs_decode(encoded.data(), length, again.data()) != decoded ||
            memcmp(again.data(), output, decoded) != 0)
            abort();
    }
    free(input);
    free(output);
    return 0;
}
