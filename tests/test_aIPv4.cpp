// Dotted texts of IPv4 addresses, which the transports and discovery share.
#include <gtest/gtest.h>

#include <cstring>

#include "aIPv4.h"
#include "aIPv4Interfaces.h"

namespace {

TEST(aIPv4, TextRoundTrips) {
    const char* texts[] = {"0.0.0.0", "127.0.0.1", "10.77.0.1", "224.0.0.7", "255.255.255.255"};
    for (const char* text : texts) {
        uint32_t address = 0;
        ASSERT_TRUE(aIPv4_FromText(text, &address)) << text;
        char back[aIPV4_TEXT_SIZE];
        // The result is the length without the terminator, so it equals strlen of the original
        // text.
        EXPECT_EQ(aIPv4_ToText(address, back, sizeof back), std::strlen(text)) << text;
        EXPECT_STREQ(back, text);
    }
}

TEST(aIPv4, AddressesAreInNetworkByteOrder) {
    uint32_t address = 0;
    ASSERT_TRUE(aIPv4_FromText("10.20.30.40", &address));
    // Looked at as bytes in memory, so the check holds on hosts of either byte order: 10 comes
    // first and 40 last.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&address);
    EXPECT_EQ(bytes[0], 10);
    EXPECT_EQ(bytes[3], 40);
    uint32_t loopback = 0;
    ASSERT_TRUE(aIPv4_FromText("127.0.0.1", &loopback));
    EXPECT_EQ(aIPv4_Loopback(), loopback);
}

TEST(aIPv4, WhatIsNoDottedAddressIsRefusedAndLeavesTheResult) {
    const char* texts[] = {"",        "1.2.3",    "1.2.3.4.5", "256.0.0.1",
                           "a.b.c.d", "1.2.3.4 ", "::1",       "localhost"};
    for (const char* text : texts) {
        // A bit pattern no parse here would leave by chance, so a refused text that touched the
        // result would show.
        uint32_t address = 0xA5A5A5A5;
        EXPECT_FALSE(aIPv4_FromText(text, &address)) << '"' << text << '"';
        EXPECT_EQ(address, 0xA5A5A5A5u) << '"' << text << '"';
    }
    uint32_t address = 0;
    EXPECT_FALSE(aIPv4_FromText(nullptr, &address));
    EXPECT_FALSE(aIPv4_FromText("1.2.3.4", nullptr));
}

TEST(aIPv4, InterfaceListIsBoundedByItsCapacity) {
    uint32_t list[aIPV4_INTERFACE_CAPACITY];
    const uint32_t all = aIPv4_ListInterfaces(list, aIPV4_INTERFACE_CAPACITY);
    EXPECT_LE(all, static_cast<uint32_t>(aIPV4_INTERFACE_CAPACITY));
    // The loopback address is left out of the list, so a host without another interface may give
    // an empty one.
    for (uint32_t i = 0; i < all; ++i) EXPECT_NE(list[i], aIPv4_Loopback()) << i;
    uint32_t one[1] = {0};
    // With room for one, the count is cut to 1 instead of reporting how many there are; it is 0
    // only if the full list was empty.
    EXPECT_EQ(aIPv4_ListInterfaces(one, 1), all > 0 ? 1u : 0u);
    EXPECT_EQ(aIPv4_ListInterfaces(list, 0), 0u);
}

}  // namespace
