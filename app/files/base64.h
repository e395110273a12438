#ifndef UPDATER_BASE64_H
#define UPDATER_BASE64_H

#include <cstddef>
#include <memory>

// Standard base64 (RFC 4648 alphabet, "=" padding). Each result carries one
// terminating zero byte that the length does not count.

// Null when the length is not a multiple of 4, when a character is outside
// the alphabet, or when "=" appears anywhere but in the last two places.
std::unique_ptr<unsigned char[]> base64_decode(const char* data, size_t input_length,
                                               size_t* output_length);

std::unique_ptr<char[]> base64_encode(const unsigned char* data, size_t input_length,
                                      size_t* output_length);

#endif
