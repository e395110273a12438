#ifndef UPDATER_NUMBER_TEXT_H
#define UPDATER_NUMBER_TEXT_H

#include <cstdint>
#include <string>

// The one rule for reading build numbers and serial numbers from text
// (command-line values, server replies, store entries): the leading digits
// in the given base, read the way strtoul reads them ("12x" is 12, "x" is 0).
// A number that does not fit in 32 bits reads as 0, which every caller
// treats as "no number", so a long value never silently names another build
// or device.
uint32_t LeadingNumber(const char* text, int base);
inline uint32_t LeadingNumber(const std::string& text, int base) {
    return LeadingNumber(text.c_str(), base);
}

#endif
