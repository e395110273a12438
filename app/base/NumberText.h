#ifndef UPDATER_NUMBER_TEXT_H
#define UPDATER_NUMBER_TEXT_H

#include <cstdint>
#include <string>

// The rules for reading build numbers and serial numbers from text, in one
// place. A number that does not fit in 32 bits is never read as another
// number: every reader reports it as "no number".

// Leading-digits rule (server replies, store entries, stored build texts):
// the digits of the base at the start of the text, the rest ignored ("12x"
// is 12). False when the text does not start with such a digit (so no
// blanks or signs) or the number does not fit.
bool ReadLeadingNumber(const char* text, int base, uint32_t& value);
inline bool ReadLeadingNumber(const std::string& text, int base, uint32_t& value) {
    return ReadLeadingNumber(text.c_str(), base, value);
}

// The same as a value, 0 standing for "no number" ("x" is 0).
uint32_t LeadingNumber(const char* text, int base);
inline uint32_t LeadingNumber(const std::string& text, int base) {
    return LeadingNumber(text.c_str(), base);
}

// Whole-text rule (command-line values): every character must be a digit
// of the base (10 or 16). The number, with *end set past the last digit;
// else 0 with *end untouched. A null `end` gives 0.
uint32_t WholeNumber(const char* text, int base, const char** end);

#endif
