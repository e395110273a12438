/*
 * Reads unsigned 32-bit numbers from text under two rules, leading digits or whole text. Both
 * check the text against sDigits before sConvert runs strtoull, because strtoull alone would also
 * accept leading blanks and signs. sConvert holds the range check they share.
 */
#include "NumberText.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const char* sDigits(int base) {
    return base == 16 ? "0123456789ABCDEFabcdef" : "0123456789";
}

// strtoull over text known to start with a digit of the base.
bool sConvert(const char* text, int base, uint32_t& value, const char** end) {
    errno = 0;
    char* stop = nullptr;
    const unsigned long long number = strtoull(text, &stop, base);
    if (errno == ERANGE || number > UINT32_MAX) return false;
    value = static_cast<uint32_t>(number);
    if (end) *end = stop;
    return true;
}

}  // namespace

bool ReadLeadingNumber(const char* text, int base, uint32_t& value) {
    // The empty text needs its own test: strchr also matches the terminating zero, so it would
    // count as a digit.
    if (!text || !*text || !strchr(sDigits(base), *text)) return false;
    return sConvert(text, base, value, nullptr);
}

uint32_t LeadingNumber(const char* text, int base) {
    uint32_t value = 0;
    return ReadLeadingNumber(text, base, value) ? value : 0;
}

// *end tells a real 0 from a refusal: "0" moves it to the terminator, while "12x" and "4294967296"
// leave it as the caller set it.
uint32_t WholeNumber(const char* text, int base, const char** end) {
    if (!end || !text) return 0;
    if (text[strspn(text, sDigits(base))] != '\0') return 0;
    uint32_t value = 0;
    const char* stop = nullptr;
    if (!sConvert(text, base, value, &stop)) return 0;
    *end = stop;
    return value;
}
