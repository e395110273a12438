/*
 * Checks the CRC-8 functions against fixed values and random data. The whole-buffer, comparing and
 * byte-by-byte calls must agree on each table entry, with the running value starting at 0.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "crc8.h"

TEST(crc8, PublishedCheckValues) {
    struct Case {
        const char* label;
        std::vector<uint8_t> bytes;
        uint8_t crc;
    } cases[] = {
        // CRC-8/MAXIM catalogue check value.
        {"123456789", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xA1},
        {"abc", {'a', 'b', 'c'}, 0x42},
        // 1-Wire ROM code, family 0x02, serial 0x000001B81C (LSB first).
        {"1-Wire ROM", {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00}, 0xA2},
        // Packet headers of the serial link frames.
        {"address 2, empty", {0x02, 0x00}, 0x91},
        {"address 4, get request", {0x04, 0x03, 0x03, 0x40, 0x20}, 0xCB},
        {"nothing", {}, 0x00},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(crc8_create(c.bytes.data(), c.bytes.size()), c.crc) << c.label;
        EXPECT_TRUE(crc8_check(c.bytes.data(), c.bytes.size(), c.crc)) << c.label;
        // A CRC with just one bit changed must be refused.
        EXPECT_FALSE(crc8_check(c.bytes.data(), c.bytes.size(), c.crc ^ 0x01)) << c.label;
        uint8_t running = 0;
        for (uint8_t b : c.bytes) running = crc8_update(running, b);
        EXPECT_EQ(running, c.crc) << c.label;
    }
}

TEST(crc8, AppendedCrcLeavesZeroAndCatchesEverySingleBitError) {
    // The seed is fixed, so a failing round can be repeated.
    std::mt19937 random(8);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> bytes(1 + random() % 31);
        for (auto& b : bytes) b = static_cast<uint8_t>(random());
        const uint8_t crc = crc8_create(bytes.data(), bytes.size());
        bytes.push_back(crc);
        // Running the CRC over data followed by its own CRC cancels to zero, so a receiver can
        // check a frame in one pass.
        EXPECT_EQ(crc8_create(bytes.data(), bytes.size()), 0);
        bytes.pop_back();
        for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
            // Flips one bit; the same XOR after the check restores it, so just one bit is wrong at
            // a time.
            bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            EXPECT_FALSE(crc8_check(bytes.data(), bytes.size(), crc)) << round << "/" << bit;
            bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        }
    }
}
