// The packet log's ring buffer: room is made by dropping the oldest
// records, records survive wrapping around the buffer's end, and reads with
// too small a buffer leave the record in place.
#include <gtest/gtest.h>

#include <vector>

#include "aPacketDebug.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Record {
    uint8_t direction;
    Bytes bytes;
    // Needed by EXPECT_EQ, which compares whole vectors of records, so order counts as well as
    // content.
    bool operator==(const Record& o) const { return direction == o.direction && bytes == o.bytes; }
};

// Empties the log from the oldest record on. The loop ends at the first error, which is
// aErrNotFound once nothing is left.
std::vector<Record> sDrain(aPacketLog* log) {
    std::vector<Record> out;
    for (;;) {
        // Set anew on each pass because aPacketLog_Get overwrites length with the record's own.
        // Carried over, a 1 from one record would make a following one of 2 bytes fail as too
        // large and end the drain early.
        uint8_t direction = 0, buffer[256], length = 255;
        if (aPacketLog_Get(log, &direction, &length, buffer) != aErrNone) return out;
        out.push_back({direction, Bytes(buffer, buffer + length)});
    }
}

}  // namespace

TEST(PacketLog, OldestRecordsMakeRoom) {
    struct Case {
        const char* name;
        uint32_t size;
        std::vector<Record> put;
        // What must remain, oldest first. In the 16-byte case the records take 5, 5 and 10 bytes:
        // 20 do not fit, so the first goes and 15 stay. In the 13-byte case the last record needs
        // 5 beside the 6 and 4 before it, so the 6 goes.
        std::vector<Record> kept;
    } cases[] = {
        {"two 5-byte records, then a 10-byte one in 16 bytes",
         16,
         {{1, {1, 2, 3}}, {2, {4, 5, 6}}, {1, {1, 2, 3, 4, 5, 6, 7, 8}}},
         {{2, {4, 5, 6}}, {1, {1, 2, 3, 4, 5, 6, 7, 8}}}},
        {"everything fits",
         64,
         {{1, {1}}, {2, {}}, {3, {'x', 'y'}}},
         {{1, {1}}, {2, {}}, {3, {'x', 'y'}}}},
        {"a record as large as the buffer is refused and drops nothing",
         8,
         {{1, {1}}, {1, {1, 2, 3, 4, 5, 6}}},
         {{1, {1}}}},
        {"wrapping many times keeps the newest intact",
         13,
         {{1, {1, 1}}, {2, {2, 2, 2}}, {1, {3}}, {2, {4, 4, 4, 4}}, {1, {5, 5}}, {2, {6, 6, 6}}},
         {{1, {5, 5}}, {2, {6, 6, 6}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        aPacketLog* log = aPacketLog_Create(c.size);
        ASSERT_NE(log, nullptr);
        for (const Record& r : c.put) {
            // An empty record may pass a null data pointer here, which is accepted with length 0.
            const aErr err = aPacketLog_Put(log, r.direction, static_cast<uint8_t>(r.bytes.size()),
                                            r.bytes.data());
            // A record takes two bytes more than its data and must stay below the buffer's size: 6
            // + 2 is refused in 8, while 8 + 2 passes in 16.
            EXPECT_EQ(err, r.bytes.size() + 2 >= c.size ? aErrOverrun : aErrNone);
        }
        EXPECT_EQ(sDrain(log), c.kept);
        EXPECT_EQ(aPacketLog_GetUsed(log), 0u);
        EXPECT_EQ(aPacketLog_Destroy(&log), aErrNone);
        EXPECT_EQ(log, nullptr);
    }
}

TEST(PacketLog, ReadsNeedRoomForTheWholeRecord) {
    aPacketLog* log = aPacketLog_Create(64);
    ASSERT_NE(log, nullptr);
    // length works both ways: the room in buffer going in, the record's length coming out.
    uint8_t direction = 0, buffer[8], length = sizeof buffer;
    EXPECT_EQ(aPacketLog_Get(log, &direction, &length, buffer), aErrNotFound);
    const Bytes five = {1, 2, 3, 4, 5};
    ASSERT_EQ(aPacketLog_Put(log, 2, 5, five.data()), aErrNone);
    // One byte too few. The refused read must not consume the record, so the next call with 5
    // still gets it.
    length = 4;
    EXPECT_EQ(aPacketLog_Get(log, &direction, &length, buffer), aErrOverrun);
    EXPECT_EQ(length, 5) << "the record's length is reported";
    length = 5;
    ASSERT_EQ(aPacketLog_Get(log, &direction, &length, buffer), aErrNone);
    EXPECT_EQ(direction, 2);
    EXPECT_EQ(Bytes(buffer, buffer + length), five);
    aPacketLog_Destroy(&log);
}

TEST(PacketLog, SizesOutOfRangeAndBadRecords) {
    // Even an empty record takes two bytes and has to be smaller than the buffer, so a log of this
    // size could hold nothing.
    EXPECT_EQ(aPacketLog_Create(2), nullptr);
    EXPECT_EQ(aPacketLog_Create(aPACKETLOG_MAX_SIZE + 1), nullptr);
    uint8_t direction = 0, length = 1, byte = 0;
    EXPECT_EQ(aPacketLog_Put(nullptr, 1, 0, &byte), aErrParam);
    EXPECT_EQ(aPacketLog_Get(nullptr, &direction, &length, &byte), aErrParam);
    aPacketLog* none = nullptr;
    EXPECT_EQ(aPacketLog_Destroy(&none), aErrParam);
}
