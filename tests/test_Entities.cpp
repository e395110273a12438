// The system and I2C entities against the simulated module: the option
// table, byte arrays in chunks, stream-cache reads, the store entity, I2C
// transfers, and unbound entities.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "aVersion.h"
#include "autoGen_I2CClass_CPP.h"
#include "autoGen_SystemClass_CPP.h"
#include "object_model_sim.h"
#include "tests_support.h"

namespace {

using testing_support::waitUntil;

// Drives the entity classes against a simulated module and checks both the returned error codes
// and the packets exchanged. A test first adjusts config, then calls start(), which starts the
// module and binds the system entity to it. Packets are compared as hex text, through
// receivedCount() for what the module got and waitTrace() for its replies. The I2C tests extend
// this fixture with a bus entity, and the last test uses entities that were not bound at all.
class Entities : public objtest::ObjectModelSim {
   protected:
    // Each test calls this itself, because changes to config have to be in place before the module
    // starts. The entity is bound second, since it needs the module pointer.
    void start() {
        startModule();
        system.init(module.get(), 0);
    }
    // Matches the whole packet text, so a packet with one byte more or less does not count.
    // Comparing two counts shows whether an operation caused traffic.
    size_t receivedCount(const std::string& text) {
        size_t n = 0;
        for (const std::string& p : sim->received()) n += p == text;
        return n;
    }
    SystemClass system;
};

// Writes upper-case pairs with single spaces between them, the form used in the packet trace. The
// four-byte buffer exactly holds a space, two digits and the terminator.
std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[4];
    for (uint8_t x : bytes) {
        snprintf(b, sizeof b, "%s%02X", out.empty() ? "" : " ", x);
        out += b;
    }
    return out;
}

// The text before the bar is the module address and the payload length. In the payload, 0x48 is
// option 8 with the get bit 0x40 added; the reply repeats option 8 without that bit and carries
// the value 0x0D, which is 13.
TEST_F(Entities, GetModelIsOneExchangeOfExactPackets) {
    start();
    uint8_t model = 0;
    ASSERT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(model, 13);
    EXPECT_EQ(receivedCount("02 03 | 03 48 20"), 1u);
    EXPECT_TRUE(sim->waitTrace("-> 02 04 | 03 08 00 0D"));
}

TEST_F(Entities, SystemOptionTable) {
    config.module.name = "bench";
    start();
    struct Get {
        const char* what;
        std::function<aErr(uint32_t*)> get;
        uint32_t expected;
    };
    // These adapters give getters of different widths one signature, so that they fit in one
    // table. This one stores its local x even when the getter fails, so the caller's fill pattern
    // is overwritten with 0. That is why the untouched-destination check further down calls
    // getUEI8 directly.
    auto u8 = [](aErr (SystemClass::*f)(uint8_t*), SystemClass& s) {
        return [f, &s](uint32_t* v) {
            uint8_t x = 0;
            aErr e = (s.*f)(&x);
            *v = x;
            return e;
        };
    };
    // Passes the destination straight through, so a getter that writes nothing leaves the caller's
    // pattern visible.
    auto u32 = [](aErr (SystemClass::*f)(uint32_t*), SystemClass& s) {
        return [f, &s](uint32_t* v) { return (s.*f)(v); };
    };
    // The cast keeps the bit pattern, so a negative value would have to be listed in the table as
    // its unsigned equivalent.
    auto s32 = [](aErr (SystemClass::*f)(int32_t*), SystemClass& s) {
        return [f, &s](uint32_t* v) {
            int32_t x = 0;
            aErr e = (s.*f)(&x);
            *v = static_cast<uint32_t>(x);
            return e;
        };
    };
    SystemClass& s = system;
    const Get gets[] = {
        {"module", u8(&SystemClass::getModule, s), 2},
        {"router", u8(&SystemClass::getRouter, s), 2},
        {"version", u32(&SystemClass::getVersion, s), aVersion_Pack(2, 10, 4)},
        {"model", u8(&SystemClass::getModel, s), 13},
        {"serial", u32(&SystemClass::getSerialNumber, s), 0x40F5849A},
        {"build", u32(&SystemClass::getBuild, s), 1234},
        {"input voltage", u32(&SystemClass::getInputVoltage, s), 5000000},
        {"input current", u32(&SystemClass::getInputCurrent, s), 250000},
        {"temperature", s32(&SystemClass::getTemperature, s), 31500000},
        {"maximum temperature", s32(&SystemClass::getMaximumTemperature, s), 45000000},
        {"minimum temperature", s32(&SystemClass::getMinimumTemperature, s), 21000000},
        {"unregulated voltage", s32(&SystemClass::getUnregulatedVoltage, s), 5100000},
        {"unregulated current", s32(&SystemClass::getUnregulatedCurrent, s), 260000},
        {"hardware version", u32(&SystemClass::getHardwareVersion, s), 0x00010002},
        {"protocol features", u32(&SystemClass::getProtocolFeatures, s), 0x80000000},
        {"base address", u8(&SystemClass::getModuleBaseAddress, s), 2},
        {"hardware offset", u8(&SystemClass::getModuleHardwareOffset, s), 0},
        {"router setting", u8(&SystemClass::getRouterAddressSetting, s), 2},
        {"power source", u8(&SystemClass::getInputPowerSource, s), 1},
        {"power limit", u32(&SystemClass::getPowerLimit, s), 100000},
        {"power limit state", u32(&SystemClass::getPowerLimitState, s), 0},
        {"errors", u32(&SystemClass::getErrors, s), 0},
        {"LED maximum", u8(&SystemClass::getLEDMaxBrightness, s), 255},
    };
    for (const Get& g : gets) {
        // The pattern differs from all expected values. It matters most for 32-bit options
        // expected to be 0, such as the errors, where a zero start would hide a missing write.
        uint32_t v = 0xA5A5A5A5;
        EXPECT_EQ(g.get(&v), aErrNone) << g.what;
        EXPECT_EQ(v, g.expected) << g.what;
    }
    // The value depends on how long the module has been running, so just the error code is
    // compared.
    uint32_t uptime = 0;
    EXPECT_EQ(system.getUptime(&uptime), aErrNone);

    struct SetGet {
        const char* what;
        std::function<aErr()> set;
        std::function<aErr(uint32_t*)> get;
        uint32_t expected;
    };
    // The rows run in order on the same module and their changes add up until the factory reset
    // below. The LED row leaves the LED at 1, which the check after the reset relies on.
    const SetGet setGets[] = {
        {"LED", [&] { return s.setLED(1); }, u8(&SystemClass::getLED, s), 1},
        {"heartbeat", [&] { return s.setHBInterval(0); }, u8(&SystemClass::getHBInterval, s), 0},
        {"boot slot", [&] { return s.setBootSlot(1); }, u8(&SystemClass::getBootSlot, s), 1},
        {"software offset", [&] { return s.setModuleSoftwareOffset(4); },
         u8(&SystemClass::getModuleSoftwareOffset, s), 4},
        {"power behaviour", [&] { return s.setInputPowerBehavior(2); },
         u8(&SystemClass::getInputPowerBehavior, s), 2},
        {"power limit", [&] { return s.setPowerLimitMax(4242); },
         u32(&SystemClass::getPowerLimitMax, s), 4242},
        {"link interface", [&] { return s.setLinkInterface(1); },
         u8(&SystemClass::getLinkInterface, s), 1},
        {"LED maximum", [&] { return s.setLEDMaxBrightness(80); },
         u8(&SystemClass::getLEDMaxBrightness, s), 80},
        {"router", [&] { return s.setRouter(6); }, u8(&SystemClass::getRouter, s), 6},
    };
    for (const SetGet& c : setGets) {
        uint32_t v = 0xA5A5A5A5;
        EXPECT_EQ(c.set(), aErrNone) << c.what;
        EXPECT_EQ(c.get(&v), aErrNone) << c.what;
        EXPECT_EQ(v, c.expected) << c.what;
    }
    EXPECT_EQ(system.routeToMe(1), aErrNone);
    EXPECT_EQ(system.routeToMe(2), aErrRange) << "the module's own refusal comes back as its code";
    EXPECT_EQ(system.logEvents(), aErrNone);
    EXPECT_EQ(system.save(), aErrNone);
    EXPECT_EQ(system.resetDeviceToFactoryDefaults(), aErrNone);
    // Starts at 9, so a 0 has to come from the module. Since the table set the LED to 1, that 0
    // also proves that the reset took effect.
    uint8_t led = 9;
    EXPECT_EQ(system.getLED(&led), aErrNone);
    EXPECT_EQ(led, 0) << "factory settings again";
    EXPECT_EQ(receivedCount("02 03 | 03 98 20"), 1u) << "logEvents is a call without a value";

    // Errors: unknown option, a get of a set-only option, a null destination.
    uint8_t v8 = 0x5A;
    EXPECT_EQ(system.getUEI8(50, &v8), aErrInvalidOption);
    EXPECT_EQ(system.getUEI8(SystemClass::kRouteToMe, &v8), aErrPermission);
    EXPECT_EQ(v8, 0x5A) << "destination untouched on failure";
    EXPECT_EQ(system.getModel(nullptr), aErrParam);
    int32_t* none = nullptr;
    EXPECT_EQ(system.getTemperature(none), aErrParam);
}

// A value longer than one packet is split by the module and joined again by getName. The caller
// gets the whole name or an error, not a shortened name.
TEST_F(Entities, NameArrivesInChunksAndMustFit) {
    const std::string name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";  // 30 bytes
    config.module.name = name;
    start();
    uint8_t buffer[64] = {};
    size_t length = 0;
    ASSERT_EQ(system.getName(buffer, sizeof buffer, &length), aErrNone);
    ASSERT_EQ(length, 30u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), name);
    // A chunk is command, option and index, then up to 24 data bytes, then a byte with the chunk
    // number, plus 0x80 while more follows. The 30-byte name splits into 24 + 6: payloads of 3 +
    // 24 + 1 = 28 (0x1C) ending in 0x80, and 3 + 6 + 1 = 10 (0x0A) ending in 0x01.
    std::vector<uint8_t> first = {0x03, 0x20, 0x00};
    first.insert(first.end(), name.begin(), name.begin() + 24);
    first.push_back(0x80);
    std::vector<uint8_t> second = {0x03, 0x20, 0x00};
    second.insert(second.end(), name.begin() + 24, name.end());
    second.push_back(0x01);
    EXPECT_TRUE(sim->waitTrace("-> 02 1C | " + hex(first)));
    EXPECT_TRUE(sim->waitTrace("-> 02 0A | " + hex(second)));

    // Ten bytes cannot hold the 30-byte name, which gives aErrMemory; a null buffer or zero
    // capacity is a parameter error instead. The successful calls that follow show that a refused
    // read does not spoil the next exchange.
    uint8_t small[10];
    EXPECT_EQ(system.getName(small, sizeof small, &length), aErrMemory);
    EXPECT_EQ(system.getName(nullptr, 10, &length), aErrParam);
    EXPECT_EQ(system.getName(small, 0, &length), aErrParam);

    const std::string renamed = "bench hub 7";
    ASSERT_EQ(system.setName(reinterpret_cast<const uint8_t*>(renamed.data()), renamed.size()),
              aErrNone);
    ASSERT_EQ(system.getName(buffer, sizeof buffer, &length), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), renamed);
    // Looks at the simulated device itself, so the new name is known to have reached the module.
    EXPECT_EQ(sim->device->status(2).name, renamed);
}

TEST_F(Entities, WordArraysAndTheByteCountCheck) {
    start();
    // Capacity and count are in words here, not bytes: 8 means room for 32 bytes.
    uint32_t words[8] = {};
    size_t count = 0;
    ASSERT_EQ(system.getInputPowerBehaviorConfig(words, 8, &count), aErrNone);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 2u);
    // This local array hides the fixture's config from here on. Its three words make 12 data
    // bytes, so the packet has 3 + 12 + 1 = 16 (0x10) payload bytes, and its last byte is 0
    // because a single chunk is both the first and the last. Option 31 with the set bit 0x80 gives
    // the 0x9F.
    const uint32_t config[] = {0x11223344, 5, 0xFFFFFFFE};
    ASSERT_EQ(system.setInputPowerBehaviorConfig(config, 3), aErrNone);
    EXPECT_EQ(receivedCount("02 10 | 03 9F 20 44 33 22 11 05 00 00 00 FE FF FF FF 00"), 1u)
        << "least significant byte first";
    ASSERT_EQ(system.getInputPowerBehaviorConfig(words, 8, &count), aErrNone);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(words[0], 0x11223344u);
    EXPECT_EQ(words[2], 0xFFFFFFFEu);
    EXPECT_EQ(system.getInputPowerBehaviorConfig(words, 2, &count), aErrMemory)
        << "three words, room for two";

    // The count goes in as bytes and comes out as items: 12 bytes in units of 4 become 3. Ten
    // bytes leave a remainder, so the call fails and the count stays at 10. Zero bytes are a valid
    // empty array.
    const struct {
        size_t count, unit;
        aErr result;
        size_t items;
    } checks[] = {
        {10, 4, aErrMemory, 10}, {12, 4, aErrNone, 3}, {0, 4, aErrNone, 0}, {7, 1, aErrNone, 7}};
    for (const auto& c : checks) {
        // The check overwrites its argument, so it works on a copy of the table's count.
        size_t n = c.count;
        EXPECT_EQ(EntityClass::getUEIBytesCheck(&n, c.unit), c.result) << c.count << "/" << c.unit;
        EXPECT_EQ(n, c.items) << c.count << "/" << c.unit;
    }
    EXPECT_EQ(EntityClass::getUEIBytesCheck(nullptr, 4), aErrParam);
}

// Once an option is streamed, its getter answers from the cached value instead of sending a
// request. The error code tells whether that value is new since the last read.
TEST_F(Entities, StreamedValuesAreReadFromTheCache) {
    config.streamInterval = tsim::Millis(200);
    start();
    // No callback is given: enabling the option is enough to fill the cache.
    ASSERT_EQ(system.registerOptionCallback(SystemClass::kInputVoltage, true, nullptr, nullptr),
              aErrNone);
    Link::StreamStatusEntry entries[4];
    size_t count = 0;
    // The first streamed value takes time to arrive. Without this wait the getter could find no
    // cached value, and the request count below would no longer prove anything.
    ASSERT_TRUE(waitUntil(
        [&] { return system.getStreamStatus(entries, 4, &count) == aErrNone && count == 1; },
        3000));
    EXPECT_EQ(entries[0].key, Link::createStreamKey(2, 3, 12, 0, 0));
    // Option 12 with the get bit 0x40 is 0x4C, so this counts direct requests for the input
    // voltage. It is taken before the reads to compare against afterwards.
    const size_t asked = receivedCount("02 03 | 03 4C 20");
    uint32_t volts = 0;
    // Either code is accepted for the first read. The second read follows at once, while new
    // values are 200 ms apart, so it finds a value already delivered and reports it as stale.
    aErr first = system.getInputVoltage(&volts);
    EXPECT_TRUE(first == aErrNone || first == aErrStreamStale) << first;
    EXPECT_EQ(volts, 5000000u);
    // Cleared so that the 5000000 checked next must have been written by the second read.
    volts = 0;
    EXPECT_EQ(system.getInputVoltage(&volts), aErrStreamStale);
    EXPECT_EQ(volts, 5000000u) << "a stale value is still delivered";
    EXPECT_EQ(receivedCount("02 03 | 03 4C 20"), asked) << "the module was not asked";
    uint32_t current = 0;
    EXPECT_EQ(system.getInputCurrent(&current), aErrNone) << "not streamed: asked of the module";
    EXPECT_EQ(receivedCount("02 03 | 03 55 20"), 1u);
    ASSERT_EQ(system.registerOptionCallback(SystemClass::kInputVoltage, false, nullptr, nullptr),
              aErrNone);
    EXPECT_EQ(system.setStreamEnabled(true), aErrNone);
    EXPECT_EQ(system.setStreamEnabled(false), aErrNone);
}

// Saving, changing and loading shows that the stored setting returns: the LED goes 1, saved, 0,
// and back to 1 after loading. The reset then brings the factory value 0.
TEST_F(Entities, StoreEntitySavesLoadsAndResets) {
    start();
    ASSERT_EQ(system.setLED(1), aErrNone);
    ASSERT_EQ(system.saveEntityToStore(), aErrNone);
    // The LED belongs to command 3, index 0, so the value is 3 * 256 + 0 = 768, or 0x00000300. Its
    // four bytes are sent most significant first, the reverse of the word arrays above.
    EXPECT_EQ(receivedCount("02 07 | 5C 80 20 00 00 03 00"), 1u)
        << "option 0, value command * 256 + index";
    // Without this change the load would have nothing to restore, and the check for 1 would pass
    // even if it did nothing.
    ASSERT_EQ(system.setLED(0), aErrNone);
    ASSERT_EQ(system.loadEntityFromStore(), aErrNone);
    uint8_t led = 0;
    ASSERT_EQ(system.getLED(&led), aErrNone);
    EXPECT_EQ(led, 1);
    ASSERT_EQ(system.resetEntityToFactoryDefaults(), aErrNone);
    EXPECT_EQ(receivedCount("02 07 | 5C 81 20 00 00 03 00"), 1u);
    ASSERT_EQ(system.getLED(&led), aErrNone);
    EXPECT_EQ(led, 0);

    I2CClass bus;
    bus.init(module.get(), 0);
    EXPECT_EQ(bus.saveEntityToStore(), aErrInvalidEntity)
        << "the module stores only its system entity";
}

// Adds a second simulated module at address 4, which is the device the bus transfers talk to. No
// device is configured at address 6, which the failure cases use.
class I2CBus : public Entities {
   protected:
    void start() {
        tsim::ModuleConfig behind;
        behind.address = 4;
        behind.serial = 0x0000BEEF;
        config.behind = {behind};
        // The qualified name is required, since a plain start() would call this method again. It
        // has to come after config.behind is filled and before the bus is bound, because it
        // creates the module that the bus needs.
        Entities::start();
        bus.init(module.get(), 0);
    }
    I2CClass bus;
};

// A transfer succeeds when the module accepts the command and the device on the bus acknowledges
// it; the status byte of the reply carries a failure back as the result. The chosen speed is part
// of the read and write packets, so the 2 set here appears in the expected packets below.
TEST_F(I2CBus, ReadWriteAndPullupWithTheirStatusBytes) {
    start();
    ASSERT_EQ(bus.setSpeed(2), aErrNone);
    EXPECT_EQ(bus.setSpeed(4), aErrParam);
    uint8_t speed = 0;
    ASSERT_EQ(bus.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 2) << "a refused code keeps the previous one";

    const uint8_t bytes[] = {0xCA, 0xFE, 0x01};
    ASSERT_EQ(bus.write(4, sizeof bytes, bytes), aErrNone);
    EXPECT_EQ(receivedCount("02 08 | 08 00 04 03 02 CA FE 01"), 1u)
        << "index, address, length, speed, bytes";
    uint8_t back[8] = {};
    ASSERT_EQ(bus.read(4, 3, back), aErrNone);
    EXPECT_EQ(receivedCount("02 05 | 08 00 05 03 02"), 1u) << "the read flag is set on the address";
    EXPECT_EQ(std::vector<uint8_t>(back, back + 3), std::vector<uint8_t>(bytes, bytes + 3));
    // Zeroed and larger than the request, so a third byte copied from the device, where 0x01 was
    // written, would show up in partial[2].
    uint8_t partial[8] = {};
    ASSERT_EQ(bus.read(4, 2, partial), aErrNone);
    EXPECT_EQ(partial[2], 0) << "never more than asked for";

    EXPECT_EQ(bus.write(6, sizeof bytes, bytes), aErrIO)
        << "nobody acknowledges at 6: status 0x80 | aErrIO";
    EXPECT_EQ(bus.read(6, 2, back), aErrIO);
    EXPECT_EQ(bus.setPullup(true), aErrNone);
    EXPECT_EQ(receivedCount("02 04 | 08 00 01 01"), 1u);
    EXPECT_EQ(bus.setPullup(false), aErrNone);

    // Binding to index 1 is accepted without an error; the refusal appears when the first transfer
    // is attempted.
    I2CClass second;
    second.init(module.get(), 1);
    EXPECT_EQ(second.write(4, sizeof bytes, bytes), aErrIndexRange) << "the module has one bus";

    // Size limits: 23 bytes move, 24 are refused before anything is sent.
    uint8_t big[24];
    // Ascending values make a lost, repeated or swapped byte visible in the comparison. A write
    // adds five bytes before the data, so 23 bytes give a payload of 28, the same size as the full
    // name chunk above.
    for (int i = 0; i < 24; ++i) big[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(bus.write(4, 23, big), aErrNone);
    uint8_t read[23] = {};
    ASSERT_EQ(bus.read(4, 23, read), aErrNone);
    EXPECT_EQ(std::vector<uint8_t>(read, read + 23), std::vector<uint8_t>(big, big + 23));
    // Comparing the number of received packets shows that the oversized transfers are refused on
    // the calling side.
    const size_t before = sim->received().size();
    EXPECT_EQ(bus.write(4, 24, big), aErrSize);
    EXPECT_EQ(bus.read(4, 24, big), aErrSize);
    EXPECT_EQ(sim->received().size(), before) << "nothing sent";
}

// Neither entity has been through init(), so there is no module to talk to, and operations must
// report aErrResource instead of using a missing link. The buffers and destinations passed are
// real ones, so a parameter error cannot take its place.
TEST(UnboundEntities, EveryOperationGivesResource) {
    SystemClass system;
    I2CClass bus;
    // Views the system entity as its base class, so the table can call the general EntityClass
    // operations directly.
    EntityClass& entity = system;
    uint8_t b = 0;
    uint16_t s = 0;
    uint32_t w = 0;
    int32_t i = 0;
    size_t n = 0;
    uint8_t buffer[32];
    uei value = {};
    Link::StreamStatusEntry entries[2];
    // Each row pairs a label with a deferred call. The closures refer to the locals above, which
    // therefore have to outlive the loop that runs them. A new entity operation should get a row
    // here.
    const std::vector<std::pair<const char*, std::function<aErr()>>> ops = {
        {"getUEI", [&] { return entity.getUEI(1, &value); }},
        {"setUEI", [&] { return entity.setUEI(1, &value); }},
        {"setUEI with parameter", [&] { return entity.setUEI(1, 2, &value); }},
        {"callUEI", [&] { return entity.callUEI(10); }},
        {"setUEI8", [&] { return entity.setUEI8(4, 1); }},
        {"setUEI16", [&] { return entity.setUEI16(4, 1); }},
        {"setUEI32", [&] { return entity.setUEI32(4, 1); }},
        {"setUEI32 with parameter", [&] { return entity.setUEI32(4, 0, 1); }},
        {"setUEIBytes", [&] { return entity.setUEIBytes(32, buffer, 4); }},
        {"getUEI8", [&] { return entity.getUEI8(1, &b); }},
        {"getUEI16", [&] { return entity.getUEI16(1, &s); }},
        {"getUEI32", [&] { return entity.getUEI32(1, &w); }},
        {"getUEI8 with parameter", [&] { return entity.getUEI8(1, 0, &b); }},
        {"getUEIBytes", [&] { return entity.getUEIBytes(32, buffer, sizeof buffer, &n); }},
        {"sendPacket", [&] { return entity.sendPacket(73, 1, buffer); }},
        {"receivePacket",
         [&] {
             // The length is local to the call because no check looks at it; the error code is all
             // that counts.
             uint8_t l = 0;
             return entity.receivePacket(buffer, &l, buffer);
         }},
        {"awaitUEI32Val", [&] { return entity.awaitUEI32Val(1, &w); }},
        {"drainUEI", [&] { return entity.drainUEI(1); }},
        {"saveEntityToStore", [&] { return entity.saveEntityToStore(); }},
        {"loadEntityFromStore", [&] { return entity.loadEntityFromStore(); }},
        {"resetEntityToFactoryDefaults", [&] { return entity.resetEntityToFactoryDefaults(); }},
        {"setStreamEnabled", [&] { return entity.setStreamEnabled(true); }},
        {"registerOptionCallback",
         [&] { return entity.registerOptionCallback(4, true, nullptr, nullptr); }},
        {"getStreamStatus", [&] { return entity.getStreamStatus(entries, 2, &n); }},
        {"getModel", [&] { return system.getModel(&b); }},
        {"getSerialNumber", [&] { return system.getSerialNumber(&w); }},
        {"getTemperature", [&] { return system.getTemperature(&i); }},
        {"routeToMe", [&] { return system.routeToMe(1); }},
        {"reset", [&] { return system.reset(); }},
        {"getName", [&] { return system.getName(buffer, sizeof buffer, &n); }},
        {"setName", [&] { return system.setName(buffer, 4); }},
        {"getInputPowerBehaviorConfig",
         [&] { return system.getInputPowerBehaviorConfig(&w, 1, &n); }},
        {"setInputPowerBehaviorConfig", [&] { return system.setInputPowerBehaviorConfig(&w, 1); }},
        {"I2C setSpeed", [&] { return bus.setSpeed(1); }},
        {"I2C getSpeed", [&] { return bus.getSpeed(&b); }},
        {"I2C read", [&] { return bus.read(4, 2, buffer); }},
        {"I2C write", [&] { return bus.write(4, 2, buffer); }},
        {"I2C setPullup", [&] { return bus.setPullup(true); }},
    };
    // The label is added to the failure message, as the shared assertion would not otherwise tell
    // which operation failed.
    for (const auto& op : ops) EXPECT_EQ(op.second(), aErrResource) << op.first;
}

}  // namespace
