// The packet server and its client links against the simulated module
// over TCP: two clients at once each get their own replies in order, also
// replies of one data byte; a late reply reaches nobody; stream values
// reach every subscriber in batches by the next heartbeat; force-route
// packets, oversized and lying frames never reach the module; a pooled
// write is not interleaved with another client's packets; the last client
// link takes the server and the direct link down with it; clients of this
// process reach the server through its door, which no network peer can
// pose as and which lets nothing through once the server has gone; clients
// of other processes of this machine reach it through its local door, and
// every way in (door, local door, TCP) keeps the order, the late-reply
// rules and the stream batches; a server without a local door (another
// implementation) is reached over TCP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "SimFaults.h"
#include "aLinkManagerInternal.h"
#include "aServer_ZeroMQ.h"
#include "aStream_LocalClient.h"
#include "aStream_ZeroMQClient.h"
#include "aTime.h"
#include "broker_checks.h"
#include "broker_support.h"
#include "link_sim.h"
#include "silent_endpoint.h"

using namespace brokertest;
using linktest::SimModule;

namespace {

tsim::DeviceConfig sConfig(uint8_t heartbeat = 0, std::vector<std::string> faults = {}) {
    tsim::DeviceConfig c;
    c.module.serial = 0x40F5849A;
    c.module.model = 13;
    c.module.heartbeatInterval = heartbeat;
    c.streamInterval = tsim::Millis(10);
    for (const std::string& text : faults) {
        tsim::Fault f;
        std::string error;
        EXPECT_TRUE(tsim::parseFault(text, &f, &error)) << error;
        c.faults.push_back(f);
    }
    return c;
}

// How a client link reaches a server: through its door (a client of its
// own process, as aLink_CreateClient makes it), through its local door (as
// a client of another process of this machine does), or over TCP.
enum class WayIn { Door, LocalDoor, Tcp };

std::string sWayName(const testing::TestParamInfo<WayIn>& info) {
    static const char* const names[] = {"Door", "LocalDoor", "Tcp"};
    return names[static_cast<int>(info.param)];
}

// A simulated module shared through a server; `client` is the link that
// aLink_CreateServer hands back, `port` the server's.
struct Shared {
    explicit Shared(tsim::DeviceConfig config, uint32_t serveOn = 0) : sim(config), iface(serveOn) {
        direct = sim.tcpLink();
        EXPECT_NE(direct, 0u);
        client = aLink_CreateServer(direct, &port, &iface, true);
    }
    ~Shared() {
        if (client) aLink_Destroy(&client);
    }
    uint32_t another() { return aLink_CreateClient(iface, port, 0); }
    // A client link that reaches the server the way given.
    uint32_t by(WayIn way) {
        if (way == WayIn::Door) return another();
        aStream* stream = nullptr;
        const aErr err = way == WayIn::LocalDoor
                             ? aStream_CreateLocalClient(iface, port, &stream)
                             : aStream_CreateNetworkClient(iface, port, &stream);
        EXPECT_EQ(err, aErrNone);
        const uint32_t link = stream ? aLink_Create(stream) : 0;
        if (!link) aStream_Destroy(&stream);
        return link;
    }
    // Packets of a kind that reached the module.
    size_t seen(const std::string& packet) {
        auto r = sim.received();
        return size_t(std::count(r.begin(), r.end(), packet));
    }

    SimModule sim;
    uint32_t direct = 0;
    uint32_t client = 0;
    uint32_t port = 0;
    uint32_t iface = 0;
};

bool sTcpConnects(uint32_t address, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address;
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A module over TCP with slow answers: an echo whose first byte is 0xEE
// is answered 2300 ms later (past the server's reply wait), one whose first
// byte is 0xAB first by module 4 at once and 300 ms later by the module
// asked, a system query
// (73) 600 ms later, anything else at once. In order, each answer also
// waits for those before it; out of order, each goes when it is ready (a
// sync request is answered at once whatever is pending).
class ScriptedModule {
   public:
    explicit ScriptedModule(bool inOrder) : inOrder_(inOrder) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listen_, 1);
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedModule() {
        stop_ = true;
        thread_.join();
        close(listen_);
    }
    uint16_t port = 0;
    static constexpr uint8_t kSystem = 73;
    static constexpr uint8_t kBehind = 4;

   private:
    using Clock = std::chrono::steady_clock;
    struct Due {
        Clock::time_point at;
        Bytes reply;
    };
    void serve() {
        int fd = -1;
        Bytes in;
        while (!stop_) {
            int wait = 50;
            if (!pending_.empty()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    pending_.front().at - Clock::now());
                wait = std::max(0, std::min(50, int(left.count())));
            }
            pollfd p{fd < 0 ? listen_ : fd, POLLIN, 0};
            if (poll(&p, 1, wait) > 0) {
                if (fd < 0) {
                    fd = accept(listen_, nullptr, nullptr);
                    continue;
                }
                uint8_t buf[256];
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                in.insert(in.end(), buf, buf + n);
                while (in.size() >= 2 && in.size() >= 2u + in[1]) {
                    schedule(Bytes(in.begin(), in.begin() + 2 + in[1]));
                    in.erase(in.begin(), in.begin() + 2 + in[1]);
                }
            }
            while (!pending_.empty() && pending_.front().at <= Clock::now()) {
                const Bytes& reply = pending_.front().reply;
                if (write(fd, reply.data(), reply.size()) < 0) stop_ = true;
                pending_.erase(pending_.begin());
            }
        }
        if (fd >= 0) close(fd);
    }
    void schedule(const Bytes& p) {
        Bytes reply;
        int delayMs = 0;
        if (p[0] == 0xAD && p[1] == 0) reply = {kModule, 0};
        if (p[0] == kModule && p[1] == 3 && p[2] == 3)
            reply = {kModule, 4, 3, 0x08, 0, 13};  // model
        if (p[0] == kModule && p[1] >= 1 && p[2] == kEcho) {
            reply = p;
            if (p[1] >= 2 && p[3] == 0xEE) delayMs = 2300;
            if (p[1] >= 2 && p[3] == 0xAB) {
                // The same bytes from module 4 first, as a module behind
                // a router could send them; the true reply 300 ms later.
                Bytes stranger = p;
                stranger[0] = kBehind;
                pending_.insert(pending_.begin(), Due{Clock::now(), stranger});
                delayMs = 300;
            }
        }
        if (p[0] == kModule && p[1] >= 2 && p[2] == kSystem) {
            reply = {kModule, 3, kSystem, p[3], 0x22};
            delayMs = 600;
        }
        if (reply.empty()) return;
        Due due{Clock::now() + std::chrono::milliseconds(delayMs), reply};
        if (inOrder_ && !pending_.empty()) due.at = std::max(due.at, pending_.back().at);
        auto at = std::upper_bound(pending_.begin(), pending_.end(), due,
                                   [](const Due& x, const Due& y) { return x.at < y.at; });
        pending_.insert(at, due);
    }
    const bool inOrder_;
    std::vector<Due> pending_;  // by due time
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A module of its own shared through a server: a client link for the slow
// request and one for the next.
struct SharedScripted {
    explicit SharedScripted(bool inOrder) : module(inOrder) {
        direct = aLink_CreateTCPIP(0x00C0FFEE, htonl(INADDR_LOOPBACK), module.port);
        if (direct) slow = aLink_CreateServer(direct, &port, &iface, true);
        if (slow) next = aLink_CreateClient(iface, port, 0);
    }
    ~SharedScripted() {
        if (next) aLink_Destroy(&next);
        if (slow) aLink_Destroy(&slow);
    }
    ScriptedModule module;
    uint32_t direct = 0, slow = 0, next = 0, port = 0, iface = 0;
};
}  // namespace

TEST(PacketServer, SharingSetsUpALocalServerThatKnowsTheModule) {
    // A local server serves 127.0.0.1 whatever interface it is given.
    Shared s(sConfig(), htonl(0x0A010203));
    ASSERT_NE(s.client, 0u);
    EXPECT_NE(s.client, s.direct);
    EXPECT_EQ(s.iface, htonl(INADDR_LOOPBACK));
    ASSERT_NE(s.port, 0u);
    EXPECT_EQ(aLink_GetStatus(s.client), kLinkRunning);
    // Bound to 127.0.0.1 only: another loop-back address is refused.
    EXPECT_TRUE(sTcpConnects(htonl(INADDR_LOOPBACK), uint16_t(s.port)));
    EXPECT_FALSE(sTcpConnects(htonl(0x7F000002), uint16_t(s.port)));
    // The module is now reached as a client only.
    EXPECT_EQ(s.sim.tcpLink(), 0u);
    // Pooled blocks would lose packets at the server.
    EXPECT_EQ(aLink_EnablePooledPackets(s.client, true), aErrMode);
    EXPECT_EQ(aLink_EnablePooledPackets(s.direct, true), aErrNone);
    EXPECT_EQ(aLink_EnablePooledPackets(s.direct, false), aErrNone);
    // A client is not a link a server can share.
    EXPECT_EQ(aServer_Create(s.client, 0, true), nullptr);
    EXPECT_EQ(aServer_Create(0x7FFFFFF0, 0, true), nullptr);
}

// A server of another implementation has no local door: a client link
// reaches it over TCP, frame by frame as the wire protocol has it.
TEST(PacketServer, AServerWithoutALocalDoorIsReachedOverTcp) {
    aCzmq_Prepare();
    zsock_t* router = zsock_new(ZMQ_ROUTER);
    ASSERT_NE(router, nullptr);
    const int port = zsock_bind(router, "tcp://127.0.0.1:*");
    ASSERT_GT(port, 0);
    zsock_set_rcvtimeo(router, 5000);
    uint32_t link = aLink_CreateClient(htonl(INADDR_LOOPBACK), uint32_t(port), 0);
    ASSERT_NE(link, 0u);
    ASSERT_TRUE(sendPacket(link, kModule, echoData({0x31})));
    // The link's own control packets (force route) may come first.
    const Bytes echo = {kModule, 2, kEcho, 0x31};
    for (int i = 0; i < 5; ++i) {
        zmsg_t* request = zmsg_recv(router);
        ASSERT_NE(request, nullptr) << "the request never came over TCP";
        ASSERT_EQ(zmsg_size(request), 2u);
        zframe_t* identity = zmsg_pop(request);
        zframe_t* frame = zmsg_pop(request);
        const bool isEcho =
            Bytes(zframe_data(frame), zframe_data(frame) + zframe_size(frame)) == echo;
        if (isEcho) {
            zframe_send(&identity, router, ZFRAME_MORE);
            zframe_send(&frame, router, 0);
        }
        zframe_destroy(&identity);
        zframe_destroy(&frame);
        zmsg_destroy(&request);
        if (isEcho) break;
    }
    auto reply = nextPacket(link, 5000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Bytes{kModule, kEcho, 0x31}));
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
    zsock_destroy(&router);
}

TEST(PacketServer, CallsOnNoServerAreRefused) {
    aServer* none = nullptr;
    uint16_t port = 0;
    uint32_t iface = 0;
    EXPECT_EQ(aServer_Start(nullptr), aErrParam);
    EXPECT_EQ(aServer_Destroy(&none), aErrParam);
    EXPECT_EQ(aServer_Destroy(nullptr), aErrParam);
    EXPECT_EQ(aServer_GetPort(nullptr, &port), aErrParam);
    EXPECT_EQ(aServer_GetInterface(nullptr, &iface), aErrParam);
    EXPECT_EQ(aServer_SetModel(nullptr, 1), aErrParam);
    EXPECT_EQ(aServer_SetModuleAddress(nullptr, 2), aErrParam);
    EXPECT_EQ(aServer_FlushFIFO(nullptr), aErrParam);
}

class PacketServerWayIn : public testing::TestWithParam<WayIn> {};
INSTANTIATE_TEST_SUITE_P(Ways, PacketServerWayIn,
                         testing::Values(WayIn::Door, WayIn::LocalDoor, WayIn::Tcp), sWayName);

// The server's own client link (through the door) beside one of each way.
TEST_P(PacketServerWayIn, ConcurrentClientsGetTheirOwnRepliesInOrder) {
    Shared s(sConfig());
    ASSERT_NE(s.client, 0u);
    uint32_t second = s.by(GetParam());
    ASSERT_NE(second, 0u);
    expectEachClientGetsItsOwnReplies(s.client, second, 150);
    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
}

// Client links of this process come through the server's door, those of
// other processes of this machine through its local door; a peer on the
// network that names itself like one of them is not served.
TEST(PacketServer, NoPeerOnTheNetworkPassesForAClientOfThisProcess) {
    Shared s(sConfig());
    ASSERT_NE(s.client, 0u);
    uint32_t local = s.by(WayIn::LocalDoor);
    ASSERT_NE(local, 0u);
    for (uint8_t number = 1; number <= 6; ++number) {
        std::string identity("\0D\0\0\0\0\0\0\0\0", 10);
        if (number > 3) identity[1] = 'L';
        identity[2] = char(number % 3 + 1);
        RawClient posing(uint16_t(s.port), "127.0.0.1", identity);
        ASSERT_TRUE(posing.ok());
        posing.sendPacket(kModule, echoData({0x66}));
        // Its frame comes over TCP, the client link's through the door: the
        // peer's wait for a reply gives its frame time to be dealt with.
        EXPECT_FALSE(posing.receive(200));
        ASSERT_TRUE(sendPacket(s.client, kModule, echoData({0x77})));
        auto reply = nextPacket(s.client, 3000);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, (Bytes{kModule, kEcho, 0x77}));
    }
    EXPECT_EQ(s.seen("02 02 | 17 66"), 0u) << "a posing peer's request reached the module";
    EXPECT_EQ(s.seen("02 02 | 17 77"), 6u);
    // Nor did any reply of a posing peer reach the client of the local door.
    EXPECT_FALSE(nextPacket(local, 100));
    EXPECT_EQ(aLink_Destroy(&local), aErrNone);
}

TEST_P(PacketServerWayIn, AClientThatOutlivesItsServerIsAnsweredByNobody) {
    Shared s(sConfig());
    ASSERT_NE(s.client, 0u);
    uint32_t other = s.by(GetParam());
    ASSERT_NE(other, 0u);
    std::vector<std::string> faults;
    sEchoRun(other, 2, 3, &faults);
    EXPECT_TRUE(faults.empty()) << faults.front();
    // The server goes with the last use of its own client link.
    ASSERT_EQ(aLink_Destroy(&s.client), aErrNone);
    // Servers take the first free port of their range, so a server that
    // another program on this machine starts now would take this one and
    // answer the client as it connects again. An endpoint that never answers
    // keeps it; it can bind only once the server has let the port go (the
    // closing socket may take a moment).
    std::unique_ptr<silent::Endpoint> keeper;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        keeper = std::make_unique<silent::Endpoint>(static_cast<uint16_t>(s.port));
        if (!keeper->ok()) aTime_MSSleep(10);
    } while (!keeper->ok() && std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(keeper->ok()) << "the server's port " << s.port << " stayed taken";
    const size_t before = s.sim.received().size();
    EXPECT_TRUE(sendPacket(other, kModule, echoData({0x55})));
    EXPECT_FALSE(nextPacket(other, 300));
    EXPECT_EQ(s.sim.received().size(), before);
    EXPECT_EQ(aLink_Destroy(&other), aErrNone);
}

TEST_P(PacketServerWayIn, ALateReplyReachesNobody) {
    // The second echo's reply comes 2500 ms late: past the server's wait.
    Shared s(sConfig(0, {"delay=echo@2:2500"}));
    ASSERT_NE(s.client, 0u);
    ASSERT_EQ(aLink_PacketDebug_Enable(s.direct), aErrNone);
    uint32_t other = s.by(GetParam());
    ASSERT_NE(other, 0u);
    expectALateReplyReachesNobody(s.direct, s.client, other);
    EXPECT_EQ(aLink_Destroy(&other), aErrNone);
}

TEST(PacketServer, AReplyLaterThanTheWaitNeverReachesTheNextRequest) {
    // In order: the module answers the slow echo after the server gave up
    // on it, while the next client's request is already due.
    SharedScripted s(true);
    ASSERT_NE(s.next, 0u);
    ASSERT_TRUE(sendPacket(s.slow, kModule, echoData({0xEE})));
    ASSERT_TRUE(sendPacket(s.next, kModule, echoData({0x01})));
    auto reply = nextPacket(s.next, 6000);
    ASSERT_TRUE(reply) << "the next request got no reply";
    EXPECT_EQ(*reply, (Bytes{kModule, kEcho, 0x01}))
        << "the late reply was taken for the next request's";
    EXPECT_FALSE(nextPacket(s.slow, 300));
    std::vector<std::string> faults;
    sEchoRun(s.next, 2, 5, &faults);
    EXPECT_TRUE(faults.empty()) << faults.front();
}

TEST(PacketServer, ALateReplyOutOfOrderNeverReachesARequestOfAnotherCommand) {
    // Out of order: the server gives up on the slow echo at 2000 ms, the
    // module answers the fence at once, the next request (a query taking
    // 600 ms) goes out, and the echo's reply comes at 2300 ms, while that
    // query is still out.
    SharedScripted s(false);
    ASSERT_NE(s.next, 0u);
    ASSERT_TRUE(sendPacket(s.slow, kModule, echoData({0xEE})));
    ASSERT_TRUE(sendPacket(s.next, kModule, {ScriptedModule::kSystem, 0x11}));
    auto reply = nextPacket(s.next, 6000);
    ASSERT_TRUE(reply) << "the next request got no reply";
    EXPECT_EQ(*reply, (Bytes{kModule, ScriptedModule::kSystem, 0x11, 0x22}))
        << "the late echo was taken for the query's reply";
    EXPECT_FALSE(nextPacket(s.next, 300));
    EXPECT_FALSE(nextPacket(s.slow, 100));
    std::vector<std::string> faults;
    sEchoRun(s.next, 2, 5, &faults);
    EXPECT_TRUE(faults.empty()) << faults.front();
}

TEST(PacketServer, APacketOfAnotherModuleIsNeverTheReply) {
    // Module 4 sends the very bytes of the awaited echo reply before the
    // module asked answers.
    SharedScripted s(false);
    ASSERT_NE(s.next, 0u);
    ASSERT_TRUE(sendPacket(s.next, kModule, echoData({0xAB})));
    auto reply = nextPacket(s.next, 3000);
    ASSERT_TRUE(reply) << "no reply";
    EXPECT_EQ(*reply, (Bytes{kModule, kEcho, 0xAB})) << "module 4's packet was taken as the reply";
    EXPECT_FALSE(nextPacket(s.next, 300));
}

TEST(PacketServer, StreamValuesReachEverySubscriberInBatchesByTheNextHeartbeat) {
    Shared s(sConfig(2));  // heartbeat every 200 ms, a value every 10 ms
    ASSERT_NE(s.client, 0u);
    RawClient raw(uint16_t(s.port));
    ASSERT_TRUE(raw.ok());
    raw.sendPacket(kModule, streamEnable());
    raw.sendPacket(kModule, streamEnable());  // subscribed once
    ASSERT_TRUE(sendPacket(s.client, kModule, streamEnable()));
    uint32_t local = s.by(WayIn::LocalDoor), tcp = s.by(WayIn::Tcp);
    ASSERT_NE(local, 0u);
    ASSERT_NE(tcp, 0u);
    ASSERT_TRUE(sendPacket(local, kModule, streamEnable()));
    ASSERT_TRUE(sendPacket(tcp, kModule, streamEnable()));

    // The raw client sees batches: frames of several stream packets, each
    // frame within a heartbeat interval (plus slack) of the previous one.
    int batches = 0, values = 0, replies = 0;
    uint32_t last = aTime_GetMSTicks();
    uint32_t longestGap = 0;
    const uint32_t start = last;
    while (batches < 5 && aTime_GetMSTicks() - start < 5000) {
        auto frame = raw.receive(1000);
        if (!frame) continue;
        size_t at = 0, inFrame = 0;
        bool stream = true;
        while (at + 2 <= frame->size() && at + 2 + (*frame)[at + 1] <= frame->size()) {
            Bytes packet = {(*frame)[at]};  // address and data, as nextPacket gives them
            packet.insert(packet.end(), frame->begin() + long(at + 2),
                          frame->begin() + long(at + 2 + (*frame)[at + 1]));
            stream = stream && isStreamValue(packet);
            at += packet.size() + 1;
            ++inFrame;
        }
        ASSERT_EQ(at, frame->size()) << "frame does not hold whole packets";
        if (!stream) {
            ++replies;
            continue;
        }
        const uint32_t now = aTime_GetMSTicks();
        if (batches) longestGap = std::max(longestGap, now - last);
        last = now;
        ++batches;
        values += int(inFrame);
    }
    EXPECT_EQ(replies, 2) << "each enable request gets its one reply";
    EXPECT_EQ(batches, 5);
    EXPECT_GT(values, 2 * batches) << "values did not travel in batches";
    EXPECT_LT(longestGap, 600u) << "a batch waited longer than the next heartbeat";

    // The client links read the same batches packet by packet, whichever
    // way they came in.
    for (uint32_t link : {s.client, local, tcp}) {
        int streamed = 0;
        for (int i = 0; i < 200 && streamed < 10; ++i) {
            auto p = nextPacket(link, 1000);
            if (p && isStreamValue(*p)) ++streamed;
        }
        EXPECT_GE(streamed, 10) << (link == s.client ? "door"
                                    : link == local  ? "local door"
                                                     : "tcp");
    }
    EXPECT_EQ(aLink_Destroy(&local), aErrNone);
    EXPECT_EQ(aLink_Destroy(&tcp), aErrNone);
}

TEST(PacketServer, FramesThatMustNotReachTheModuleDoNot) {
    Shared s(sConfig());
    ASSERT_NE(s.client, 0u);
    RawClient raw(uint16_t(s.port));
    ASSERT_TRUE(raw.ok());
    Bytes longest = {kModule, 28, kEcho};
    longest.resize(30, 0x5A);
    Bytes tooLong = longest;
    tooLong.push_back(0);
    struct Case {
        const char* name;
        Bytes frame;
        const char* mustNotReach;
    } cases[] = {
        {"force route off", {0xAF, 1, 0}, "AF 01 | 00"},
        {"31 bytes", tooLong, nullptr},
        {"length byte past the frame", {kModule, 5, kEcho, 0x42}, "02 01 | 17"},
        {"length above 28", {kModule, 29, kEcho, 0x43}, nullptr},
        {"a single byte", {kModule}, nullptr},
    };
    const size_t echoesBefore = s.sim.received().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        raw.send(c.frame);
        // Replies come in order: the answer to this marker shows that the
        // frame before it was dealt with and got no reply.
        raw.sendPacket(kModule, echoData({0x77}));
        auto reply = raw.receive(3000);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, (Bytes{kModule, 2, kEcho, 0x77}));
        if (c.mustNotReach) {
            EXPECT_EQ(s.seen(c.mustNotReach), 0u);
        }
    }
    // Only the markers reached the module.
    EXPECT_EQ(s.sim.received().size() - echoesBefore, std::size(cases));
    // The longest frame allowed is served.
    raw.send(longest);
    auto reply = raw.receive(3000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, longest);
}

TEST(PacketServer, APooledWriteReachesTheModuleInOnePiece) {
    Shared s(sConfig());
    ASSERT_NE(s.client, 0u);
    RawClient writer(uint16_t(s.port));
    ASSERT_TRUE(writer.ok());
    // The device name (system option 31) as a byte array of two chunks.
    const std::string name = "shared-module-name-of-32-bytes!!";
    uint32_t offset = 0;
    std::vector<Bytes> chunks;
    for (uint8_t seq = 0; offset < name.size(); ++seq) {
        aPacket* p = aUEI_CreateBytesChunk(kModule, 3, 0x80 | 31, 0x20,
                                           reinterpret_cast<const uint8_t*>(name.data()),
                                           uint32_t(name.size()), &offset, seq);
        ASSERT_NE(p, nullptr);
        Bytes frame = {p->address, p->dataSize};
        frame.insert(frame.end(), p->data, p->data + p->dataSize);
        chunks.push_back(frame);
        aPacket_Destroy(&p);
    }
    ASSERT_EQ(chunks.size(), 2u);
    writer.send(chunks[0]);
    // Another client's requests are served while the write is pooled.
    std::vector<std::string> faults;
    sEchoRun(s.client, 2, 3, &faults);
    EXPECT_TRUE(faults.empty()) << faults.front();
    writer.send(chunks[1]);
    auto ack = writer.receive(3000);
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (Bytes{kModule, 3, 3, 0xC0 | 31, 0}));
    // At the module the chunks are adjacent and after the echoes.
    auto got = s.sim.received();
    auto first = std::find_if(got.begin(), got.end(), [](const std::string& p) {
        return p.rfind("02 1C | 03 9F", 0) == 0;
    });
    ASSERT_NE(first, got.end());
    ASSERT_NE(first + 1, got.end());
    EXPECT_EQ((first + 1)->rfind("02 0C | 03 9F", 0), 0u) << *(first + 1);
    EXPECT_EQ(std::count_if(first, got.end(),
                            [](const std::string& p) {
                                return p.rfind("02 01 | 17", 0) == 0 ||
                                       p.rfind("02 03 | 17", 0) == 0;
                            }),
              0);
}

TEST(PacketServer, TheLastUseOfTheClientLinkTakesServerAndDirectLinkDown) {
    Shared s(sConfig());
    ASSERT_NE(s.client, 0u);
    const uint32_t direct = s.direct;
    // A second user of the same client link (as Link objects share one).
    uint32_t again = aLink_CreateClient(0, 0, s.client);
    ASSERT_EQ(again, s.client);
    EXPECT_EQ(aLink_Destroy(&again), aErrNone);
    std::vector<std::string> faults;
    sEchoRun(s.client, 1, 3, &faults);
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_EQ(aLink_GetStatus(direct), kLinkRunning);

    EXPECT_EQ(aLink_Destroy(&s.client), aErrNone);
    EXPECT_EQ(aLink_GetStatus(direct), kLinkInvalid);
    EXPECT_EQ(aLinkManager_GetUseCount(direct), -1);
    // The module can be reached directly again once it saw the link go.
    uint32_t fresh = 0;
    const uint32_t start = aTime_GetMSTicks();
    while (!fresh && aTime_GetMSTicks() - start < 3000) fresh = s.sim.tcpLink();
    ASSERT_NE(fresh, 0u);
    EXPECT_EQ(aLink_Destroy(&fresh), aErrNone);
}
