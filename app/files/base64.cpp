/*
 * Converts between bytes and base64 text, with encoding_table as the one alphabet for both
 * directions: the encoder indexes it, and the decoder looks characters up in an inverse built from
 * it on first use. Both move groups of three bytes or four characters through a 24-bit value, and
 * both compute the exact result length before allocating.
 */
#include "base64.h"

#include <array>
#include <cstdint>

namespace {

const char encoding_table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Count of "=" by input_length % 3: a lone last byte needs two, a pair needs one, a full group
// none.
const int mod_table[] = {0, 2, 1};

constexpr int8_t kInvalid = -1;

std::array<int8_t, 256> sDecodingTable() {
    std::array<int8_t, 256> table{};
    table.fill(kInvalid);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(encoding_table[i])] = int8_t(i);
    return table;
}

}  // namespace

std::unique_ptr<unsigned char[]> base64_decode(const char* data, size_t input_length,
                                               size_t* output_length) {
    if (!data || input_length % 4 != 0) return nullptr;
    static const std::array<int8_t, 256> decoding_table = sDecodingTable();

    size_t padding = 0;
    if (input_length >= 1 && data[input_length - 1] == '=') ++padding;
    if (input_length >= 2 && data[input_length - 2] == '=') ++padding;

    // "TQ==" gives 4 / 4 * 3 - 2 = 1 byte. Empty input gives length 0 and a buffer holding just
    // the terminator.
    const size_t length = input_length / 4 * 3 - padding;
    std::unique_ptr<unsigned char[]> decoded(new unsigned char[length + 1]);

    size_t out = 0;
    for (size_t i = 0; i < input_length; i += 4) {
        uint32_t triple = 0;
        for (size_t k = 0; k < 4; ++k) {
            const unsigned char c = static_cast<unsigned char>(data[i + k]);
            int8_t sextet;
            if (c == '=') {
                // In "TQ=A" only one "=" is counted, so the one at index 2 lies before 4 - 1 = 3
                // and the text is refused.
                if (i + k < input_length - padding) return nullptr;
                sextet = 0;
            } else {
                sextet = decoding_table[c];
                if (sextet == kInvalid) return nullptr;
            }
            triple = (triple << 6) | static_cast<uint32_t>(sextet);
        }
        // The bound on out drops the zero bytes that padding adds to the last group.
        for (int shift = 16; shift >= 0 && out < length; shift -= 8)
            decoded[out++] = static_cast<unsigned char>((triple >> shift) & 0xFF);
    }
    decoded[length] = 0;
    if (output_length) *output_length = length;
    return decoded;
}

std::unique_ptr<char[]> base64_encode(const unsigned char* data, size_t input_length,
                                      size_t* output_length) {
    const size_t length = 4 * ((input_length + 2) / 3);
    std::unique_ptr<char[]> encoded(new char[length + 1]);
    size_t out = 0;
    for (size_t i = 0; i < input_length;) {
        const uint32_t a = data[i++];
        const uint32_t b = i < input_length ? data[i++] : 0;
        const uint32_t c = i < input_length ? data[i++] : 0;
        const uint32_t triple = (a << 16) | (b << 8) | c;
        encoded[out++] = encoding_table[(triple >> 18) & 0x3F];
        encoded[out++] = encoding_table[(triple >> 12) & 0x3F];
        encoded[out++] = encoding_table[(triple >> 6) & 0x3F];
        encoded[out++] = encoding_table[triple & 0x3F];
    }
    // Absent bytes were encoded as zero bits, so the single byte 0x4D stands as "TQAA" here and
    // becomes "TQ==".
    for (int i = 0; i < mod_table[input_length % 3]; ++i) encoded[length - 1 - i] = '=';
    encoded[length] = 0;
    if (output_length) *output_length = length;
    return encoded;
}
