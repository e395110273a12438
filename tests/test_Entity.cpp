// EntityClass against the simulated module's system and store entities:
// typed gets and sets, byte arrays in chunks, device errors, raw packets and
// an unbound entity.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "Entity.h"
#include "Module.h"
#include "object_model_sim.h"

namespace {

using objtest::ObjectModelSim;

// Entity and option numbers as they go on the wire. The option shares its byte with the operation
// bits: a get of 8 is sent as 48, a set of 4 as 84.
constexpr uint8_t kSystem = 3;
constexpr uint8_t kOptLED = 4;
constexpr uint8_t kOptModel = 8;
constexpr uint8_t kOptSerial = 9;
constexpr uint8_t kOptName = 32;
constexpr uint8_t kOptPowerConfig = 31;

// The test body calls connect() itself, which leaves room for addFault() before the module starts.
// gtest builds a new fixture, and so a fresh system, for each test.
class EntitySim : public ObjectModelSim {
   protected:
    void connect() {
        startModule();
        system.init(module.get(), kSystem, 0);
    }
    EntityClass system;
};

TEST_F(EntitySim, TypedGetsAndSets) {
    connect();
    uint8_t model = 0;
    ASSERT_EQ(system.getUEI8(kOptModel, &model), aErrNone);
    EXPECT_EQ(model, 13);
    // 02 is the module address and 03 the data length; the data are entity 3, option 0x40 | 8, and
    // index 0 with the request flag 0x20.
    EXPECT_FALSE(receivedStartingWith("02 03 | 03 48 20").empty());
    uint32_t serial = 0;
    ASSERT_EQ(system.getUEI32(kOptSerial, &serial), aErrNone);
    EXPECT_EQ(serial, 0x40F5849Au);

    ASSERT_EQ(system.setUEI8(kOptLED, 1), aErrNone);
    uint8_t led = 0;
    ASSERT_EQ(system.getUEI8(kOptLED, &led), aErrNone);
    EXPECT_EQ(led, 1);
    EXPECT_EQ(system.getIndex(), 0);

    // A parameter byte travels before the value.
    EXPECT_NE(system.setUEI16(kOptLED, 7, 0x0102), aErrNone);
    // Length 6: three header bytes, the parameter 7, then 0x0102 with its high byte first. The
    // packet goes out even though the module refuses it.
    EXPECT_FALSE(receivedStartingWith("02 06 | 03 84 20 07 01 02").empty());
    uint8_t out = 0x5A;
    EXPECT_EQ(system.getUEI8(kOptLED, 7, &out), aErrNone);  // the module ignores it
    EXPECT_FALSE(receivedStartingWith("02 04 | 03 44 20 07").empty());
    // The LED is still 1 from the earlier set, so the refused 16-bit set changed nothing.
    EXPECT_EQ(out, 1);
}

TEST_F(EntitySim, DeviceErrorsAreReturnedAsCodes) {
    connect();
    uint8_t value = 0x5A;
    EXPECT_EQ(system.getUEI8(60, &value), aErrInvalidOption);
    EXPECT_EQ(value, 0x5A);
    EXPECT_EQ(system.setUEI8(kOptModel, 1), aErrPermission);
    EXPECT_EQ(system.getUEI8(kOptModel, nullptr), aErrParam);
    EntityClass second;
    second.init(module.get(), kSystem, 1);
    EXPECT_EQ(second.getUEI8(kOptModel, &value), aErrIndexRange);
    EXPECT_EQ(second.callUEI(10), aErrIndexRange);
}

TEST_F(EntitySim, ByteArraysInChunks) {
    connect();
    std::string name(30, ' ');
    // The values run from 'A' to 0x5E without repeating, so a lost or swapped chunk would show in
    // the comparison.
    std::iota(name.begin(), name.end(), 'A');
    ASSERT_EQ(
        system.setUEIBytes(kOptName, reinterpret_cast<const uint8_t*>(name.data()), name.size()),
        aErrNone);
    uint8_t buffer[64] = {};
    size_t received = 0;
    ASSERT_EQ(system.getUEIBytes(kOptName, buffer, sizeof buffer, &received), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), received), name);
    // Two chunks: 24 bytes with trailer 0x80, 6 with trailer 0x01.
    EXPECT_TRUE(sim->waitTrace("-> 02 1C | 03 20 00 41"));
    // Length 0x0A is 3 header bytes, 6 values and the trailer; the first chunk has 0x1C = 3 + 24 +
    // 1. Bit 0x80 is set in the trailer of the first chunk and clear in the last.
    EXPECT_TRUE(sim->waitTrace("-> 02 0A | 03 20 00 59 5A 5B 5C 5D 5E 01"));

    uint8_t small[10] = {};
    // 30 bytes do not fit in 10. received still holds 30 from the call above, so the 0 below shows
    // that the failure resets it.
    EXPECT_EQ(system.getUEIBytes(kOptName, small, sizeof small, &received), aErrMemory);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(system.getUEIBytes(kOptName, small, 0, &received), aErrParam);
    EXPECT_EQ(system.getUEIBytes(kOptName, nullptr, 10, &received), aErrParam);

    // 32-bit words: the count comes back in words, a ragged count is refused.
    const uint8_t words[12] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
    ASSERT_EQ(system.setUEIBytes(kOptPowerConfig, words, sizeof words), aErrNone);
    ASSERT_EQ(system.getUEIBytes(kOptPowerConfig, buffer, sizeof buffer, &received), aErrNone);
    // getUEIBytes() counts in bytes; getUEIBytesCheck() then turns that count into units in place,
    // here 12 / 4 = 3.
    ASSERT_EQ(received, sizeof words);
    EXPECT_EQ(EntityClass::getUEIBytesCheck(&received, 4), aErrNone);
    EXPECT_EQ(received, 3u);
    struct Case {
        size_t count;
        size_t unit;
        aErr expected;
        // Count expected after the call: 10 is no multiple of 4 and stays 10, 0 is a valid empty
        // array, and a unit of 0 is refused with the count kept.
        size_t after;
    } cases[] = {{10, 4, aErrMemory, 10}, {0, 4, aErrNone, 0}, {8, 0, aErrParam, 8}};
    for (const Case& c : cases) {
        size_t count = c.count;
        EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, c.unit), c.expected);
        EXPECT_EQ(count, c.after);
    }
    EXPECT_EQ(EntityClass::getUEIBytesCheck(nullptr, 4), aErrParam);
}

TEST_F(EntitySim, MissingReplyIsATimeout) {
    // The number counts packets to the system entity, so it depends on the chunk size: 30 bytes
    // make two chunks, and the get is the third packet.
    addFault("drop=system@3");  // two chunks of the set, then the get
    connect();
    std::string name(30, 'n');
    ASSERT_EQ(
        system.setUEIBytes(kOptName, reinterpret_cast<const uint8_t*>(name.data()), name.size()),
        aErrNone);
    uint8_t buffer[64];
    size_t received = 99;
    EXPECT_EQ(system.getUEIBytes(kOptName, buffer, sizeof buffer, &received), aErrTimeout);
    EXPECT_EQ(received, 0u);
}

TEST_F(EntitySim, StoreEntityAndRawPackets) {
    connect();
    ASSERT_EQ(system.setUEI8(kOptLED, 1), aErrNone);
    ASSERT_EQ(system.saveEntityToStore(), aErrNone);
    // Changing the LED after the save makes the load visible: the 1 read back can come only from
    // the store.
    ASSERT_EQ(system.setUEI8(kOptLED, 0), aErrNone);
    ASSERT_EQ(system.loadEntityFromStore(), aErrNone);
    uint8_t led = 0;
    ASSERT_EQ(system.getUEI8(kOptLED, &led), aErrNone);
    EXPECT_EQ(led, 1);
    EXPECT_FALSE(receivedStartingWith("02 07 | 5C 80 20 00 00 03 00").empty());
    EntityClass other;
    other.init(module.get(), 8, 0);
    EXPECT_EQ(other.saveEntityToStore(), aErrInvalidEntity);

    // A reply asked for by hand, awaited without asking again.
    const uint8_t get[] = {kOptSerial | ueiOPTION_GET, ueiSPECIFIER_REQUEST};
    ASSERT_EQ(system.sendPacket(kSystem, sizeof get, get), aErrNone);
    uint32_t serial = 0;
    ASSERT_EQ(system.awaitUEI32Val(kOptSerial, &serial), aErrNone);
    EXPECT_EQ(serial, 0x40F5849Au);
    // The one reply was used up above; a timeout here shows that awaiting sends no request.
    EXPECT_EQ(system.awaitUEI32Val(kOptSerial, &serial), aErrTimeout);

    // Drained replies are gone; raw packets come back whole.
    ASSERT_EQ(system.sendPacket(kSystem, sizeof get, get), aErrNone);
    const uint8_t echo[] = {9, 8, 7};
    ASSERT_EQ(system.sendPacket(23, sizeof echo, echo), aErrNone);
    const uint8_t match[] = {23, 9};
    uint8_t reply[28];
    // In: the number of bytes to match. Out: the length of the whole reply, here entity 23 plus
    // three echoed bytes.
    uint8_t length = sizeof match;
    ASSERT_EQ(system.receivePacket(match, &length, reply), aErrNone);
    EXPECT_EQ(length, 4);
    // The echo was requested after the serial number and has arrived, so the serial reply is
    // already queued and drainUEI() has something to drop.
    EXPECT_EQ(system.drainUEI(kOptSerial), aErrNone);
    EXPECT_EQ(system.awaitUEI32Val(kOptSerial, &serial), aErrTimeout);
}

TEST(EntityUnbound, EveryOperationNeedsAModuleWithALink) {
    EntityClass entity;
    uei u = {};
    uint8_t b = 0;
    uint16_t s = 0;
    uint32_t w = 0;
    uint8_t buffer[8];
    size_t n = 0;
    uint8_t length = 0;
    // Entries of a braced list are evaluated in the order written, so the number in a failure
    // message is the position here, counted from 0.
    const aErr results[] = {
        entity.getUEI(1, &u),
        entity.setUEI(1, &u),
        entity.setUEI(1, 2, &u),
        entity.callUEI(1),
        entity.setUEI8(1, 1),
        entity.setUEI16(1, 1),
        entity.setUEI32(1, 1),
        entity.setUEI8(1, 2, 1),
        entity.setUEI16(1, 2, 1),
        entity.setUEI32(1, 2, 1),
        entity.setUEIBytes(1, buffer, 4),
        entity.getUEI8(1, &b),
        entity.getUEI16(1, &s),
        entity.getUEI32(1, &w),
        entity.getUEI8(1, 2, &b),
        entity.getUEI16(1, 2, &s),
        entity.getUEI32(1, 2, &w),
        entity.getUEIBytes(1, buffer, sizeof buffer, &n),
        entity.sendPacket(1, 0, buffer),
        entity.receivePacket(buffer, &length, buffer),
        entity.awaitUEI32Val(1, &w),
        entity.drainUEI(1),
        entity.saveEntityToStore(),
        entity.loadEntityFromStore(),
        entity.resetEntityToFactoryDefaults(),
    };
    for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i)
        EXPECT_EQ(results[i], aErrResource) << "operation " << i;
}

// Being bound is not enough: the module exists but has no connection, so the link's own code comes
// through instead of the aErrResource of an unbound entity.
TEST_F(EntitySim, UnconnectedModuleGivesTheLinksError) {
    start();
    Module unconnected(2);
    system.init(&unconnected, kSystem, 0);
    uint8_t value = 0;
    EXPECT_EQ(system.getUEI8(kOptModel, &value), aErrConnection);
    EXPECT_EQ(system.setUEI8(kOptLED, 1), aErrConnection);
}

}  // namespace
