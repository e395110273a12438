// Link against the simulated module over TCP and a serial pty: connecting,
// raw packets, UEI values, store slots, factory data and the packet log.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Link.h"
#include "aTime.h"
#include "object_model_sim.h"
#include "tests_support.h"

namespace {

using objtest::ObjectModelSim;
using objtest::Transport;

// Module addresses used here are even: 2, 4, 6 and 8. Address 0 and odd ones such as 3 are
// expected to fail with aErrPacket.
constexpr uint8_t kModule = 2;
constexpr uint8_t kSystem = 3;
// Shows up as 17 (hex) in the simulator's traces and in the packet log.
constexpr uint8_t kEcho = 23;
constexpr uint8_t kUpgrade = 95;

// Builds an outgoing UEI for kModule. The caller ORs the get or set bit into option, while the
// request flag is added to the index here. Everything else stays zero, so a ueiBYTES request with
// nothing more filled in is a valid empty array.
uei sRequest(uint8_t command, uint8_t option, uint8_t index, int32_t type = ueiVOID) {
    uei u = {};
    u.module = kModule;
    u.command = command;
    u.option = option;
    u.specifier = static_cast<uint8_t>(index | ueiSPECIFIER_REQUEST);
    u.type = type;
    return u;
}

// Prepares the structure that receiveUEI fills in. The specifier is the bare index without the
// request flag, which is how a successful reply carries it.
uei sReplyTo(uint8_t command, uint8_t option, uint8_t index, uint8_t module = kModule) {
    uei u = {};
    u.module = module;
    u.command = command;
    u.option = option;
    u.specifier = index;
    return u;
}

// The fixed seed makes a failure repeatable, since mt19937 yields the same sequence everywhere.
// The cast keeps the low 8 bits of each 32-bit number.
std::vector<uint8_t> sRandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

// ---------------------------------------------------------------- connecting

class LinkConnect : public ObjectModelSim {};

TEST_F(LinkConnect, DefaultConfigurationReachesTheModuleThroughALocalPacketServer) {
    start();
    Link link(tcpSpec(), "shared");
    ZorvexConfig config;
    ASSERT_EQ(link.getConfig(&config), aErrNone);
    EXPECT_TRUE(config.networking);
    EXPECT_TRUE(config.fallback);
    EXPECT_TRUE(config.localOnly);
    // Port 0 means that none has been chosen yet; the real number can be read back once connect()
    // has succeeded.
    EXPECT_EQ(config.port, 0);
    // The loop-back address with its first octet in the lowest byte: 0x7F is 127 and the top byte
    // 0x01 is the final 1.
    EXPECT_EQ(config.networkInterface, 0x0100007Fu);

    ASSERT_EQ(link.connect(), aErrNone);
    EXPECT_TRUE(link.isConnected());
    ASSERT_EQ(link.getConfig(&config), aErrNone);
    EXPECT_NE(config.port, 0);
    EXPECT_EQ(config.networkInterface, 0x0100007Fu);
    uint8_t address = 0;
    EXPECT_EQ(link.getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, kModule);

    // The module is served now: a second direct link to it is refused...
    Link direct(tcpSpec(), "direct");
    // With the default configuration this link would go through a packet server too, so it needs
    // the direct one to compete for the module itself.
    ASSERT_EQ(direct.setConfig(objtest::directConfig()), aErrNone);
    EXPECT_EQ(direct.connect(), aErrConnection);
    // ...and it is reached as one more client of the server.
    linkSpec client = tcpSpec();
    client.type = ZORVEX;
    // The server's address and port come from the configuration read after connect(); the one read
    // before still had port 0.
    client.t.ip.ip_address = config.networkInterface;
    client.t.ip.port = config.port;
    Link second(client, "client");
    ASSERT_EQ(second.connect(), aErrNone);
    const uint8_t data[] = {0x21};
    ASSERT_EQ(second.sendPacket(kModule, kEcho, 1, data), aErrNone);
    // A reply matches when its data starts with these bytes: the command, then the echoed byte.
    const uint8_t match[] = {kEcho, 0x21};
    uint8_t reply[aPACKET_MAX_DATA];
    // Goes in as the number of bytes to match and comes out as the length of the reply.
    uint8_t length = sizeof match;
    EXPECT_EQ(second.receivePacket(kModule, match, &length, reply), aErrNone);

    // The last user lets go of server and direct link alike.
    link.disconnect();
    second.disconnect();
    // Wait until the simulator has seen the close. It takes one TCP host at a time, so connecting
    // earlier could still be refused.
    EXPECT_TRUE(sim->waitTrace("** link closed"));
    EXPECT_EQ(direct.connect(), aErrNone);
}

// Each row uses a fresh Link, so no specifier is left over from the row before. The rows differ in
// whether a specifier is set, in its type and in the networking switch, and each failure must
// leave the link in the no-link state.
TEST_F(LinkConnect, RefusesWhatItCannotConnect) {
    start();
    struct Case {
        const char* what;
        uint32_t type;
        bool networking;
        bool withSpec;
        aErr expected;
    } cases[] = {
        {"no specifier", TCPIP, false, false, aErrConfiguration},
        {"network type with networking off", ZORVEX, false, true, aErrConfiguration},
        {"unknown type", 9, false, true, aErrMode},
        {"invalid type", INVALID, false, true, aErrMode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Link link("refused");
        ZorvexConfig config = objtest::directConfig();
        config.networking = c.networking;
        ASSERT_EQ(link.setConfig(config), aErrNone);
        if (c.withSpec) {
            // Only the type is changed. The rest is a working TCP specifier, so the refusal can be
            // due to the type alone.
            linkSpec s = tcpSpec();
            s.type = c.type;
            ASSERT_EQ(link.setLinkSpecifier(s), aErrNone);
        }
        EXPECT_EQ(link.connect(), c.expected);
        EXPECT_FALSE(link.isConnected());
        EXPECT_EQ(link.getStatus(), kLinkStatusNoLink);
    }
}

// Follows one Link through its states: nothing set, configured, connected, disconnected and
// connected again. Setters are refused while connected, with aErrMode for the configuration and
// aErrBusy for the specifier.
TEST_F(LinkConnect, ConfigurationAndSpecifierAreKeptWhileConnected) {
    start();
    Link link("kept");
    linkSpec out;
    EXPECT_EQ(link.getLinkSpecifier(&out), aErrNotFound);
    EXPECT_EQ(link.getConfig(nullptr), aErrParam);
    EXPECT_STREQ(link.getName(), "kept");
    ASSERT_EQ(link.setLinkSpecifier(tcpSpec()), aErrNone);
    ASSERT_EQ(link.setConfig(objtest::directConfig()), aErrNone);
    ASSERT_EQ(link.connect(), aErrNone);

    // A second connect() is an error but must leave the running connection alone, as the next
    // check confirms.
    EXPECT_EQ(link.connect(), aErrConnection);
    EXPECT_TRUE(link.isConnected());
    EXPECT_EQ(link.setConfig(ZorvexConfig()), aErrMode);
    EXPECT_EQ(link.setLinkSpecifier(ptySpec()), aErrBusy);
    ASSERT_EQ(link.getLinkSpecifier(&out), aErrNone);
    const linkSpec given = tcpSpec();
    // Compares the raw bytes, including parts of the specifier that TCP does not use, so tcpSpec()
    // has to return identical bytes on every call.
    EXPECT_EQ(memcmp(&out, &given, sizeof out), 0);
    EXPECT_EQ(link.getStatus(), kLinkRunning);

    EXPECT_EQ(link.disconnect(), aErrNone);
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(link.getStatus(), kLinkStatusNoLink);
    // Disconnecting a link that is already down counts as success.
    EXPECT_EQ(link.disconnect(), aErrNone);
    // Connect again with what was kept, once the simulator (one TCP host at
    // a time) has seen the first connection go.
    ASSERT_TRUE(sim->waitTrace("** link closed"));
    EXPECT_EQ(link.connect(), aErrNone);
    uint8_t address = 0;
    EXPECT_EQ(link.getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, kModule);
}

// Tests of this fixture run once over TCP and once over the pty, as listed in the
// INSTANTIATE_TEST_SUITE_P below them.
class LinkTransport : public ObjectModelSim, public ::testing::WithParamInterface<Transport> {};

TEST_P(LinkTransport, ConnectsAndAsksTheModuleAddress) {
    // Differs from the address 2 used elsewhere, so the value read back must come from the module.
    // It is set before start(), as the other tests do with their configuration.
    config.module.address = 6;
    start(true);
    auto link = connectedLink(GetParam());
    ASSERT_TRUE(link->isConnected());
    uint8_t address = 0;
    EXPECT_EQ(link->getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, 6);
    EXPECT_EQ(link->getModuleAddress(nullptr), aErrParam);
    link->disconnect();
    // Preset to a non-zero value, so the 0 expected below shows that a failing call clears the
    // output.
    address = 1;
    EXPECT_EQ(link->getModuleAddress(&address), aErrNotReady);
    EXPECT_EQ(address, 0);
}

TEST_P(LinkTransport, SharesTheLinkOfAnotherLink) {
    start(true);
    auto first = connectedLink(GetParam());
    Link second(spec(GetParam()), "second");
    ASSERT_EQ(second.setConfig(objtest::directConfig()), aErrNone);
    Link unconnected("unconnected");
    // A link can only be shared if it is connected; the attempt must leave the caller unconnected
    // as well.
    EXPECT_EQ(second.connectThroughLinkModule(unconnected), aErrInitialization);
    EXPECT_FALSE(second.isConnected());

    ASSERT_EQ(second.connectThroughLinkModule(*first), aErrNone);
    EXPECT_TRUE(second.isConnected());
    // One connection: the simulator would refuse a second TCP host.
    first->disconnect();
    // The connection lives as long as one of its users. The one that opened it has gone, and the
    // echo below shows that packets still travel both ways for the other.
    ASSERT_TRUE(second.isConnected());
    const uint8_t data[] = {0x5A};
    ASSERT_EQ(second.sendPacket(kModule, kEcho, 1, data), aErrNone);
    const uint8_t match[] = {kEcho, 0x5A};
    uint8_t length = sizeof match;
    uint8_t reply[aPACKET_MAX_DATA];
    EXPECT_EQ(second.receivePacket(kModule, match, &length, reply), aErrNone);
    EXPECT_EQ(length, 2);
}

// Connecting does not depend on the address being known. The address request has to wait about a
// second, then report aErrNotReady with address 0 while the connection stays up.
TEST_P(LinkTransport, ModuleThatNeverAnswersTheAddressRequest) {
    addFault("ignore-sync");
    start(true);
    auto link = connectedLink(GetParam());
    uint8_t address = 9;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(link->getModuleAddress(&address), aErrNotReady);
    // The lower bound catches a call that gives up at once instead of giving the module time to
    // answer.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));
    EXPECT_EQ(address, 0);
    EXPECT_TRUE(link->isConnected());
}

INSTANTIATE_TEST_SUITE_P(Both, LinkTransport, ::testing::Values(Transport::Tcp, Transport::Pty),
                         objtest::transportName);

// ---------------------------------------------------------------- raw packets

class LinkPackets : public ObjectModelSim {};

// Each call in the loop gets several bad arguments at once, and the error code tells which check
// ran first. In the first row the module address is 0 as well, yet aErrConnection must win over
// aErrPacket.
TEST_F(LinkPackets, ArgumentsAreCheckedInOrder) {
    start();
    Link unconnected(tcpSpec(), "unconnected");
    auto link = connectedLink();
    uint8_t data[aPACKET_MAX_DATA] = {};
    uint8_t length = 0;
    // The connection first, then the module address, then the rest.
    struct Case {
        const char* what;
        Link* link;
        uint8_t module;
        aErr expected;
    } cases[] = {
        {"not connected", &unconnected, 0, aErrConnection},
        {"module 0", link.get(), 0, aErrPacket},
        {"odd module", link.get(), 3, aErrPacket},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 40 bytes are too many for a packet, which would give aErrParam if the length were
        // checked before the connection and the address.
        EXPECT_EQ(c.link->sendPacket(c.module, kEcho, 40, data), c.expected);
        EXPECT_EQ(c.link->receivePacket(c.module, data, &length, data), c.expected);
        // 77 is not a value type, so this UEI would fail with aErrParam on a connected link with a
        // good address.
        uei u = sRequest(kSystem, 0x48, 0, 77);
        u.module = c.module;
        EXPECT_EQ(c.link->sendUEI(u), c.expected);
        EXPECT_EQ(c.link->sendUEI(u, 1), c.expected);
        uei reply = sReplyTo(kSystem, 8, 0, c.module);
        EXPECT_EQ(c.link->receiveUEI(c.module, kSystem, 8, 0, &reply), c.expected);
        EXPECT_EQ(c.link->dropMatchingUEIPackets(c.module, kSystem, 8, 0), c.expected);
    }
    EXPECT_EQ(link->sendPacket(kModule, kEcho, 28, data), aErrParam);
    // 27 data bytes are the most that fit: with the command byte they make 28, the 0x1C seen as
    // the longest length in PacketsOnTheWire.
    EXPECT_EQ(link->sendPacket(kModule, kEcho, 27, data), aErrNone);
    EXPECT_EQ(link->sendPacket(kModule, kEcho, 1, nullptr), aErrParam);
    EXPECT_EQ(link->receivePacket(kModule, data, nullptr, data), aErrParam);
    EXPECT_EQ(link->sendUEI(sRequest(kSystem, 0x48, 0, 77)), aErrParam);  // no such value type
    EXPECT_EQ(link->receiveUEI(kModule, kSystem, 8, 0, nullptr), aErrParam);
}

TEST_F(LinkPackets, ReceiveTakesOnlyTheAddressedModulesReply) {
    tsim::ModuleConfig behind;
    behind.address = 4;
    behind.serial = 0x11223344;
    config.behind.push_back(behind);
    start();
    auto link = connectedLink();
    // The module behind the router answers first; both replies match the
    // same data bytes.
    const uint8_t fromBehind[] = {4};
    const uint8_t fromRouter[] = {2};
    ASSERT_EQ(link->sendPacket(4, kEcho, 1, fromBehind), aErrNone);
    // Address 4, length 2, then the echo command and its byte. Waiting for this line before
    // sending to the other module fixes the order of the two replies.
    ASSERT_TRUE(sim->waitTrace("-> 04 02 | 17 04"));
    ASSERT_EQ(link->sendPacket(kModule, kEcho, 1, fromRouter), aErrNone);
    // Matching on the command alone lets both replies fit, so only the module address can tell
    // them apart.
    const uint8_t match[] = {kEcho};
    uint8_t reply[aPACKET_MAX_DATA] = {};
    uint8_t length = sizeof match;
    ASSERT_EQ(link->receivePacket(kModule, match, &length, reply), aErrNone);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(reply[1], 2) << "another module's reply was taken";
    // The previous receive replaced the match length with the reply length, so it must be set
    // again before each call.
    length = sizeof match;
    // The packet passed over by the first receive must still be in the queue.
    ASSERT_EQ(link->receivePacket(4, match, &length, reply), aErrNone);
    EXPECT_EQ(reply[1], 4);
}

// ---------------------------------------------------------------- UEI values

class LinkUEI : public ObjectModelSim {};

// The receiver sets the type of the reply itself: a one-byte value comes back as ueiBYTE, a
// four-byte one as ueiINT, and an acknowledgement without a value as ueiVOID.
TEST_F(LinkUEI, ValuesOfEveryWidthComeBackTyped) {
    config.module.serial = 0x40F5849A;
    start();
    auto link = connectedLink();
    struct Case {
        uint8_t option;
        int32_t type;
        uint32_t value;
    } cases[] = {
        {8, ueiBYTE, 13},         // model
        {9, ueiINT, 0x40F5849A},  // serial number
        {43, ueiINT, 1234},       // build
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.option));
        ASSERT_EQ(link->sendUEI(sRequest(kSystem, c.option | ueiOPTION_GET, 0)), aErrNone);
        uei reply = sReplyTo(kSystem, c.option, 0);
        ASSERT_EQ(link->receiveUEI(kModule, kSystem, c.option, 0, &reply), aErrNone);
        EXPECT_EQ(reply.type, c.type);
        EXPECT_EQ(reply.specifier, 0);
        // The value is a union, so the member read has to fit the width of the reply.
        EXPECT_EQ(c.type == ueiBYTE ? reply.value.byteVal : reply.value.intVal, c.value);
    }
    // A set of a byte is acknowledged without a value.
    uei set = sRequest(kSystem, 4 | ueiOPTION_SET, 0, ueiBYTE);
    set.value.byteVal = 1;
    ASSERT_EQ(link->sendUEI(set), aErrNone);
    uei ack = sReplyTo(kSystem, 4 | ueiOPTION_ACK, 0);
    // A wrong type on purpose: finding ueiVOID afterwards proves that the receive overwrote it.
    ack.type = ueiINT;
    ASSERT_EQ(link->receiveUEI(kModule, kSystem, 0, 0, &ack), aErrNone);
    EXPECT_EQ(ack.type, ueiVOID);
}

// An error reply is still a reply, so receiveUEI returns aErrNone. The failure shows in the error
// flag of the specifier, and the module's code is in byteVal.
TEST_F(LinkUEI, ErrorRepliesCarryTheModulesCode) {
    start();
    auto link = connectedLink();
    struct Case {
        uint8_t option;
        uint8_t index;
        aErr code;
    } cases[] = {
        {60 | ueiOPTION_GET, 0, aErrInvalidOption},
        {8 | ueiOPTION_GET, 1, aErrIndexRange},
        {8 | ueiOPTION_SET, 0, aErrPermission},  // the model cannot be set
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.option));
        uei request =
            sRequest(kSystem, c.option, c.index, (c.option & ueiOPTION_SET) ? ueiBYTE : ueiVOID);
        ASSERT_EQ(link->sendUEI(request), aErrNone);
        // The reply to a set keeps the set bit and adds the acknowledge bit. The reply to a get
        // drops the two top bits, so 8 | ueiOPTION_GET is answered as plain 8.
        const uint8_t replyOption =
            (c.option & ueiOPTION_SET) ? (c.option | ueiOPTION_ACK) : (c.option & 0x3F);
        uei reply = sReplyTo(kSystem, replyOption, c.index);
        ASSERT_EQ(link->receiveUEI(kModule, kSystem, replyOption, c.index, &reply), aErrNone);
        EXPECT_EQ(reply.specifier, ueiSPECIFIER_ERROR | c.index);
        EXPECT_EQ(reply.value.byteVal, c.code);
    }
    // Nothing comes for a module that is not there.
    ASSERT_EQ(link->sendUEI([] {
        uei u = sRequest(kSystem, 8 | ueiOPTION_GET, 0);
        u.module = 8;
        return u;
    }()),
              aErrNone);
    // Address 8 is well formed, so the send succeeds. Only the wait for a reply can show that no
    // module answers there.
    uei none = sReplyTo(kSystem, 8, 0, 8);
    EXPECT_EQ(link->receiveUEI(8, kSystem, 8, 0, &none), aErrTimeout);
}

// Checks the exact bytes. A record reads address, length, then command, option, specifier and
// value. In the first one 0x82 is option 2 with the set bit, 0x20 is index 0 with the request
// flag, 05 is the subindex, and the integer follows high byte first.
TEST_F(LinkUEI, PacketsOnTheWire) {
    start();
    auto link = connectedLink();
    uei withSubindex = sRequest(kSystem, 2 | ueiOPTION_SET, 0, ueiINT);
    withSubindex.value.intVal = 0x01020304;
    ASSERT_EQ(link->sendUEI(withSubindex, 5), aErrNone);
    uei shortValue = sRequest(kSystem, 3 | ueiOPTION_SET, 0, ueiSHORT);
    shortValue.value.shortVal = 0xBEEF;
    ASSERT_EQ(link->sendUEI(shortValue), aErrNone);
    // No buffer and size 0: one packet still goes out, with a single 00 after the specifier.
    uei empty = sRequest(kSystem, 32 | ueiOPTION_SET, 0, ueiBYTES);
    ASSERT_EQ(link->sendUEI(empty), aErrNone);
    // One byte more than a packet takes. Three header bytes, 24 data bytes and one trailing byte
    // make 28 (0x1C), so the 25th letter, 'y' (0x79), travels in a second packet.
    std::vector<uint8_t> name(25);
    std::iota(name.begin(), name.end(), 'a');
    uei twoChunks = sRequest(kSystem, 32 | ueiOPTION_SET, 0, ueiBYTES);
    twoChunks.value.bytes = name.data();
    twoChunks.bufferSize = static_cast<uint32_t>(name.size());
    ASSERT_EQ(link->sendUEI(twoChunks), aErrNone);
    uei bytesWithSubindex = sRequest(kSystem, 32 | ueiOPTION_SET, 0, ueiBYTES);
    // Byte arrays take no subindex. The call is refused, and the expected list has no packet for
    // it.
    EXPECT_EQ(link->sendUEI(bytesWithSubindex, 1), aErrParam);

    ASSERT_TRUE(sim->waitReceived([](const std::vector<std::string>& r) { return r.size() >= 6; }));
    const std::vector<std::string> expected = {
        "02 08 | 03 82 20 05 01 02 03 04",
        "02 05 | 03 83 20 BE EF",
        "02 04 | 03 A0 20 00",
        "02 1C | 03 A0 20 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 71 72 73 74 75 76 77 78 "
        "80",
        "02 05 | 03 A0 20 79 01",
    };
    std::vector<std::string> seen = receivedStartingWith("02 ");
    // Must come before the resize, which would otherwise pad a short list with empty strings and
    // hide how many packets were seen.
    ASSERT_GE(seen.size(), expected.size());
    seen.resize(expected.size());
    EXPECT_EQ(seen, expected);
}

// Queues two replies for option 8 and one for option 9, then drops option 8. Both of its replies
// must go, since a single one left over would satisfy the receive that is expected to time out.
TEST_F(LinkUEI, DropsQueuedRepliesOfOneUEIOnly) {
    start();
    auto link = connectedLink();
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(link->sendUEI(sRequest(kSystem, 8 | ueiOPTION_GET, 0)), aErrNone);
    ASSERT_EQ(link->sendUEI(sRequest(kSystem, 9 | ueiOPTION_GET, 0)), aErrNone);
    // Replies come in order: once the echo is back the others are queued.
    const uint8_t tag[] = {0x33};
    // The echo serves as a marker: it is sent last, so its return means the three UEI replies have
    // already arrived.
    ASSERT_EQ(link->sendPacket(kModule, kEcho, 1, tag), aErrNone);
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 1;
    const uint8_t match[] = {kEcho};
    ASSERT_EQ(link->receivePacket(kModule, match, &length, reply), aErrNone);

    EXPECT_EQ(link->dropMatchingUEIPackets(kModule, kSystem, 8, 0), aErrNone);
    uei model = sReplyTo(kSystem, 8, 0);
    EXPECT_EQ(link->receiveUEI(kModule, kSystem, 8, 0, &model), aErrTimeout);
    uei serial = sReplyTo(kSystem, 9, 0);
    EXPECT_EQ(link->receiveUEI(kModule, kSystem, 9, 0, &serial), aErrNone);
}

// A UEI reply is taken only from the module asked and only for the command
// asked: a queued packet of another module, or of another command with the
// same option and index, is not the answer.
TEST_F(LinkUEI, AReplyIsTakenOnlyFromTheModuleAndForTheCommandAsked) {
    tsim::ModuleConfig behind;
    behind.address = 4;
    behind.serial = 0x11223344;
    // The two modules get different models, 21 here and 13 below, so the value received tells
    // which one answered. 21 is the 15 (hex) in the trace.
    behind.model = 21;
    config.behind.push_back(behind);
    config.module.model = 13;
    start();
    auto link = connectedLink();
    // Module 4's model reply is queued first.
    uei fromBehind = sRequest(kSystem, 8 | ueiOPTION_GET, 0);
    fromBehind.module = 4;
    ASSERT_EQ(link->sendUEI(fromBehind), aErrNone);
    ASSERT_TRUE(sim->waitTrace("-> 04 04 | 03 08 00 15"));
    // Then an echo whose bytes look like a model reply but for another command.
    const uint8_t lookalike[] = {8, 0, 0x55};
    ASSERT_EQ(link->sendPacket(kModule, kEcho, sizeof lookalike, lookalike), aErrNone);
    ASSERT_TRUE(sim->waitTrace("-> 02 04 | 17 08 00 55"));

    // Sent only after both decoys were traced, so they stand in the queue ahead of the right
    // answer.
    ASSERT_EQ(link->sendUEI(sRequest(kSystem, 8 | ueiOPTION_GET, 0)), aErrNone);
    uei model = sReplyTo(kSystem, 8, 0);
    ASSERT_EQ(link->receiveUEI(kModule, kSystem, 8, 0, &model), aErrNone);
    EXPECT_EQ(model.value.byteVal, 13) << "the reply of another module or command was taken";
    uei behindModel = sReplyTo(kSystem, 8, 0, 4);
    // Skipping module 4's reply must not discard it; its own receive still finds it.
    ASSERT_EQ(link->receiveUEI(4, kSystem, 8, 0, &behindModel), aErrNone);
    EXPECT_EQ(behindModel.value.byteVal, 21);
}

// A whole loader block as one byte array: thousands of chunks must all
// reach the module, in order, however fast they are queued.
class LinkLargeArray : public ObjectModelSim, public ::testing::WithParamInterface<Transport> {};

// Runs the loader sequence: prepare, send the data as one array, write, then compare the flash. At
// 24 bytes a packet, 65535 bytes take 2731 packets, the last with 15 bytes. Every step checks the
// module's answer before the next one starts.
TEST_P(LinkLargeArray, ByteArrayOfABlockArrivesWhole) {
    config.module.blockSize = 65535;
    start(true);
    ASSERT_TRUE(sim->device->withModule(kModule, [](tsim::SimModule& m) {
        m.restart(tsim::SimModule::Restart::Loader, tsim::Clock::now());
    }));
    auto link = connectedLink(GetParam());
    ASSERT_TRUE(link->isConnected());
    const uint32_t target = 0x8000;
    // The last four bytes are 0x8000 with the high byte first. They must agree with target, where
    // the flash is read back at the end.
    const uint8_t prepare[] = {3, 0, 0, 0, 0x80, 0x00};
    ASSERT_EQ(link->sendPacket(kModule, kUpgrade, sizeof prepare, prepare), aErrNone);
    // The status reply starts with these two bytes, and the byte after them is the result, 0 for
    // success.
    const uint8_t status[] = {kUpgrade, 7};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = sizeof status;
    ASSERT_EQ(link->receivePacket(kModule, status, &length, reply), aErrNone);
    ASSERT_EQ(reply[2], 0);

    const std::vector<uint8_t> block = sRandomBytes(65535, 7);
    uei array = sRequest(kUpgrade, 10 | ueiOPTION_SET, 0, ueiBYTES);
    // The value's pointer is not const, hence the cast. The block must stay unchanged, as the
    // flash is compared with it below.
    array.value.bytes = const_cast<uint8_t*>(block.data());
    array.bufferSize = static_cast<uint32_t>(block.size());
    ASSERT_EQ(link->sendUEI(array), aErrNone);
    uei ack = sReplyTo(kUpgrade, 10 | ueiOPTION_ACK, 0);
    ack.type = ueiBYTES;
    ack.bufferSize = array.bufferSize;
    ASSERT_EQ(link->receiveUEI(kModule, kUpgrade, ack.option, 0, &ack), aErrNone);
    // An error reply would set a flag in the specifier; byteVal holds the module's code only in
    // that case.
    ASSERT_EQ(ack.specifier, 0) << "module error " << int(ack.value.byteVal);

    // The last two bytes are the block length, 0xFFFF or 65535, equal to the size of the array
    // just sent.
    const uint8_t write[] = {5, 0xFF, 0xFF};
    ASSERT_EQ(link->sendPacket(kModule, kUpgrade, sizeof write, write), aErrNone);
    length = sizeof status;
    ASSERT_EQ(link->receivePacket(kModule, status, &length, reply), aErrNone);
    ASSERT_EQ(reply[2], 0);
    // Reads the simulated flash directly, so a lost or reordered packet is caught even if the
    // module reported success.
    EXPECT_EQ(sim->device->flash(kModule, target, block.size()), block);
}

INSTANTIATE_TEST_SUITE_P(Both, LinkLargeArray, ::testing::Values(Transport::Tcp, Transport::Pty),
                         objtest::transportName);

// ---------------------------------------------------------------- store slots

class LinkStoreSlots : public ObjectModelSim {};

TEST_F(LinkStoreSlots, RoundTripAndTheCallersBufferBound) {
    start();
    auto link = connectedLink();
    size_t capacity = 0;
    ASSERT_EQ(link->storeSlotCapacity(kModule, 1, 3, &capacity), aErrNone);
    EXPECT_EQ(capacity, 4096u);
    // Not a multiple of the 25-byte pieces: five full ones and a last one of 5 bytes, so a partial
    // piece is covered too.
    const std::vector<uint8_t> content = sRandomBytes(130, 3);
    ASSERT_EQ(link->loadStoreSlot(kModule, 1, 3, content.data(), content.size()), aErrNone);
    size_t size = 0;
    ASSERT_EQ(link->storeSlotSize(kModule, 1, 3, &size), aErrNone);
    EXPECT_EQ(size, content.size());

    std::vector<uint8_t> all(200, 0xEE);
    size_t length = 0;
    ASSERT_EQ(link->unloadStoreSlot(kModule, 1, 3, all.data(), all.size(), &length), aErrNone);
    ASSERT_EQ(length, content.size());
    EXPECT_TRUE(std::equal(content.begin(), content.end(), all.begin()));

    // 40 bytes of room: the module answers in pieces of 25, so the second
    // piece holds more than is left. Nothing past the room is written.
    std::vector<uint8_t> guarded(40 + 16, 0xEE);
    length = 0;
    // The first piece fills 25 bytes and the second has room for only 15 of its 25. The call
    // reports aErrOverrun but still delivers the 40 bytes and says so in length.
    EXPECT_EQ(link->unloadStoreSlot(kModule, 1, 3, guarded.data(), 40, &length), aErrOverrun);
    EXPECT_EQ(length, 40u);
    EXPECT_TRUE(std::equal(content.begin(), content.begin() + 40, guarded.begin()));
    // The 16 bytes past the stated room must still hold the fill value.
    EXPECT_EQ(std::vector<uint8_t>(guarded.begin() + 40, guarded.end()),
              std::vector<uint8_t>(16, 0xEE));
    // The slot was closed every time: it can be written again.
    EXPECT_EQ(link->loadStoreSlot(kModule, 1, 3, content.data(), 10), aErrNone);
}

TEST_F(LinkStoreSlots, ErrorsOfTheModuleAndOfTheHost) {
    start();
    auto link = connectedLink();
    size_t value = 77;
    uint8_t buffer[64];
    size_t length = 0;
    EXPECT_EQ(link->storeSlotSize(kModule, 5, 0, &value), aErrIndexRange);
    EXPECT_EQ(link->storeSlotCapacity(kModule, 0, 12, &value), aErrIndexRange);
    // Neither failed call may touch the caller's variable.
    EXPECT_EQ(value, 77u);
    // The same bad store gives a different code here: loading reports aErrMedia where the size
    // query and unloading report aErrIndexRange.
    EXPECT_EQ(link->loadStoreSlot(kModule, 5, 0, buffer, 4), aErrMedia);
    EXPECT_EQ(link->unloadStoreSlot(kModule, 5, 0, buffer, sizeof buffer, &length), aErrIndexRange);
    EXPECT_EQ(link->storeSlotSize(kModule, 0, 0, nullptr), aErrParam);
    EXPECT_EQ(link->loadStoreSlot(kModule, 0, 0, nullptr, 4), aErrParam);
    EXPECT_EQ(link->unloadStoreSlot(kModule, 0, 0, nullptr, 4, &length), aErrParam);
    // An odd module address is refused with aErrPacket, as for raw packets.
    EXPECT_EQ(link->storeSlotSize(3, 0, 0, &value), aErrPacket);
    // More than a slot holds: the module refuses the write that passes it.
    const std::vector<uint8_t> tooMuch(4096 + 10, 1);
    EXPECT_EQ(link->loadStoreSlot(kModule, 0, 1, tooMuch.data(), tooMuch.size()), aErrOverrun);
}

// The numbers after @ count slot exchanges over the whole test, so adding, removing or reordering
// a slot call below moves the faults to other steps.
TEST_F(LinkStoreSlots, MissingAndMalformedRepliesAreErrors) {
    addFault("drop=slot@1");   // size: no reply
    addFault("short=slot@2");  // capacity: 5 bytes instead of 6
    addFault("drop=slot@5");   // the close of a load: no reply
    start();
    auto link = connectedLink();
    size_t value = 77;
    EXPECT_EQ(link->storeSlotSize(kModule, 0, 0, &value), aErrTimeout);
    // A reply that came but is too short is aErrUnknown, to be told apart from the aErrTimeout of
    // a missing one.
    EXPECT_EQ(link->storeSlotCapacity(kModule, 0, 0, &value), aErrUnknown);
    EXPECT_EQ(value, 77u);
    // Small enough for a single write, which keeps the close as the fifth exchange.
    const uint8_t data[20] = {};
    // open (3), one write (4), close (5)
    EXPECT_EQ(link->loadStoreSlot(kModule, 0, 0, data, sizeof data), aErrTimeout);
}

// ---------------------------------------------------------------- factory data

class LinkFactoryData : public ObjectModelSim {};

TEST_F(LinkFactoryData, ReadsWritesAndBoundsTheBuffer) {
    start();
    auto link = connectedLink();
    char buffer[300] = {};
    size_t length = 0;
    ASSERT_EQ(link->getFactoryData(kModule, 0, reinterpret_cast<uint8_t*>(buffer), sizeof buffer,
                                   &length),
              aErrNone);
    // rfind with position 0 can only match at the start, so this is a prefix test; more text may
    // follow.
    EXPECT_EQ(std::string(buffer, length).rfind("serial=40F5849A model=13", 0), 0u) << buffer;

    // 60 bytes: three pieces out, three replies of 28, 28 and 10 bytes back.
    const std::vector<uint8_t> data = sRandomBytes(60, 9);
    ASSERT_EQ(link->setFactoryData(kModule, 3, data.data(), data.size()), aErrNone);
    std::vector<uint8_t> back(100);
    ASSERT_EQ(link->getFactoryData(kModule, 3, back.data(), back.size(), &length), aErrNone);
    ASSERT_EQ(length, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));

    std::vector<uint8_t> small(30 + 8, 0xEE);
    // Unlike unloadStoreSlot, which reports what it delivered, an overrun here must leave length
    // as it was.
    length = 99;
    EXPECT_EQ(link->getFactoryData(kModule, 3, small.data(), 30, &length), aErrOverrun);
    EXPECT_EQ(length, 99u);
    EXPECT_EQ(std::vector<uint8_t>(small.begin() + 30, small.end()), std::vector<uint8_t>(8, 0xEE));

    // An empty write empties the index.
    ASSERT_EQ(link->setFactoryData(kModule, 3, nullptr, 0), aErrNone);
    ASSERT_EQ(link->getFactoryData(kModule, 3, back.data(), back.size(), &length), aErrNone);
    EXPECT_EQ(length, 0u);
}

TEST_F(LinkFactoryData, Errors) {
    // Counts factory exchanges. The calls refused with aErrParam below are not among them, and the
    // oversized write uses up ten, so the fault hits the read that follows it.
    addFault("drop=factory@11");
    start();
    auto link = connectedLink();
    uint8_t buffer[300];
    size_t length = 0;
    EXPECT_EQ(link->getFactoryData(kModule, 16, buffer, sizeof buffer, &length), aErrParam);
    EXPECT_EQ(link->setFactoryData(kModule, 16, buffer, 4), aErrParam);
    EXPECT_EQ(link->getFactoryData(kModule, 0, nullptr, sizeof buffer, &length), aErrParam);
    // More than an index holds (256 bytes): the module refuses the piece that passes it.
    const std::vector<uint8_t> tooMuch(300, 1);
    // At 26 bytes a piece, nine pieces make 234 bytes and the tenth would reach 260, past the 256
    // allowed. The write stops there, although 300 bytes would need twelve.
    EXPECT_EQ(link->setFactoryData(kModule, 2, tooMuch.data(), tooMuch.size()), aErrOverrun);
    // Ten pieces went out; the next request gets no answer.
    EXPECT_EQ(link->getFactoryData(kModule, 1, buffer, sizeof buffer, &length), aErrTimeout);
    // The fault drops one reply only, so the same request succeeds when repeated.
    EXPECT_EQ(link->getFactoryData(kModule, 1, buffer, sizeof buffer, &length), aErrNone);
}

// ---------------------------------------------------------------- packet log

class LinkPacketLog : public ObjectModelSim {};

// Binary mode keeps the NUL and the CR LF of the log as they are. A file that does not exist yet
// reads as an empty string, so this can be polled.
std::string sReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(LinkPacketLog, WritesEveryPacketBothWays) {
    start();
    testing_support::TempDir dir;
    const std::string path = dir.file("packets.log");
    Link unconnected(tcpSpec(), "unconnected");
    // Logging belongs to a running connection, so both calls fail on a link that was never
    // connected.
    EXPECT_EQ(unconnected.enablePacketLog(path.c_str()), aErrConfiguration);
    EXPECT_EQ(unconnected.disablePacketLog(), aErrConfiguration);

    auto link = connectedLink();
    ASSERT_EQ(link->enablePacketLog(path.c_str()), aErrNone);
    const uint8_t data[] = {5};
    ASSERT_EQ(link->sendPacket(kModule, kEcho, 1, data), aErrNone);
    const uint8_t match[] = {kEcho, 5};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = sizeof match;
    ASSERT_EQ(link->receivePacket(kModule, match, &length, reply), aErrNone);

    // The NUL is appended on its own because a string literal converted to std::string would end
    // at it. In the packet lines the number counts the bytes, > marks sent and < marks received.
    const std::string expected = std::string("6 < START") + '\0' + "\r\n" +
                                 "4 > 0x2 0x2 0x17 0x5 \r\n"
                                 "4 < 0x2 0x2 0x17 0x5 \r\n";
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The log may reach the file after receivePacket has returned, so poll for the reply's line
    // for up to three seconds. If it never shows up, the check below fails and prints what was
    // there.
    while ((text = sReadFile(path)).find("4 < 0x2") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_EQ(link->disablePacketLog(), aErrNone);
    // Logging again and then going away with the logger running.
    ASSERT_EQ(link->enablePacketLog(path.c_str()), aErrNone);
    ASSERT_EQ(link->sendPacket(kModule, kEcho, 1, data), aErrNone);
    // Destroys the link while its log is still enabled, with no disablePacketLog() or disconnect()
    // before it.
    link.reset();
}

}  // namespace
