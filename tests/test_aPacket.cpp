// Packet records: creation limits, assembly byte by byte as a link's
// reading thread does it, and serialisation.
#include <gtest/gtest.h>

#include <vector>

#include "aPacket.h"

namespace {

// aPacket_Destroy wants the address of a pointer and clears it; here that is the local copy, which
// is enough because unique_ptr drops its own. unique_ptr does not call the deleter for null, so a
// refused creation needs no special care.
struct PacketDeleter {
    void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

// Feeds bytes to a reset packet; returns the code of each addition.
std::vector<aErr> feed(aPacket* p, const std::vector<uint8_t>& bytes) {
    std::vector<aErr> codes;
    // Goes on after a refused byte, so the result has one code per byte and can be compared with a
    // full list.
    for (uint8_t b : bytes) codes.push_back(aPacket_AddByte(p, b));
    return codes;
}

TEST(aPacket, CreateWithDataLimits) {
    // One byte longer than a packet may carry, so the call with 29 is refused for its size while
    // the array really holds that many. The values start at 1, so a byte that was not copied shows
    // up as 0.
    uint8_t data[29] = {};
    for (int i = 0; i < 29; ++i) data[i] = static_cast<uint8_t>(i + 1);
    PacketPtr full(aPacket_CreateWithData(4, 28, data));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->check, aPACKET_CHECK);
    EXPECT_EQ(full->address, 4);
    EXPECT_EQ(full->dataSize, 28);
    // curSize counts the address and length bytes too: 2 + 28 = 30.
    EXPECT_EQ(full->curSize, 30);
    EXPECT_EQ(full->data[27], 28);
    EXPECT_TRUE(aPacket_IsComplete(full.get()));

    EXPECT_EQ(aPacket_CreateWithData(4, 29, data), nullptr);
    EXPECT_EQ(aPacket_CreateWithData(4, 1, nullptr), nullptr);

    PacketPtr copy(aPacket_Copy(full.get()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(memcmp(copy->data, full->data, 28), 0);
    EXPECT_EQ(copy->address, 4);
}

TEST(aPacket, AssemblyByteByByte) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<aErr> codes;
        // The state after the last byte, not the best one reached. In 02 01 07 09 the packet is
        // complete after 07, and the refused 09 makes it incomplete again.
        bool complete;
    } cases[] = {
        {"header only", {0x02, 0x00}, {aErrNone, aErrNone}, true},
        {"three data bytes", {0x06, 0x03, 0x5E, 0x01, 0x02}, {0, 0, 0, 0, 0}, true},
        {"incomplete", {0x06, 0x03, 0x5E}, {0, 0, 0}, false},
        {"zero address refused", {0x00}, {aErrPacket}, false},
        {"length 29 refused", {0x06, 29}, {aErrNone, aErrPacket}, false},
        // A refused byte leaves the packet for the caller to reset.
        {"byte past a complete packet", {0x02, 0x01, 0x07, 0x09}, {0, 0, 0, aErrPacket}, false},
        {"byte past an empty packet", {0x02, 0x00, 0x09}, {0, 0, aErrPacket}, false},
    };
    for (const Case& c : cases) {
        // A new packet for each case, since a refused byte leaves the old one unusable until it is
        // reset.
        PacketPtr p(aPacket_Create());
        ASSERT_TRUE(p);
        EXPECT_EQ(feed(p.get(), c.bytes), c.codes) << c.name;
        EXPECT_EQ(aPacket_IsComplete(p.get()), c.complete) << c.name;
    }
}

TEST(aPacket, ZeroAddressLeavesThePacketUnset) {
    PacketPtr p(aPacket_Create());
    EXPECT_EQ(aPacket_AddByte(p.get(), 0), aErrPacket);
    // The refused zero must not count as a first byte, or the 0x04 that follows would be read as a
    // length.
    EXPECT_EQ(p->address, 0);
    // The next bytes still assemble a packet from the start.
    EXPECT_EQ(feed(p.get(), {0x04, 0x01, 0x17}), (std::vector<aErr>{0, 0, 0}));
    EXPECT_TRUE(aPacket_IsComplete(p.get()));
    EXPECT_EQ(p->data[0], 0x17);
}

TEST(aPacket, ThirtyFirstByteOverruns) {
    PacketPtr p(aPacket_Create());
    std::vector<uint8_t> bytes{0x06, 28};
    // Two header bytes and 28 of data make 30, the most a record holds.
    bytes.resize(30, 0xAA);
    for (aErr code : feed(p.get(), bytes)) EXPECT_EQ(code, aErrNone);
    EXPECT_TRUE(aPacket_IsComplete(p.get()));
    // A full record reports aErrOverrun, whereas a byte after a shorter complete packet gives
    // aErrPacket. The second try shows that the code stays the same until the reset.
    EXPECT_EQ(aPacket_AddByte(p.get(), 0xAA), aErrOverrun);
    EXPECT_EQ(aPacket_AddByte(p.get(), 0xAA), aErrOverrun);
    EXPECT_EQ(aPacket_Reset(p.get()), aErrNone);
    EXPECT_EQ(p->curSize, 0);
    // Held 0xAA before, so the reset clears the data and not just the count.
    EXPECT_EQ(p->data[27], 0);
}

TEST(aPacket, SerialiseAndFieldAccess) {
    const uint8_t data[] = {3, 0x41, 0x25, 0x12, 0x34};
    PacketPtr p(aPacket_CreateWithData(6, sizeof(data), data));
    uint8_t wire[30];
    size_t written = 0;
    // The wire form needs 2 + 5 = 7 bytes. A buffer of exactly that size is enough, and one of 6
    // is refused below.
    EXPECT_EQ(aPacket_GetBytes(p.get(), wire, 7, &written), aErrNone);
    EXPECT_EQ(written, 7u);
    EXPECT_EQ(std::vector<uint8_t>(wire, wire + 7),
              (std::vector<uint8_t>{6, 5, 3, 0x41, 0x25, 0x12, 0x34}));
    EXPECT_EQ(aPacket_GetBytes(p.get(), wire, 6, &written), aErrOverrun);
    EXPECT_EQ(aPacket_GetBytes(p.get(), nullptr, 30, &written), aErrParam);

    uint8_t value = 0;
    EXPECT_EQ(aPacket_GetCmd(p.get(), &value), aErrNone);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(aPacket_GetOption(p.get(), &value), aErrNone);
    // The option comes from the low bits of the second data byte: 0x41 gives 1. The index comes
    // likewise from the third, where 0x25 gives 5.
    EXPECT_EQ(value, 1);
    EXPECT_EQ(aPacket_GetIndex(p.get(), &value), aErrNone);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(aPacket_GetCmd(p.get(), nullptr), aErrParam);

    PacketPtr empty(aPacket_Create());
    // A packet without data is valid but has no command, so the code is aErrPacket and not
    // aErrParam.
    EXPECT_EQ(aPacket_GetCmd(empty.get(), &value), aErrPacket);
    PacketPtr two(aPacket_CreateWithData(6, 2, data));
    EXPECT_EQ(aPacket_GetOption(two.get(), &value), aErrNone);
    // Two data bytes hold a command and an option; the index would be the third.
    EXPECT_EQ(aPacket_GetIndex(two.get(), &value), aErrPacket);
}

TEST(aPacket, InvalidRecordsAreRefusedNotTouched) {
    // A zeroed record that did not come from aPacket_Create, so its check field was never set to
    // aPACKET_CHECK. The calls below must recognise that before they use any other field.
    aPacket forged{};
    uint8_t out = 0;
    uint8_t buffer[30];
    EXPECT_EQ(aPacket_AddByte(&forged, 1), aErrParam);
    EXPECT_EQ(aPacket_AddByte(nullptr, 1), aErrParam);
    EXPECT_EQ(aPacket_Reset(&forged), aErrParam);
    // The field getters report an invalid record as aErrPacket, the same code as for a missing
    // field, while adding, resetting and serialising give aErrParam.
    EXPECT_EQ(aPacket_GetCmd(&forged, &out), aErrPacket);
    EXPECT_EQ(aPacket_GetBytes(&forged, buffer, sizeof(buffer), nullptr), aErrParam);
    EXPECT_FALSE(aPacket_IsComplete(&forged));
    EXPECT_EQ(aPacket_Copy(&forged), nullptr);

    aPacket* p = aPacket_Create();
    EXPECT_EQ(aPacket_Destroy(&p), aErrNone);
    // Clearing the caller's pointer is what turns a second destroy into a plain aErrParam instead
    // of a double free.
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(aPacket_Destroy(&p), aErrParam);
    EXPECT_EQ(aPacket_Destroy(nullptr), aErrParam);
}

}  // namespace
