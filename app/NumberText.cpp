/*
 * Converts text with strtoull and narrows the result to 32 bits, with null and out-of-range input
 * giving 0.
 */
#include "NumberText.h"

#include <cerrno>
#include <cstdlib>

uint32_t LeadingNumber(const char* text, int base) {
    if (!text) return 0;
    // strtoull sets errno on overflow but does not clear it, so an earlier ERANGE would reject a
    // good number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = strtoull(text, &end, base);
    if (errno == ERANGE || value > UINT32_MAX) return 0;
    return static_cast<uint32_t>(value);
}
