// base64_decode over arbitrary server text: never reads or writes out of
// bounds, and whatever it accepts has the length the padding implies.
// Bytes encoded and decoded again come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly `size` bytes, so a read past the end is caught.
    std::unique_ptr<char[]> text(new char[size ? size : 1]);
    if (size) memcpy(text.get(), data, size);

    size_t decoded_length = 0;
    auto decoded = base64_decode(text.get(), size, &decoded_length);
    if (decoded) {
        size_t padding = 0;
        if (size >= 1 && text[size - 1] == '=') ++padding;
        if (size >= 2 && text[size - 2] == '=') ++padding;
        if (decoded_length != size / 4 * 3 - padding || decoded[decoded_length] != 0) abort();
    }

    size_t encoded_length = 0;
    auto encoded = base64_encode(data, size, &encoded_length);
    size_t round_length = 0;
    auto round = base64_decode(encoded.get(), encoded_length, &round_length);
    if (!round || round_length != size || (size && memcmp(round.get(), data, size) != 0)) abort();
    return 0;
}
