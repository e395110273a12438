/*
 * Computes a CRC-8 one byte at a time through a 256-entry table built at compile time, so lookups
 * need no initialisation.
 */
#include "crc8.h"

#include <array>

namespace {

constexpr std::array<uint8_t, 256> sBuildTable() {
    std::array<uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        // Bits leave from the low end; entry 1 goes 0x8C, 0x46, 0x23, 0x9D, 0xC2, 0x61, 0xBC,
        // 0x5E.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0x8Cu : crc >> 1;
        table[i] = static_cast<uint8_t>(crc);
    }
    return table;
}

constexpr std::array<uint8_t, 256> kTable = sBuildTable();

}  // namespace

uint8_t crc8_update(uint8_t crc, uint8_t byte) {
    return kTable[crc ^ byte];
}

uint8_t crc8_create(const uint8_t* bytes, size_t length) {
    uint8_t crc = 0;
    if (!bytes) return crc;
    for (size_t i = 0; i < length; ++i) crc = kTable[crc ^ bytes[i]];
    return crc;
}

bool crc8_check(const uint8_t* bytes, size_t length, uint8_t expected) {
    return crc8_create(bytes, length) == expected;
}
