// The link engine against the simulated module over TCP and a serial pty:
// creation and sharing, routing at start and stop, heartbeats, packets,
// reset after the module restarted, the packet log written by a logger, and
// the registry under concurrent use.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "SimFaults.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aLogger.h"
#include "aServer_ZeroMQ.h"
#include "aTime.h"
#include "link_sim.h"
#include "silent_endpoint.h"
#include "tests_support.h"

using namespace linktest;

namespace {

// First data byte of an echo request and of its reply; in the packet log it appears as hex 17.
constexpr uint8_t kEcho = 23;

// Without heartbeats the module receives only what a test causes, so lists of received packets can
// be compared exactly. The short restart delay keeps the reset test quick.
tsim::DeviceConfig sQuietConfig() {
    tsim::DeviceConfig c;
    c.module.heartbeatInterval = 0;
    c.restartDelay = tsim::Millis(200);
    return c;
}

bool sAny(const aPacket*, void*) {
    return true;
}

// Recognises a heartbeat by its shape, two data bytes of which the first is 0, so the echo filter
// below cannot match one.
bool sIsHeartbeat(const aPacket* p, void*) {
    return p->dataSize == 2 && p->data[0] == 0;
}

bool sIsEcho(const aPacket* p, void*) {
    return p->dataSize > 0 && p->data[0] == kEcho;
}

// Sends an echo request and returns the reply's data (empty on no reply).
std::vector<uint8_t> sEcho(uint32_t link, std::vector<uint8_t> data, uint32_t timeoutMs = 2000) {
    // The command byte goes in front and comes back with the reply, so sending {1, 2, 3} returns
    // {23, 1, 2, 3}.
    data.insert(data.begin(), kEcho);
    aPacket* request = aPacket_CreateWithData(2, static_cast<uint8_t>(data.size()), data.data());
    if (!request) return {};
    const aErr err = aLink_PutPacket(link, request);
    // Putting a packet does not take it over: the caller destroys its own, whether or not the put
    // succeeded.
    aPacket_Destroy(&request);
    if (err != aErrNone) return {};
    // Takes the first echo reply on the link, whoever asked for it. Threads that share a link need
    // a filter on their own data, as ConcurrentUsersShareOneLink has.
    aPacket* reply = aLink_AwaitFirst(link, sIsEcho, nullptr, timeoutMs);
    if (!reply) return {};
    std::vector<uint8_t> out(reply->data, reply->data + reply->dataSize);
    aPacket_Destroy(&reply);
    return out;
}

template <typename Pred>
bool sWaitFor(Pred pred) {
    return testing_support::waitUntil(pred, 3000);
}

// Binding to port 0 lets the system choose a free port, which getsockname reads back. The socket
// never listens and is closed, so a connection to that port is refused.
uint16_t sClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

struct Transport {
    const char* name;
    bool pty;
};
const Transport kTransports[] = {{"tcp", false}, {"pty", true}};

}  // namespace

TEST(LinkEngine, CreationFailuresReturnZero) {
    SimModule sim(sQuietConfig(), true);
    ASSERT_TRUE(sim.started);
    const std::string pty = sim.server->ptyPath();
    const uint16_t closed = sClosedPort();
    // Its accept queue is full, so a connection attempt gets neither an acceptance nor a refusal
    // and has to run into the deadline.
    silent::Endpoint silentEndpoint;
    ASSERT_TRUE(silentEndpoint.ok()) << "could not fill the accept queue";
    uint32_t port = 0, iface = 0;
    // The calls are stored as lambdas so that each one runs inside the loop, under the trace that
    // names it.
    struct Case {
        const char* name;
        std::function<uint32_t()> create;
    } cases[] = {
        {"serial at 14400 baud", [&] { return aLink_CreateSerial(7, pty.c_str(), 14400); }},
        {"serial port that does not exist",
         [] { return aLink_CreateSerial(7, "/dev/no-such-port", 115200); }},
        {"serial without a port", [] { return aLink_CreateSerial(7, nullptr, 115200); }},
        {"TCP port nobody listens on",
         [&] { return aLink_CreateTCPIP(7, htonl(INADDR_LOOPBACK), closed); }},
        {"TCP endpoint that never answers (bounded by the connect deadline)",
         [&] { return aLink_CreateTCPIP(7, htonl(INADDR_LOOPBACK), silentEndpoint.port()); }},
        {"network client sharing a link that does not exist",
         [] { return aLink_CreateClient(0, 0, 0x7FFFFFF0); }},
        {"packet server", [&] { return aLink_CreateServer(1, &port, &iface, true); }},
        {"legacy without a stream", [] { return aLink_Create(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.create(), 0u);
    }
    // A failed creation leaves nothing behind that a later one could share.
    uint32_t id = sim.ptyLink(7);
    ASSERT_NE(id, 0u);
    // The same serial port was used by the failed attempt at 14400 baud; a use left over from it
    // would make this count 2.
    EXPECT_EQ(aLinkManager_GetUseCount(id), 1);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

TEST(LinkEngine, IdentifiersThatNameNoLinkAreRefused) {
    const uint32_t none = 0x7FFFFFF0;
    uint8_t direction = 0, length = 4, buffer[4], address = 0;
    // Nearly all calls answer an unknown identifier with aErrParam, but the route call answers
    // aErrNotFound, so a caller cannot test for one code alone.
    struct Case {
        const char* name;
        std::function<aErr()> call;
        aErr want;
    } cases[] = {
        {"start", [&] { return aLink_Start(none); }, aErrParam},
        {"stop", [] { return aLink_Stop(nullptr); }, aErrParam},
        {"sync", [&] { return aLink_Sync(none); }, aErrParam},
        {"reset", [&] { return aLink_Reset(none); }, aErrParam},
        {"put",
         [&] {
             // A real packet is passed, so the identifier is the only thing wrong with the call.
             aPacket* p = aPacket_Create();
             aErr e = aLink_PutPacket(none, p);
             aPacket_Destroy(&p);
             return e;
         },
         aErrParam},
        {"filter", [&] { return aLink_InstallUserPacketFilter(none, sAny, nullptr); }, aErrParam},
        {"pooled", [&] { return aLink_EnablePooledPackets(none, true); }, aErrParam},
        {"route", [&] { return aLink_ForceRoute(none, true); }, aErrNotFound},
        {"module address", [&] { return _aLink_GetModuleAddress(none, &address); }, aErrParam},
        {"losses",
         [&] {
             uint32_t lost = 0;
             return aLink_GetLosses(none, &lost);
         },
         aErrParam},
        {"log size", [&] { return aLink_PacketDebug_SetLogSize(none, 16); }, aErrParam},
        {"log enable", [&] { return aLink_PacketDebug_Enable(none); }, aErrParam},
        {"log read", [&] { return aLink_PacketDebug_Read(none, &direction, &length, buffer); },
         aErrParam},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.want);
    }
    EXPECT_EQ(aLink_GetStatus(none), kLinkInvalid);
    EXPECT_EQ(aLink_GetStatus(0), kLinkInvalid);
    EXPECT_EQ(aLink_GetPacket(none), nullptr);
    EXPECT_EQ(aLink_AwaitFirst(none, sAny, nullptr, 10), nullptr);
    EXPECT_EQ(aLink_DrainPackets(none, sAny, nullptr), 0u);
    uint32_t id = none;
    EXPECT_EQ(aLink_Destroy(&id), aErrParam);
    // The identifier is cleared although the destroy failed, so a caller cannot use a stale one
    // again.
    EXPECT_EQ(id, 0u);
}

TEST(LinkEngine, LinksToOneModuleAreSharedByUseCount) {
    for (const Transport& t : kTransports) {
        SCOPED_TRACE(t.name);
        SimModule sim(sQuietConfig(), t.pty);
        ASSERT_TRUE(sim.started);
        auto create = [&] { return t.pty ? sim.ptyLink() : sim.tcpLink(); };
        uint32_t first = create();
        ASSERT_NE(first, 0u);
        uint32_t second = create();
        // The second creation returns the live link and raises its use count, so each creation
        // needs a destroy of its own.
        EXPECT_EQ(second, first);
        EXPECT_EQ(aLinkManager_GetUseCount(first), 2);

        // Kept in a copy because destroying through a variable sets it to 0.
        const uint32_t kept = first;
        EXPECT_EQ(aLink_Destroy(&second), aErrNone);
        EXPECT_EQ(second, 0u);
        EXPECT_EQ(aLink_GetStatus(kept), kLinkRunning) << "the first destroy tore the link down";
        EXPECT_EQ(sEcho(kept, {1, 2, 3}), (std::vector<uint8_t>{kEcho, 1, 2, 3}));

        EXPECT_EQ(aLink_Destroy(&first), aErrNone);
        EXPECT_EQ(aLink_GetStatus(kept), kLinkInvalid);

        // A new link gets a new identifier.
        uint32_t again = create();
        // Identifiers grow instead of being reused, so one kept from a destroyed link cannot reach
        // its successor.
        EXPECT_GT(again, kept);
        EXPECT_EQ(aLink_Destroy(&again), aErrNone);
    }
}

TEST(LinkEngine, ServedLinkIsReachedOnlyAsClientExceptOnSerial) {
    // Static, so that the lambda below can count without a capture and still convert to a plain
    // function pointer. It is set back to 0 for each transport.
    static std::atomic<int> destroyed{0};
    int dummy = 0;
    auto destroyServer = [](void** server) {
        destroyed.fetch_add(1);
        *server = nullptr;
    };
    for (const Transport& t : kTransports) {
        SCOPED_TRACE(t.name);
        destroyed = 0;
        SimModule sim(sQuietConfig(), t.pty);
        ASSERT_TRUE(sim.started);
        uint32_t id = t.pty ? sim.ptyLink() : sim.tcpLink();
        ASSERT_NE(id, 0u);
        // Only the address of the integer is handed over as the server; the hook counts its call
        // and clears the pointer.
        ASSERT_EQ(aLinkManager_SetServer(id, &dummy, destroyServer), aErrNone);
        uint32_t other = t.pty ? sim.ptyLink() : sim.tcpLink();
        if (t.pty) {
            EXPECT_EQ(other, id);
            EXPECT_EQ(aLink_Destroy(&other), aErrNone);
        } else {
            EXPECT_EQ(other, 0u);
        }
        EXPECT_EQ(aLink_Destroy(&id), aErrNone);
        // On serial the destroy of the second use merely lowered the count; the hook runs once,
        // when the last use goes.
        EXPECT_EQ(destroyed.load(), 1) << "the attached server goes with the link";
    }
}

TEST(LinkEngine, RoutingIsSwitchedOnAtStartAndOffAsTheLastPacketAtStop) {
    for (const Transport& t : kTransports) {
        SCOPED_TRACE(t.name);
        SimModule sim(sQuietConfig(), t.pty);
        ASSERT_TRUE(sim.started);
        uint32_t id = t.pty ? sim.ptyLink() : sim.tcpLink();
        ASSERT_NE(id, 0u);
        // The echo reply shows that the module has handled what was sent before it, so the routing
        // packet must already be first in the list read next.
        EXPECT_EQ(sEcho(id, {9}), (std::vector<uint8_t>{kEcho, 9}));
        auto got = sim.received();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), "AF 01 | 01");

        // Stopping works on the record, not on the identifier, so the record is acquired for the
        // call and released straight after.
        aLinkRecord* record = aLinkManager_Acquire(id);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(aLink_Stop(record), aErrNone);
        aLinkManager_Release(record);
        // A stopped link is still registered: its status is "stopped", and it turns invalid only
        // with the destroy.
        EXPECT_EQ(aLink_GetStatus(id), kLinkStopped);
        // The stop may return before the module has read the packet, so the list is polled instead
        // of being read once.
        EXPECT_TRUE(sim.waitReceived([](const std::vector<std::string>& r) {
            return !r.empty() && r.back() == "AF 01 | 00";
        }));
        EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    }
}

// A destroy straight after the stop closes the stream while the
// routing-off packet may still be on its way: the close must let it
// arrive. Repeated, since the loss depends on timing.
TEST(LinkEngine, RoutingOffArrivesWhenTheLinkIsDestroyedRightAfterItsStop) {
    for (const Transport& t : kTransports) {
        SCOPED_TRACE(t.name);
        SimModule sim(sQuietConfig(), t.pty);
        ASSERT_TRUE(sim.started);
        // One simulated module serves all rounds and keeps its list, so after round 3 exactly
        // three routing-off packets must be there.
        for (int round = 1; round <= 5; ++round) {
            SCOPED_TRACE(round);
            uint32_t id = t.pty ? sim.ptyLink() : sim.tcpLink();
            ASSERT_NE(id, 0u);
            // Proves the link works before it is stopped, so a missing packet can only be lost on
            // the way out.
            EXPECT_EQ(sEcho(id, {static_cast<uint8_t>(round)}),
                      (std::vector<uint8_t>{kEcho, static_cast<uint8_t>(round)}));
            aLinkRecord* record = aLinkManager_Acquire(id);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(aLink_Stop(record), aErrNone);
            aLinkManager_Release(record);
            EXPECT_EQ(aLink_Destroy(&id), aErrNone);
            EXPECT_TRUE(sim.waitReceived([round](const std::vector<std::string>& r) {
                return std::count(r.begin(), r.end(), "AF 01 | 00") == round;
            })) << "routing-off packets seen: "
                << std::count(sim.received().begin(), sim.received().end(), "AF 01 | 00");
        }
    }
}

TEST(LinkEngine, HeartbeatsAreAnsweredAndNeverReachReaders) {
    for (const Transport& t : kTransports) {
        SCOPED_TRACE(t.name);
        tsim::DeviceConfig config = sQuietConfig();
        config.module.heartbeatInterval = 1;  // every 100 ms
        SimModule sim(config, t.pty);
        ASSERT_TRUE(sim.started);
        uint32_t id = t.pty ? sim.ptyLink() : sim.tcpLink();
        ASSERT_NE(id, 0u);
        // The test sends nothing meanwhile, so the answers counted here come from the link engine
        // itself.
        EXPECT_TRUE(sWaitFor([&] { return sim.device->heartbeats().answeredOk >= 3; }))
            << "answered " << sim.device->heartbeats().answeredOk;
        const tsim::HeartbeatStats stats = sim.device->heartbeats();
        EXPECT_EQ(stats.answeredWrong, 0u);
        // Several heartbeats have been received by now, yet none waits in the queue: the engine
        // takes them out before readers can see them.
        EXPECT_EQ(aLink_GetFirst(id, sIsHeartbeat, nullptr), nullptr);
        EXPECT_EQ(sEcho(id, {4}), (std::vector<uint8_t>{kEcho, 4}));
        EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    }
}

TEST(LinkEngine, SyncAndModuleQueries) {
    SimModule sim(sQuietConfig());
    ASSERT_TRUE(sim.started);
    uint32_t id = sim.tcpLink();
    ASSERT_NE(id, 0u);
    uint8_t address = 0, model = 0;
    EXPECT_EQ(_aLink_GetModuleAddress(id, &address), aErrNone);
    EXPECT_EQ(address, 2);
    EXPECT_EQ(_aLink_GetModel(id, address, &model), aErrNone);
    EXPECT_EQ(model, 13);
    EXPECT_EQ(aLink_Sync(id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), kLinkRunning);
    // The sync has its own exchange with the module; an answer left behind would be taken for a
    // reply by the next reader.
    EXPECT_EQ(aLink_GetPacket(id), nullptr) << "sync answers left for readers";
    EXPECT_EQ(sEcho(id, {5}), (std::vector<uint8_t>{kEcho, 5}));
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

// The module restarts (system reset): its TCP port drops the link and
// refuses for a while. The link notices, and a reset brings it back with a
// new connection and routing switched on again.
TEST(LinkEngine, ResetAfterTheModuleVanishedAndCameBack) {
    SimModule sim(sQuietConfig());
    ASSERT_TRUE(sim.started);
    uint32_t id = sim.tcpLink();
    ASSERT_NE(id, 0u);
    ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
    const uint8_t reset[] = {3, 0x8B, 0x20};
    aPacket* p = aPacket_CreateWithData(2, sizeof reset, reset);
    ASSERT_EQ(aLink_PutPacket(id, p), aErrNone);
    aPacket_Destroy(&p);
    // The restart is awaited first, so the error status checked next belongs to the lost
    // connection and not to a slow start.
    EXPECT_TRUE(sWaitFor([&] { return sim.device->restarts() >= 1; }));
    EXPECT_TRUE(sWaitFor([&] { return aLink_GetStatus(id) == kLinkIOError; }))
        << "status " << aLink_GetStatus(id);
    uint32_t lost = 0;
    EXPECT_EQ(aLink_GetLosses(id, &lost), aErrNone);
    EXPECT_EQ(lost, 1u);

    // The reset works in place: the identifier stays valid, so holders of the link need not create
    // it again.
    EXPECT_EQ(aLink_Reset(id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), kLinkRunning);
    EXPECT_EQ(aLink_GetLosses(id, &lost), aErrNone);
    EXPECT_EQ(lost, 1u) << "the new stream's count must not hide the loss";
    EXPECT_EQ(sEcho(id, {6}), (std::vector<uint8_t>{kEcho, 6}));
    // The number is the count of connections to wait for: the first one and the one made by the
    // reset.
    EXPECT_TRUE(sim.waitTrace("host connected", 2));
    auto got = sim.received();
    // Routing is switched on once for each connection, since the restarted module no longer has
    // the earlier setting. The use count below stays 1, as a reset is not a new use.
    EXPECT_EQ(std::count(got.begin(), got.end(), "AF 01 | 01"), 2);
    EXPECT_EQ(aLinkManager_GetUseCount(id), 1);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

TEST(LinkEngine, AConnectionTheModuleClosedIsCountedWhileExchangesGoOn) {
    // The module closes the connection on the first echo and takes the next
    // one at once: the stream connects again inside its reads, so the link
    // stays up and its exchanges work; only the count tells of the loss.
    tsim::DeviceConfig config = sQuietConfig();
    tsim::Fault close;
    std::string error;
    ASSERT_TRUE(tsim::parseFault("close=echo@1", &close, &error)) << error;
    config.faults.push_back(close);
    SimModule sim(config);
    ASSERT_TRUE(sim.started);
    uint32_t id = sim.tcpLink();
    ASSERT_NE(id, 0u);
    // Set to 99 so that the 0 below must have been written by the call.
    uint32_t lost = 99;
    ASSERT_EQ(aLink_GetLosses(id, &lost), aErrNone);
    EXPECT_EQ(lost, 0u);

    // No reply is expected, so the wait is cut to 200 ms and the result dropped.
    sEcho(id, {1}, 200);  // closed instead of answered
    // The loss is noticed by the stream's reads some time after the close, so the count is polled.
    EXPECT_TRUE(sWaitFor([&] { return aLink_GetLosses(id, &lost) == aErrNone && lost == 1; }))
        << lost;
    // This goes out over the new connection without a reset in between, and the count must stay at
    // 1 afterwards.
    EXPECT_EQ(sEcho(id, {2}), (std::vector<uint8_t>{kEcho, 2}));
    EXPECT_EQ(aLink_GetStatus(id), kLinkRunning);
    EXPECT_EQ(aLink_GetLosses(id, &lost), aErrNone);
    EXPECT_EQ(lost, 1u);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

TEST(LinkEngine, LinkOverACallerStreamCannotBeRemadeByReset) {
    SimModule sim(sQuietConfig());
    ASSERT_TRUE(sim.started);
    aStream* stream = nullptr;
    // The link gets a finished stream here and no address or port, so a reset has nothing from
    // which it could open another one.
    ASSERT_EQ(aStream_CreateSocket(htonl(INADDR_LOOPBACK), sim.server->tcpPort(), &stream),
              aErrNone);
    uint32_t id = aLink_Create(stream);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(sEcho(id, {7}), (std::vector<uint8_t>{kEcho, 7}));
    EXPECT_NE(aLink_Reset(id), aErrNone);
    // The failed reset leaves the link unusable, but the use is still held: the destroy below
    // succeeds and is needed to give it back.
    EXPECT_EQ(aLink_GetStatus(id), kLinkInvalid);
    EXPECT_EQ(aLink_PutPacket(id, nullptr), aErrParam);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

namespace {

// Drains the link's packet log into the file, one line per record.
aErr sWriteLog(aFile* file, uint32_t link) {
    // The length goes in as the room in the buffer, 64 bytes, and comes back as the size of the
    // record. It is therefore set anew on each call.
    uint8_t direction = 0, bytes[64], length = sizeof bytes;
    if (aLink_PacketDebug_Read(link, &direction, &length, bytes) != aErrNone) {
        // The logger calls again after an empty read; the short sleep keeps it from spinning while
        // there is no traffic.
        aTime_MSSleep(5);
        return aErrNotFound;
    }
    // Direction 1 is a packet sent to the module and is written as ">"; other values are written
    // as "<".
    aFile_Printf(file, "%u %s", length, direction == 1 ? ">" : "<");
    for (uint8_t i = 0; i < length; ++i) aFile_Printf(file, " %02X", bytes[i]);
    aFile_Printf(file, "\n");
    return aErrNone;
}

}  // namespace

TEST(LinkEngine, PacketLogIsWrittenByTheLogger) {
    testing_support::TempDir dir;
    SimModule sim(sQuietConfig());
    ASSERT_TRUE(sim.started);
    uint32_t id = sim.tcpLink();
    ASSERT_NE(id, 0u);
    // Disabling a log that was not enabled is an error, unlike the logger below, which may be
    // disabled twice.
    EXPECT_EQ(aLink_PacketDebug_Disable(id), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, aPACKETLOG_MAX_SIZE + 1), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 4096), aErrNone);
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    // The size can be changed only while the log is off, so it has to be set before the enable.
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 8192), aErrBusy);

    aLogger* logger = aLogger_Create(id, sWriteLog, dir.file("packets.log").c_str());
    ASSERT_NE(logger, nullptr);
    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    EXPECT_EQ(aLogger_Enable(logger), aErrNone) << "enabling twice";
    EXPECT_EQ(sEcho(id, {0xAB}), (std::vector<uint8_t>{kEcho, 0xAB}));
    // The record holds the whole packet: address 02, data size 02, then the data, 17 (the echo
    // command, 23) and AB. That makes 4 bytes, and the reply differs in direction only.
    const std::string sent = "4 > 02 02 17 AB", received = "4 < 02 02 17 AB";
    // Logger and test run side by side, so the file is read again until both lines have arrived,
    // in either order.
    EXPECT_TRUE(sWaitFor([&] {
        const std::string text = testing_support::readFile(dir.file("packets.log"));
        return text.find(sent) != std::string::npos && text.find(received) != std::string::npos;
    })) << testing_support::readFile(dir.file("packets.log"));
    // The logger is stopped and destroyed before the link, because its callback reads from that
    // link.
    EXPECT_EQ(aLogger_Disable(logger), aErrNone);
    EXPECT_EQ(aLogger_Disable(logger), aErrNone) << "disabling twice";
    EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
    EXPECT_EQ(logger, nullptr);
    EXPECT_EQ(aLogger_Create(id, sWriteLog, dir.file("no/such/dir/log").c_str()), nullptr);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

// Many users share one link while others come and go: every creation finds
// the live link (never one being torn down), and packets keep flowing.
TEST(LinkEngine, ConcurrentUsersShareOneLink) {
    SimModule sim(sQuietConfig());
    ASSERT_TRUE(sim.started);
    // This use is held throughout, so the link cannot go down between two users and each creation
    // must return the same identifier.
    uint32_t base = sim.tcpLink();
    ASSERT_NE(base, 0u);
    std::atomic<int> wrongId{0}, lostReplies{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 4; ++t) {
        users.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                uint32_t id = sim.tcpLink();
                if (id != base) wrongId.fetch_add(1);
                // Unique across all threads: i stays below 25 and so below the step of 32. The
                // largest tag is 3 * 32 + 24 = 120, which fits a byte.
                const uint8_t tag = static_cast<uint8_t>(t * 32 + i);
                // Each user waits for its own reply only.
                std::vector<uint8_t> data = {kEcho, tag, static_cast<uint8_t>(t)};
                aPacket* request = aPacket_CreateWithData(2, 3, data.data());
                aLink_PutPacket(id, request);
                aPacket_Destroy(&request);
                // Without a capture the lambda converts to the filter's function pointer; the
                // wanted tag reaches it through the reference argument. That variable must live
                // until the wait returns.
                auto mine = [](const aPacket* p, void* ref) {
                    return p->dataSize == 3 && p->data[0] == kEcho &&
                           p->data[1] == *static_cast<uint8_t*>(ref);
                };
                uint8_t want = tag;
                aPacket* reply = aLink_AwaitFirst(id, mine, &want, 2000);
                if (!reply) lostReplies.fetch_add(1);
                aPacket_Destroy(&reply);
                aLink_Destroy(&id);
            }
        });
    }
    for (auto& u : users) u.join();
    EXPECT_EQ(wrongId.load(), 0);
    EXPECT_EQ(lostReplies.load(), 0);
    // Each of the 100 creations was matched by a destroy, so only the first use remains.
    EXPECT_EQ(aLinkManager_GetUseCount(base), 1);
    EXPECT_EQ(aLink_Destroy(&base), aErrNone);
}

// The last use goes away while other threads are inside calls on the link:
// they return (nothing, or an error) instead of using a freed record.
TEST(LinkEngine, TeardownWhileOthersUseTheLink) {
    SimModule sim(sQuietConfig());
    ASSERT_TRUE(sim.started);
    uint32_t id = sim.tcpLink();
    ASSERT_NE(id, 0u);
    const uint32_t kept = id;
    std::atomic<bool> stop{false};
    // Accepts no packet, so the waiter can end only by its timeout of 60 seconds or by the
    // teardown. Finishing within the 5 seconds allowed below proves it was the teardown.
    auto never = [](const aPacket*, void*) { return false; };
    auto waiter = std::async(std::launch::async, [kept, never] {
        return aLink_AwaitFirst(kept, never, nullptr, 60000);
    });
    // Puts the same packet over and over until the first refusal, so the count it returns is 1
    // when the destroyed link refuses it.
    auto putter = std::async(std::launch::async, [kept, &stop] {
        int refused = 0;
        const uint8_t data[] = {kEcho, 1};
        aPacket* p = aPacket_CreateWithData(2, 2, data);
        while (!stop.load() && refused == 0) refused += aLink_PutPacket(kept, p) != aErrNone;
        aPacket_Destroy(&p);
        return refused;
    });
    // Replies coming in show that the putter is at work, so the destroy falls into running calls
    // and not before them.
    EXPECT_TRUE(sWaitFor([&] { return aLink_DrainPackets(kept, sAny, nullptr) > 0; }));
    // Drops the only use while both threads still work with the copied identifier.
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "waiter kept waiting";
    aPacket* none = waiter.get();
    EXPECT_EQ(none, nullptr);
    aPacket_Destroy(&none);
    ASSERT_EQ(putter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    stop = true;
    EXPECT_EQ(putter.get(), 1) << "puts on a destroyed link must fail";
    EXPECT_EQ(aLink_GetStatus(kept), kLinkInvalid);
}
