/*
 * Checks base64_encode and base64_decode against known vectors, round trips, malformed text and
 * padding. Two helpers wrap the pointer-and-length calls in std::string, so a test can compare
 * whole values, zero bytes included. They also check the terminating zero on every successful
 * call. The rejection tests call the decoder directly, because they need to see the length
 * argument after a failure.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base64.h"

namespace {

// A refused text and an empty one both return an empty string, so callers need ok to tell them
// apart: "" decodes to a non-null buffer of length 0.
std::string sDecode(const std::string& text, bool& ok) {
    size_t length = 12345;
    auto bytes = base64_decode(text.data(), text.size(), &length);
    ok = bytes != nullptr;
    if (!bytes) return {};
    EXPECT_EQ(bytes[length], 0) << "terminating zero byte missing";
    return std::string(reinterpret_cast<const char*>(bytes.get()), length);
}

std::string sEncode(const std::string& bytes) {
    size_t length = 0;
    auto text =
        base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &length);
    // Holds only if the text is zero-terminated and length leaves the terminator out.
    EXPECT_EQ(strlen(text.get()), length);
    return std::string(text.get(), length);
}

// RFC 4648 section 10 test vectors, both directions.
TEST(Base64, Rfc4648Vectors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(sEncode(plain), encoded) << plain;
        bool ok = false;
        EXPECT_EQ(sDecode(encoded, ok), plain) << encoded;
        EXPECT_TRUE(ok) << encoded;
    }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryPaddingLength) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // 253 and 256 leave one byte over a multiple of 3 ("=="), 254 leaves two ("="), 255 none. Only
    // 256 includes byte 0xff.
    for (size_t n : {size_t(253), size_t(254), size_t(255), size_t(256)}) {
        const std::string bytes = all.substr(0, n);
        bool ok = false;
        EXPECT_EQ(sDecode(sEncode(bytes), ok), bytes) << n;
        EXPECT_TRUE(ok);
    }
    // Both extra alphabet characters decode to the right bits.
    bool ok = false;
    // + is 62 and / is 63: 111110 111111 111110 111111 regroups to fb ff bf.
    EXPECT_EQ(sDecode("+/+/", ok), std::string("\xfb\xff\xbf", 3));
}

TEST(Base64, RejectsMalformedText) {
    const std::vector<std::pair<std::string, const char*>> cases = {
        {"Zm9vY", "length not a multiple of 4"},
        {"Zm9", "length not a multiple of 4"},
        {"Zm9\r", "carriage return"},
        {"Zm 9", "blank inside"},
        {"Zm9*", "character outside the alphabet"},
        {"Zm-_", "URL-safe alphabet"},
        {std::string("Zm\0v", 4), "zero byte"},
        {"Zm\xc3\xa9", "non-ASCII byte"},
        {"Z=9v", "padding in the middle"},
        {"Zg==Zm9v", "padding before the last group"},
        {"Z===", "three padding characters"},
        {"====", "only padding"},
        {"Zm=v", "padding not at the end"},
    };
    for (const auto& [text, why] : cases) {
        // A marker value, so that any write to length on failure shows.
        size_t length = 777;
        EXPECT_EQ(base64_decode(text.data(), text.size(), &length), nullptr) << why;
        EXPECT_EQ(length, 777u) << why << ": length touched on failure";
    }
    EXPECT_EQ(base64_decode(nullptr, 4, nullptr), nullptr);

    // The length alone decides: a cut of a longer valid text whose length
    // is not a multiple of 4 is refused, whatever follows it in memory.
    const std::string longer = "Zm9vYmFyYmF6";
    // 4 and 8 are left out because those cuts end on whole groups and are valid text.
    for (size_t cut : {1u, 2u, 3u, 5u, 6u, 7u, 9u, 10u, 11u}) {
        size_t length = 777;
        EXPECT_EQ(base64_decode(longer.data(), cut, &length), nullptr) << "cut at " << cut;
        EXPECT_EQ(length, 777u) << "cut at " << cut;
    }
}

TEST(Base64, PaddingShortensTheOutput) {
    // Three quarters of the length, less one per "=".
    bool ok = false;
    // 8 characters make 6 bytes, less 2 for "==".
    EXPECT_EQ(sDecode("QUJDRA==", ok).size(), 4u);
    EXPECT_EQ(sDecode("QUJDREU=", ok).size(), 5u);
    EXPECT_EQ(sDecode("QUJDREVG", ok).size(), 6u);
}

}  // namespace
