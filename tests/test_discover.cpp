// Discovery without a network: the wire formats, the finders' callbacks,
// the address helpers and the link types that are not discoverable.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "aIPv4.h"
#include "aIPv4Interfaces.h"
#include "discover.h"
#include "discoveryWire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The result is in network byte order, ready for s_addr. Since the in_addr starts zeroed and the
// parse result is not checked, text that is no address is meant to be avoided by the caller.
uint32_t sIp(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

TEST(DiscoveryWire, BrokerRecordIsLittleEndianWordsInFieldOrderPaddedTo128Bytes) {
    linkSpec spec;
    ASSERT_EQ(
        aDiscovery_MakeBrokerRecord(TCPIP, 0x40F5849A, 6, 13, sIp("192.168.1.20"), 9001, &spec),
        aErrNone);
    // The 0xEE fill makes a byte the encoder fails to write stand out, so the check for 96 zeros
    // at the end proves that the padding is really written.
    Bytes record(DISCOVERY_RECORD_SIZE, 0xEE);
    ASSERT_EQ(aDiscovery_EncodeRecord(&spec, record.data()), aErrNone);
    const Bytes head{6, 0, 0, 0, 0x9A, 0x84, 0xF5, 0x40, 6,   0,   0, 0,  0,    0,    0, 0,
                     0, 0, 0, 0, 13,   0,    0,    0,    192, 168, 1, 20, 0x29, 0x23, 0, 0};
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 32), head);
    EXPECT_EQ(Bytes(record.begin() + 32, record.end()), Bytes(96, 0));

    linkSpec back;
    ASSERT_EQ(aDiscovery_DecodeRecord(record.data(), record.size(), &back), aErrNone);
    // Compares the whole struct, so the maker and the decoder must agree on every byte, not just
    // on the fields used for this type.
    EXPECT_EQ(std::memcmp(&back, &spec, sizeof spec), 0);
    // Only the exact record size is taken: one byte less and one byte more are both refused.
    for (size_t length : {0u, 4u, 127u, 129u})
        EXPECT_EQ(aDiscovery_DecodeRecord(record.data(), length, &back), aErrSize) << length;
    EXPECT_EQ(aDiscovery_DecodeRecord(nullptr, 128, &back), aErrParam);
    EXPECT_EQ(aDiscovery_EncodeRecord(nullptr, record.data()), aErrParam);
}

TEST(DiscoveryWire, BrokerRecordTypeFollowsTheSharedLinksOwnTransport) {
    // A link that is itself a broker link cannot be shared again, so the ZORVEX types are refused
    // just like INVALID.
    const struct {
        linkType own;
        aErr result;
        uint32_t advertised;
    } cases[] = {{USB, aErrNone, ZORVEX_USB},       {TCPIP, aErrNone, ZORVEX_TCPIP},
                 {SERIAL, aErrNone, ZORVEX_SERIAL}, {ZORVEX, aErrParam, 0},
                 {ZORVEX_USB, aErrParam, 0},        {INVALID, aErrParam, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.own);
        linkSpec spec{};
        EXPECT_EQ(aDiscovery_MakeBrokerRecord(c.own, 1, 2, 3, sIp("127.0.0.1"), 4, &spec),
                  c.result);
        if (c.result == aErrNone) {
            EXPECT_EQ(spec.type, c.advertised);
            EXPECT_EQ(spec.router, 0u);
            EXPECT_EQ(spec.router_serial_num, 0u);
        }
    }
}

TEST(DiscoveryWire, SameRecordComparesTypeSerialAddressAndPortOnly) {
    linkSpec a, b;
    aDiscovery_MakeBrokerRecord(USB, 0x1234, 2, 13, sIp("127.0.0.1"), 5000, &a);
    b = a;
    // Model and module may differ and the two still count as one record; a search that drops
    // duplicates by this comparison would keep the first.
    b.model = 99;
    b.module = 7;
    EXPECT_TRUE(aDiscovery_SameRecord(&a, &b));
    for (int field = 0; field < 4; ++field) {
        // Starting from a fresh copy each time leaves exactly one field different, so a failure
        // names the field that was ignored.
        b = a;
        if (field == 0) b.type = ZORVEX_TCPIP;
        if (field == 1) b.serial_num = 0x1235;
        if (field == 2) b.t.ip.ip_address = sIp("127.0.0.2");
        if (field == 3) b.t.ip.port = 5001;
        EXPECT_FALSE(aDiscovery_SameRecord(&a, &b)) << field;
    }
}

TEST(DiscoveryWire, RequestsAndTheirRecognition) {
    uint8_t multicast[DISCOVERY_MULTICAST_REQUEST_SIZE];
    aDiscovery_EncodeMulticastRequest(multicast);
    EXPECT_EQ(Bytes(multicast, multicast + 4), (Bytes{0xBA, 0xDC, 0xCD, 0xAB}));
    EXPECT_TRUE(aDiscovery_IsMulticastRequest(multicast, 4));
    EXPECT_FALSE(aDiscovery_IsMulticastRequest(multicast, 3));
    // The same four bytes reversed must be refused: byte order is part of the request.
    const uint8_t bigEndian[] = {0xAB, 0xCD, 0xDC, 0xBA};
    EXPECT_FALSE(aDiscovery_IsMulticastRequest(bigEndian, 4));

    uint8_t tcpip[DISCOVERY_TCPIP_REQUEST_SIZE];
    aDiscovery_EncodeTCPIPRequest(tcpip);
    // The request is a 1 followed by 15 zeros. Recognition needs the full length as well as the
    // first byte, as the two refusals below show.
    Bytes expected(16, 0);
    expected[0] = 1;
    EXPECT_EQ(Bytes(tcpip, tcpip + 16), expected);
    EXPECT_TRUE(aDiscovery_IsTCPIPRequest(tcpip, 16));
    EXPECT_FALSE(aDiscovery_IsTCPIPRequest(tcpip, 1));
    tcpip[0] = 2;
    EXPECT_FALSE(aDiscovery_IsTCPIPRequest(tcpip, 16));
}

TEST(DiscoveryWire, TcpipRepliesDecodeByLength) {
    uint8_t full[DISCOVERY_TCPIP_REPLY_SIZE];
    aDiscovery_EncodeTCPIPReply(6, 0x1F90, 0x40F5849A, 13, full);
    // Module at byte 1, port at 2 and 3, serial at 4 to 7, model at 12. A reply therefore needs 8
    // bytes to carry a serial number and 13 to carry a model.
    EXPECT_EQ(Bytes(full, full + 13),
              (Bytes{0, 6, 0x90, 0x1F, 0x9A, 0x84, 0xF5, 0x40, 0, 0, 0, 0, 13}));
    // Twelve bytes end just before the model, which then reads 0xFF; seven cut the serial number,
    // so nothing is reported. Seventeen is longer than a full reply and is refused too.
    const struct {
        size_t length;
        aErr result;
        uint32_t model;
    } cases[] = {{16, aErrNone, 13}, {13, aErrNone, 13}, {12, aErrNone, 0xFF}, {8, aErrNone, 0xFF},
                 {7, aErrSize, 0},   {0, aErrSize, 0},   {17, aErrSize, 0}};
    // One byte larger than the reply, so that the length 17 case stays inside the array.
    uint8_t longer[17] = {};
    std::memcpy(longer, full, sizeof full);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        linkSpec spec;
        EXPECT_EQ(aDiscovery_DecodeTCPIPReply(longer, c.length, sIp("10.0.0.9"), &spec), c.result);
        if (c.result != aErrNone) continue;
        EXPECT_EQ(spec.type, static_cast<uint32_t>(TCPIP));
        EXPECT_EQ(spec.serial_num, 0x40F5849Au);
        // A module found over TCP/IP is its own router, so both router fields repeat the module's
        // values.
        EXPECT_EQ(spec.router_serial_num, 0x40F5849Au);
        EXPECT_EQ(spec.module, 6u);
        EXPECT_EQ(spec.router, 6u);
        EXPECT_EQ(spec.t.ip.port, 0x1F90u);
        EXPECT_EQ(spec.t.ip.ip_address, sIp("10.0.0.9"));
        EXPECT_EQ(spec.model, c.model);
    }
}

TEST(DiscoveryHelpers, ConvertsAddressesIntoBuffersOfAtLeast16Bytes) {
    char small[15];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(aIPv4_ToText(sIp("10.77.0.1"), small, sizeof small), 0u);
    EXPECT_EQ(small[0], 'x') << "wrote into a buffer that is too small";
    char buf[32];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(aIPv4_ToText(sIp("255.255.255.255"), buf, 16), 15u);
    EXPECT_STREQ(buf, "255.255.255.255");
    EXPECT_EQ(aIPv4_ToText(0x0100007F, buf, sizeof buf), 9u);
    EXPECT_STREQ(buf, "127.0.0.1");
    // The text ends at index 9, so a zero at index 20 can only come from clearing the entire
    // buffer.
    EXPECT_EQ(buf[20], 0) << "buffer not cleared first";
    EXPECT_EQ(aIPv4_ToText(0, nullptr, 16), 0u);
    EXPECT_EQ(aIPv4_ListInterfaces(nullptr, aIPV4_INTERFACE_CAPACITY), 0u);
}

TEST(DiscoveryCallbacks, BySerialNumberAndFirstNonZero) {
    linkSpec wanted{};
    // The third argument works both ways: it brings in the serial number to look for and is
    // overwritten with the full record on a match. Returning true keeps the search going, false
    // ends it.
    wanted.serial_num = 0x1234;
    linkSpec other{};
    other.serial_num = 0x9999;
    other.model = 4;
    linkSpec match{};
    match.type = TCPIP;
    match.serial_num = 0x1234;
    match.model = 13;
    match.t.ip.port = 77;
    bool found = false;
    EXPECT_TRUE(cbSNCallback(&other, &found, &wanted));
    EXPECT_FALSE(found);
    EXPECT_EQ(wanted.model, 0u);
    EXPECT_FALSE(cbSNCallback(&match, &found, &wanted));
    EXPECT_TRUE(found);
    EXPECT_EQ(std::memcmp(&wanted, &match, sizeof match), 0);

    linkSpec first{};
    linkSpec zero{};
    // A serial number of zero does not count as a module, even with another field set.
    zero.model = 5;
    found = false;
    EXPECT_TRUE(cbFirstCallback(&zero, &found, &first));
    EXPECT_FALSE(found);
    EXPECT_FALSE(cbFirstCallback(&other, &found, &first));
    EXPECT_TRUE(found);
    EXPECT_EQ(first.serial_num, 0x9999u);
}

bool sNeverCalled(const linkSpec*, bool* found, void* reference) {
    // The count goes through the reference pointer, so a single unwanted call shows up in the
    // test.
    ++*static_cast<int*>(reference);
    *found = true;
    return true;
}

TEST(DiscoveryTypes, TypesThatAreNotDiscoverableReturnAtOnce) {
    for (int type : {static_cast<int>(INVALID), static_cast<int>(SERIAL), 8, 255}) {
        int calls = 0;
        EXPECT_EQ(aDiscovery_EnumerateModules(static_cast<linkType>(type), sNeverCalled, &calls, 0),
                  0)
            << type;
        EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, nullptr, nullptr, 0), 0);
    EXPECT_EQ(aDiscovery_FindModule(SERIAL, 0x1234, 0), nullptr);
    EXPECT_EQ(aDiscovery_FindFirstModule(INVALID, 0), nullptr);
}

}  // namespace
