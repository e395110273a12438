/*
 * Checks a COBS encoder and decoder, which rewrite data so that it holds no zero byte and restore
 * it, against fixed examples, malformed input, random data and null pointers. Small wrappers turn
 * the C calls on raw buffers into functions from vector to vector: they size the buffer, make the
 * call and trim to the returned length. A result of 0 therefore shows as an empty vector. The
 * in-place calls must give the same bytes as those with separate buffers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "cobs.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes range(unsigned first, unsigned last) {  // inclusive
    Bytes out;
    // The counter is wider than a byte; a uint8_t would wrap at 0xFF and the loop would not end.
    for (unsigned v = first; v <= last; ++v) out.push_back(static_cast<uint8_t>(v));
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes encode(const Bytes& in) {
    Bytes out(COBS_ENCODED_MAX(in.size()));
    out.resize(cobs_encode(in.data(), in.size(), out.data()));
    return out;
}

Bytes encodeInPlace(const Bytes& in) {
    Bytes buffer(in);
    // Encoding in place grows the data, so the buffer needs the spare room first. The filler is
    // not zero, so tail bytes left in the result would differ from the expected ones.
    buffer.resize(COBS_ENCODED_MAX(in.size()), 0xEE);
    buffer.resize(cobs_encode_inplace(buffer.data(), in.size()));
    return buffer;
}

Bytes decode(const Bytes& in) {
    // Decoded data is never longer than its encoding, so the input size is enough.
    Bytes out(in.size());
    out.resize(cobs_decode(in.data(), in.size(), out.data()));
    return out;
}

Bytes decodeInPlace(const Bytes& in) {
    Bytes buffer(in);
    buffer.resize(cobs_decode_inplace(buffer.data(), buffer.size()));
    return buffer;
}

struct Example {
    const char* label;
    Bytes raw;
    Bytes encoded;
};

// The reference examples that accompany the algorithm's descriptions, and
// the two frame bodies of the serial link.
std::vector<Example> examples() {
    // A code byte is the distance to the next zero: in 03 11 22 02 33, 03 covers two bytes and a
    // zero, and 02 covers one byte, with no zero after the last group. FF means 254 bytes with no
    // zero implied, so 01..FE needs no further code, while 02..FF 00 ends in 01 01.
    return {
        {"one zero", {0x00}, {0x01, 0x01}},
        {"two zeros", {0x00, 0x00}, {0x01, 0x01, 0x01}},
        {"zero 11 zero", {0x00, 0x11, 0x00}, {0x01, 0x02, 0x11, 0x01}},
        {"11 22 00 33", {0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
        {"no zero", {0x11, 0x22, 0x33, 0x44}, {0x05, 0x11, 0x22, 0x33, 0x44}},
        {"trailing zeros", {0x11, 0x00, 0x00, 0x00}, {0x02, 0x11, 0x01, 0x01, 0x01}},
        {"01..FE", range(0x01, 0xFE), cat({{0xFF}, range(0x01, 0xFE)})},
        {"00 01..FE", cat({{0x00}, range(0x01, 0xFE)}), cat({{0x01, 0xFF}, range(0x01, 0xFE)})},
        {"01..FF", range(0x01, 0xFF), cat({{0xFF}, range(0x01, 0xFE), {0x02, 0xFF}})},
        {"02..FF 00", cat({range(0x02, 0xFF), {0x00}}),
         cat({{0xFF}, range(0x02, 0xFF), {0x01, 0x01}})},
        {"03..FF 00 01", cat({range(0x03, 0xFF), {0x00, 0x01}}),
         cat({{0xFE}, range(0x03, 0xFF), {0x02, 0x01}})},
        {"empty packet frame", {0x02, 0x00, 0x91}, {0x02, 0x02, 0x02, 0x91}},
        {"get request frame",
         {0x04, 0x03, 0x03, 0x40, 0x20, 0xCB},
         {0x07, 0x04, 0x03, 0x03, 0x40, 0x20, 0xCB}},
        {"nothing", {}, {0x01}},
    };
}

}  // namespace

TEST(cobs, ReferenceExamplesBothWaysAndInPlace) {
    for (const Example& e : examples()) {
        EXPECT_EQ(encode(e.raw), e.encoded) << e.label;
        EXPECT_EQ(encodeInPlace(e.raw), e.encoded) << e.label;
        EXPECT_EQ(decode(e.encoded), e.raw) << e.label;
        EXPECT_EQ(decodeInPlace(e.encoded), e.raw) << e.label;
    }
}

TEST(cobs, MalformedInputDecodesToNothing) {
    struct Case {
        const char* label;
        Bytes encoded;
    } cases[] = {
        {"code past the end", {0x05, 0x11, 0x22}},
        {"second code past the end", {0x02, 0x11, 0x04, 0x22}},
        {"full block cut short", cat({{0xFF}, range(0x01, 0x10)})},
        {"zero code", {0x00}},
        {"zero inside a run", {0x03, 0x11, 0x00}},
        {"empty input", {}},
    };
    for (const Case& c : cases) {
        // One byte larger than the input, so the output pointer is real even for the empty case.
        Bytes out(c.encoded.size() + 1, 0xEE);
        EXPECT_EQ(cobs_decode(c.encoded.data(), c.encoded.size(), out.data()), 0u) << c.label;
        Bytes buffer(c.encoded);
        EXPECT_EQ(cobs_decode_inplace(buffer.data(), buffer.size()), 0u) << c.label;
    }
    // A code of 1 never points past the end.
    const Bytes ones = {0x01, 0x01, 0x01};
    // Three groups give two zeros, since the last group adds none.
    EXPECT_EQ(decode(ones), (Bytes{0x00, 0x00}));
}

TEST(cobs, RandomDataRoundTripsWithoutZerosAndWithinBound) {
    std::mt19937 random(6);
    for (int round = 0; round < 400; ++round) {
        const size_t length = random() % 700;
        // At 1 each byte is zero; at 300 zeros are rare enough for runs beyond a full block of
        // 254.
        const unsigned zeroEvery = 1 + random() % 300;  // from dense to none
        Bytes raw(length);
        for (auto& b : raw)
            b = (random() % zeroEvery == 0) ? 0 : static_cast<uint8_t>(1 + random() % 255);
        const Bytes encoded = encode(raw);
        ASSERT_LE(encoded.size(), COBS_ENCODED_MAX(length)) << round;
        EXPECT_EQ(std::count(encoded.begin(), encoded.end(), 0), 0) << round;
        EXPECT_EQ(encodeInPlace(raw), encoded) << round;
        EXPECT_EQ(decode(encoded), raw) << round;
        EXPECT_EQ(decodeInPlace(encoded), raw) << round;
    }
}

TEST(cobs, NullPointersAreHarmless) {
    uint8_t out[4];
    EXPECT_EQ(cobs_encode(nullptr, 3, out), 0u);
    EXPECT_EQ(cobs_decode(nullptr, 3, out), 0u);
    EXPECT_EQ(cobs_encode_inplace(nullptr, 3), 0u);
    EXPECT_EQ(cobs_decode_inplace(nullptr, 3), 0u);
}
