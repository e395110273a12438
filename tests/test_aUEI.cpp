// UEI byte order, payload classification and byte-array chunks.
#include <gtest/gtest.h>

#include <vector>

#include "aUEI.h"

namespace {

// aPacket_Destroy takes the address of a pointer, so the deleter passes its own parameter.
// Whatever the call writes there changes this local copy and not the unique_ptr, which has already
// given the packet up.
struct PacketDeleter {
    void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

// The size is narrowed to one byte, so data must hold at most 255 bytes; 256 would be passed on as
// 0.
PacketPtr make(std::vector<uint8_t> data) {
    return PacketPtr(aPacket_CreateWithData(2, static_cast<uint8_t>(data.size()), data.data()));
}

TEST(aUEI, BigEndianValues) {
    uint8_t buffer[4];
    // Each byte is checked on its own, because storing and reading back would agree in either byte
    // order.
    aUEI_StoreShort(buffer, 0x1234);
    EXPECT_EQ(buffer[0], 0x12);
    EXPECT_EQ(buffer[1], 0x34);
    EXPECT_EQ(aUEI_RetrieveShort(buffer), 0x1234);
    aUEI_StoreInt(buffer, 0xDEADBEEF);
    EXPECT_EQ((std::vector<uint8_t>(buffer, buffer + 4)),
              (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(aUEI_RetrieveInt(buffer), 0xDEADBEEFu);

    // The bytes are copied into real uint32_t storage, which keeps the words aligned. The count
    // passed and returned is in words, not bytes: 2 for these 8 bytes, converted in place.
    uint32_t words[2];
    uint8_t* raw = reinterpret_cast<uint8_t*>(words);
    const uint8_t be[] = {0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0};
    memcpy(raw, be, sizeof(be));
    EXPECT_EQ(aUEI_ModifyIntBuffer(words, 2), 2u);
    EXPECT_EQ(words[0], 0x01020304u);
    EXPECT_EQ(words[1], 0xA0B0C0D0u);
}

TEST(aUEI, PayloadClassification) {
    const uint8_t notUei[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int command = 0; command < 256; ++command) {
        auto p = make({static_cast<uint8_t>(command), 0x00, 0x40, 1, 2});
        const bool listed =
            std::find(std::begin(notUei), std::end(notUei), command) != std::end(notUei);
        EXPECT_EQ(aUEI_isNotUEIPayload(p.get()), listed) << command;
        // The two predicates must be exact opposites for all 256 command bytes.
        EXPECT_EQ(aUEI_isUEIPayload(p.get()), !listed) << command;
    }
}

TEST(aUEI, StreamPackets) {
    struct Case {
        std::vector<uint8_t> data;
        bool stream;
    } cases[] = {
        {{3, 0x05, 0x40, 0, 0x10}, true},   {{3, 0x05, 0x41, 0, 0, 0, 0x10}, true},
        {{3, 0x05, 0x40, 0x10}, false},      // only 4 data bytes
        {{3, 0x45, 0x40, 0, 0x10}, false},   // a get reply bit
        {{3, 0x85, 0x40, 0, 0x10}, false},   // a set bit
        {{3, 0x05, 0x20, 0, 0x10}, false},   // no stream bit
        {{73, 0x05, 0x40, 0, 0x10}, false},  // not a UEI payload
    };
    // The temporary packet lives until the end of the full expression, so the raw pointer stays
    // valid during the call.
    for (const Case& c : cases) EXPECT_EQ(aUEI_isStreamPacket(make(c.data).get()), c.stream);
    EXPECT_FALSE(aUEI_isStreamPacket(nullptr));
}

TEST(aUEI, ReplyLengthGivesTheType) {
    // The length includes 3 bytes before the value: 4 leaves 1 byte, 5 leaves 2 and 7 leaves 4.
    // Remainders that match no scalar, such as 3 bytes at length 6, count as a byte array.
    const std::pair<uint8_t, int32_t> cases[] = {{3, ueiVOID}, {4, ueiBYTE},  {5, ueiSHORT},
                                                 {7, ueiINT},  {6, ueiBYTES}, {8, ueiBYTES}};
    for (const auto& [length, expected] : cases) {
        // Starting from ueiBYTES means the void, byte, short and int rows pass only if the call
        // writes the type.
        int32_t type = ueiBYTES;
        aUEI_SetTypeFromLength(length, &type);
        EXPECT_EQ(type, expected) << int(length);
    }
}

// Splits an array into chunks the way a set of a byte array sends it.
std::vector<PacketPtr> chunks(const std::vector<uint8_t>& bytes) {
    std::vector<PacketPtr> out;
    uint32_t offset = 0;
    uint8_t sequence = 0;
    // The body runs before the test because an empty array still has to produce one packet.
    do {
        // The offset goes in by address and carries the progress from one chunk to the next, so it
        // must outlive the loop body. A null result ends the loop but stays in the vector, which
        // is why callers check the entries.
        out.emplace_back(aUEI_CreateBytesChunk(2, 92, 0x85, 0x20, bytes.data(),
                                               static_cast<uint32_t>(bytes.size()), &offset,
                                               sequence++));
    } while (out.back() && aUEI_getBytesContinue(out.back().get()));
    return out;
}

TEST(aUEI, ByteArrayChunks) {
    // A chunk holds 3 leading bytes, up to 24 array bytes and a trailer, so a full one is 28. The
    // trailer keeps the sequence in its low 7 bits and sets 0x80 while more follows: 49 bytes
    // split into 24, 24 and 1, giving 0x80, 0x81, 0x02. Exactly 48 bytes must not add an empty
    // third chunk.
    struct Case {
        size_t length;
        std::vector<uint8_t> trailers;
        std::vector<uint8_t> sizes;
    } cases[] = {
        {0, {0x00}, {4}},
        {1, {0x00}, {5}},
        {24, {0x00}, {28}},
        {25, {0x80, 0x01}, {28, 5}},
        {48, {0x80, 0x01}, {28, 28}},
        {49, {0x80, 0x81, 0x02}, {28, 28, 5}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes(c.length);
        for (size_t i = 0; i < c.length; ++i) bytes[i] = static_cast<uint8_t>(i);
        const auto packets = chunks(bytes);
        // This has to stop the test, since the loop below uses the packet index on trailers and
        // sizes too.
        ASSERT_EQ(packets.size(), c.trailers.size()) << c.length;
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < packets.size(); ++i) {
            const aPacket* p = packets[i].get();
            ASSERT_TRUE(p);
            EXPECT_EQ(p->dataSize, c.sizes[i]) << c.length;
            EXPECT_EQ(p->data[p->dataSize - 1], c.trailers[i]) << c.length;
            EXPECT_EQ(aUEI_getBytesSequence(p), i) << c.length;
            EXPECT_EQ(p->data[0], 92);
            // Dropping the 3 leading bytes and the trailer leaves the array bytes alone, so joined
            // shows any lost, repeated or swapped chunk.
            joined.insert(joined.end(), p->data + 3, p->data + p->dataSize - 1);
        }
        EXPECT_EQ(joined, bytes) << c.length;
    }
}

TEST(aUEI, SequenceWrapsAt128) {
    // 3120 bytes fill 130 chunks completely, enough to run past the 7-bit sequence.
    std::vector<uint8_t> bytes(24 * 130);
    const auto packets = chunks(bytes);
    ASSERT_EQ(packets.size(), 130u);
    EXPECT_EQ(aUEI_getBytesSequence(packets[127].get()), 127);
    // 128 keeps no bits in the low 7, so the sequence restarts at 0 and must not disturb the
    // continue bit beside it.
    EXPECT_EQ(aUEI_getBytesSequence(packets[128].get()), 0);
    EXPECT_TRUE(aUEI_getBytesContinue(packets[128].get()));
    EXPECT_FALSE(aUEI_getBytesContinue(packets[129].get()));
    EXPECT_TRUE(aUEI_getBytesFullPacket(packets[0].get()));
}

}  // namespace
