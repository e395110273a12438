// Network discovery: TCP/IP discovery of Ethernet modules, the multicast
// endpoint, broker discovery by multicast and by beacon, and Ctrl+C during
// a search.
//
// Nothing here touches the machine's own interfaces. The test program
// re-runs itself inside a user and network namespace of its own (A, made
// by `unshare -rn`); there it makes a second network namespace (B) joined
// to A by a veth pair:
//
//   A: lo, v0 10.77.0.1/24           B: lo, v1 10.77.0.2/24 + 10.77.0.3/24
//
// The searching side runs in A; simulated modules and beacon brokers run on
// threads that entered B; multicast brokers run on A's loop-back.
#include <arpa/inet.h>
#include <czmq.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SimDevice.h"
#include "SimServer.h"
#include "aIPv4.h"
#include "aIPv4Interfaces.h"
#include "aMulticast.h"
#include "aTime.h"
#include "discover.h"
#include "discoverNetwork.h"
#include "discoveryWire.h"
#include "netns_support.h"
#include "tests_support.h"
#include "zBeaconInterface.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Set for the inner run that the Namespaces test starts. Without it REQUIRE_LAB skips, so running
// the program directly leaves the network tests out.
constexpr const char* kInsideEnv = "DISCOVERY_IN_NETNS";
// Set only between fork and exec in the Interrupt test, so the endless-looking child test does
// nothing in an ordinary run.
constexpr const char* kChildEnv = "DISCOVERY_SIGINT_CHILD";
constexpr const char* kHereA = "10.77.0.1";
constexpr const char* kModuleOne = "10.77.0.2";
constexpr const char* kModuleTwo = "10.77.0.3";
// Searches below face a host that never falls quiet: one that ignored its
// limit would never end. Only such a hang is caught, far above any search's
// normal length, so a busy machine cannot fail the check.
constexpr uint32_t kSearchHangBoundMs = 20000;

// Takes the address in network byte order, as the records hold it, so failures print readable
// addresses.
std::string sText(uint32_t address) {
    char buf[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// The two namespaces, made once per process (inside A).
netns::VethLab& sLab() {
    return netns::VethLab::get({kHereA, {kModuleOne, kModuleTwo}, "10.77.0.255"});
}

// A macro because GTEST_SKIP and ASSERT_TRUE return from the function they stand in; inside a
// helper they would leave only the helper and the test would run on. It comes first in a test,
// before anything opens a socket.
#define REQUIRE_LAB()                                                                           \
    do {                                                                                        \
        if (!std::getenv(kInsideEnv))                                                           \
            GTEST_SKIP()                                                                        \
                << "runs only inside the test's own namespaces (Namespaces.* starts it there)"; \
        ASSERT_TRUE(sLab().ready()) << sLab().why();                                            \
    } while (0)

// What a search reported.
struct Reports {
    std::vector<linkSpec> specs;
    size_t stopAfter = 0;  // 0: never stop
};

// Copies each record so that it can be examined after the search has returned. With stopAfter at 1
// the first report makes the size 1, 1 < 1 is false, and the search is told to stop.
bool sCollect(const linkSpec* spec, bool* found, void* reference) {
    Reports* r = static_cast<Reports*>(reference);
    r->specs.push_back(*spec);
    *found = true;
    return r->stopAfter == 0 || r->specs.size() < r->stopAfter;
}

struct SpecDeleter {
    // aLinkSpec_Destroy wants the address of the pointer; the by-value parameter supplies one.
    void operator()(linkSpec* s) const { aLinkSpec_Destroy(&s); }
};
using Spec = std::unique_ptr<linkSpec, SpecDeleter>;

Bytes sTcpipReply(uint8_t module, uint16_t port, uint32_t serial, uint8_t model) {
    Bytes reply(DISCOVERY_TCPIP_REPLY_SIZE);
    aDiscovery_EncodeTCPIPReply(module, port, serial, model, reply.data());
    return reply;
}

// The results of making and encoding are not checked here, so own must be a type the maker
// accepts: USB, TCPIP or SERIAL. The module address is fixed at 2.
Bytes sBrokerRecord(uint32_t serial, uint16_t port, const char* address, linkType own = USB,
                    uint8_t model = 13) {
    linkSpec spec;
    aDiscovery_MakeBrokerRecord(own, serial, 2, model, netns::ip(address), port, &spec);
    Bytes record(DISCOVERY_RECORD_SIZE);
    aDiscovery_EncodeRecord(&spec, record.data());
    return record;
}

// A scripted answering side of TCP/IP discovery, inside B: every request is
// answered with the script's replies, from the given address; with
// repeatMs the last reply is then sent again and again until it is stopped.
class ScriptedModule {
   public:
    // Returns only after the thread has reported whether its sockets are bound and the group
    // joined, so a search started afterwards cannot send its request too early. If the pipe cannot
    // be made, no thread starts and ok() stays false.
    ScriptedModule(const char* address, std::vector<Bytes> replies, int repeatMs = 0)
        : address_(address), replies_(std::move(replies)), repeatMs_(repeatMs) {
        if (pipe2(stop_, O_CLOEXEC) != 0) return;
        std::promise<bool> up;
        std::future<bool> upFuture = up.get_future();
        thread_ = std::thread([this, &up] { run(up); });
        ok_ = upFuture.get();
    }
    ~ScriptedModule() {
        if (thread_.joinable()) {
            // One byte in the pipe wakes the poll even when it waits without limit. The
            // descriptors are closed only after the join, because the thread polls them until
            // then.
            const char c = 1;
            ssize_t ignored = write(stop_[1], &c, 1);
            (void)ignored;
            thread_.join();
        }
        for (int fd : stop_)
            if (fd >= 0) close(fd);
    }
    bool ok() const { return ok_; }
    int requests() const { return requests_; }

   private:
    void run(std::promise<bool>& up) {
        int listener = -1, sender = -1;
        // A network namespace belongs to a thread, so only this thread moves to B; the searching
        // test stays in A.
        bool ready = sLab().enterB();
        if (ready) {
            // Two sockets, because the listener is bound to the group's port on any address, while
            // the sender is bound to address_. That gives replies the source address which the
            // search reports as the module's.
            listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(DISCOVERY_TCPIP_REQUEST_PORT);
            ip_mreq group{};
            group.imr_multiaddr.s_addr = aDiscovery_TCPIPGroup();
            // Joins on the interface that holds address_, so the request is received on the veth
            // side rather than wherever the routing table would point.
            group.imr_interface.s_addr = netns::ip(address_);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = netns::ip(address_);
            ready =
                bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                setsockopt(listener, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0 &&
                bind(sender, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
        }
        // Sent on failure too; the constructor is blocked on this value. When it is false the loop
        // below is skipped and the sockets are closed.
        up.set_value(ready);
        sockaddr_in host{};
        bool repeating = false;
        uint32_t lastSent = 0;
        while (ready) {
            // -1 blocks until a request or the stop byte arrives. While repeating it is the time
            // left: at 500 ms with the last send 120 ms ago, 380. The lower limit of 0 matters,
            // since a negative time-out would make poll block for good.
            int wait = -1;
            if (repeating)
                wait = std::max(0, repeatMs_ - static_cast<int>(aTime_GetMSTicks() - lastSent));
            pollfd p[2] = {{listener, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, wait) < 0 || (p[1].revents & POLLIN)) break;
            if (p[0].revents & POLLIN) {
                uint8_t buf[64];
                socklen_t len = sizeof host;
                const ssize_t n = recvfrom(listener, buf, sizeof buf, 0,
                                           reinterpret_cast<sockaddr*>(&host), &len);
                // A failed receive counts as length 0, which is no request, so it is neither
                // counted nor answered.
                if (!aDiscovery_IsTCPIPRequest(buf, n < 0 ? 0 : static_cast<size_t>(n))) continue;
                ++requests_;
                // The answer goes to the asking host, but to the fixed reply port instead of the
                // port the request came from.
                host.sin_port = htons(DISCOVERY_TCPIP_REPLY_PORT);
                for (const Bytes& r : replies_)
                    sendto(sender, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&host),
                           sizeof host);
                lastSent = aTime_GetMSTicks();
                // Repeating starts only once a request has given an address to send to, and only
                // if there is a last reply to repeat.
                repeating = repeatMs_ > 0 && !replies_.empty();
            } else if (repeating) {
                const Bytes& r = replies_.back();
                sendto(sender, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&host),
                       sizeof host);
                lastSent = aTime_GetMSTicks();
            }
        }
        if (listener >= 0) close(listener);
        if (sender >= 0) close(sender);
    }

    // Only the pointer is kept, and the thread reads it, so the text must outlive the object. The
    // tests pass string constants.
    const char* address_;
    std::vector<Bytes> replies_;
    int repeatMs_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    bool ok_ = false;
    // Atomic because the test reads it while the thread may be counting.
    std::atomic<int> requests_{0};
};

// A simulated module with its TCP link and discovery responder, inside B.
struct SimulatedModule {
    SimulatedModule(const char* address, uint32_t serial, uint8_t model, uint8_t moduleAddress) {
        tsim::DeviceConfig config;
        config.module.serial = serial;
        config.module.model = model;
        config.module.address = moduleAddress;
        config.module.heartbeatInterval = 0;
        device = std::make_unique<tsim::Device>(config);
        tsim::ServerConfig sc;
        sc.tcp = true;
        sc.tcpHost = address;
        sc.announce = true;
        sc.announceInterface = address;
        server = std::make_unique<tsim::Server>(*device, sc);
        // The server is started from within B because a socket stays in the namespace in which it
        // was created, whichever thread uses it later.
        sLab().inB([&] { started = server->start(&error); });
    }
    // Declared before the server, which was built on a reference to it: members are destroyed in
    // reverse order, so the server goes first.
    std::unique_ptr<tsim::Device> device;
    std::unique_ptr<tsim::Server> server;
    bool started = false;
    std::string error;
};

TEST(TcpipDiscovery, TwoSimulatedModulesAreFoundWithAddressPortSerialModelAndSender) {
    REQUIRE_LAB();
    SimulatedModule one(kModuleOne, 0x40F5849A, 13, 6);
    SimulatedModule two(kModuleTwo, 0x0BADCAFE, 21, 4);
    ASSERT_TRUE(one.started) << one.error;
    ASSERT_TRUE(two.started) << two.error;

    // Through every interface of the machine (0), and through v0 by name.
    for (uint32_t via : {0u, netns::ip(kHereA)}) {
        SCOPED_TRACE(sText(via));
        Reports r;
        EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, sCollect, &r, via), 2);
        ASSERT_EQ(r.specs.size(), 2u);
        // The two modules answer independently, so the order of arrival is open. Sorted by serial
        // number, 0x0BADCAFE comes before 0x40F5849A, which is why the second module heads the
        // expected list.
        std::sort(r.specs.begin(), r.specs.end(),
                  [](const linkSpec& a, const linkSpec& b) { return a.serial_num < b.serial_num; });
        const struct {
            uint32_t serial, model, module;
            const char* sender;
            uint16_t port;
        } expected[] = {{0x0BADCAFE, 21, 4, kModuleTwo, two.server->tcpPort()},
                        {0x40F5849A, 13, 6, kModuleOne, one.server->tcpPort()}};
        for (size_t i = 0; i < 2; ++i) {
            const linkSpec& s = r.specs[i];
            EXPECT_EQ(s.type, static_cast<uint32_t>(TCPIP));
            EXPECT_EQ(s.serial_num, expected[i].serial);
            EXPECT_EQ(s.model, expected[i].model);
            EXPECT_EQ(s.module, expected[i].module);
            EXPECT_EQ(s.router, expected[i].module);
            EXPECT_EQ(s.router_serial_num, expected[i].serial);
            EXPECT_EQ(sText(s.t.ip.ip_address), expected[i].sender);
            EXPECT_EQ(s.t.ip.port, expected[i].port);
            EXPECT_NE(s.t.ip.port, 0u);
        }
    }

    Spec found(aDiscovery_FindModule(TCPIP, 0x0BADCAFE, 0));
    ASSERT_TRUE(found);
    EXPECT_EQ(sText(found->t.ip.ip_address), kModuleTwo);
    EXPECT_EQ(found->t.ip.port, two.server->tcpPort());
    // No module has this serial number, so the search has to end with a null result. The Spec
    // wrapper frees the record if one comes back after all.
    EXPECT_FALSE(Spec(aDiscovery_FindModule(TCPIP, 0x12345678, 0)));
}

TEST(TcpipDiscovery, ShortRepliesAreReportedWhenTheyHoldASerialNumberAndSkippedWhenNot) {
    REQUIRE_LAB();
    // A full reply first, so that anything left over from it would show in
    // the shorter ones after it.
    Bytes full = sTcpipReply(6, 4000, 0x40F5849A, 13);
    Bytes eight = sTcpipReply(9, 4001, 0x0BADCAFE, 21);
    // Eight bytes end right after the serial number, and the twelve below stop one byte short of
    // the model. Both are still reported, with the model marked unknown.
    eight.resize(8);
    Bytes twelve = sTcpipReply(3, 4002, 0x00C0FFEE, 22);
    twelve.resize(12);
    Bytes seven = sTcpipReply(5, 4003, 0x0DEADBEE, 23);
    // This cuts off the last byte of the serial number, so there is nothing to identify the module
    // by and the reply is skipped.
    seven.resize(7);
    ScriptedModule module(kModuleOne, {full, seven, eight, Bytes{1}, twelve});
    ASSERT_TRUE(module.ok());

    Reports r;
    // Five datagrams are sent and three reported: the seven-byte and one-byte replies must neither
    // count nor end the search.
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, sCollect, &r, netns::ip(kHereA)), 3);
    ASSERT_EQ(r.specs.size(), 3u);
    const struct {
        uint32_t serial, model, module, port;
    } expected[] = {{0x40F5849A, 13, 6, 4000},
                    {0x0BADCAFE, DISCOVERY_TCPIP_MODEL_UNKNOWN, 9, 4001},
                    {0x00C0FFEE, DISCOVERY_TCPIP_MODEL_UNKNOWN, 3, 4002}};
    // No sorting here: all replies leave one socket in script order, so each report can be matched
    // by its position.
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.specs[i].serial_num, expected[i].serial);
        EXPECT_EQ(r.specs[i].model, expected[i].model);
        EXPECT_EQ(r.specs[i].module, expected[i].module);
        EXPECT_EQ(r.specs[i].t.ip.port, expected[i].port);
        EXPECT_EQ(sText(r.specs[i].t.ip.ip_address), kModuleOne);
    }
    EXPECT_EQ(module.requests(), 1);
}

TEST(TcpipDiscovery, AHostThatNeverStopsReplyingCannotHoldTheSearch) {
    REQUIRE_LAB();
    // Replies every 500 ms: the 2 s quiet rule alone would never end it.
    ScriptedModule chatty(kModuleOne, {sTcpipReply(6, 4000, 0x40F5849A, 13)}, 500);
    ASSERT_TRUE(chatty.ok());
    Reports r;
    const uint32_t start = aTime_GetMSTicks();
    const uint8_t count = aDiscovery_EnumerateModules(TCPIP, sCollect, &r, netns::ip(kHereA));
    // Unsigned subtraction gives the right span even if the millisecond counter wraps between the
    // two readings.
    const uint32_t elapsed = aTime_GetMSTicks() - start;
    EXPECT_GE(elapsed, DISCOVERY_TCPIP_SEARCH_LIMIT_MS)
        << "ended before the host fell quiet or the limit";
    EXPECT_LT(elapsed, kSearchHangBoundMs) << "the whole search is not bounded";
    EXPECT_GE(count, 5) << "stopped listening early";
    // Each repeated reply counts as a report of its own. TCP/IP discovery does not drop
    // duplicates, unlike the broker searches tested below.
    EXPECT_EQ(count, r.specs.size());
    // The callback stops it at once.
    Reports first;
    first.stopAfter = 1;
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, sCollect, &first, netns::ip(kHereA)), 1);
}

// --- multicast endpoint ----------------------------------------------------

constexpr uint16_t kTestPort = 9700;  // below the discovery ports

struct EndpointDeleter {
    void operator()(aMulticast* m) const { aMulticast_Destroy(&m); }
};
using Endpoint = std::unique_ptr<aMulticast, EndpointDeleter>;

TEST(MulticastEndpoint, ReceiversHoldTheirPortAloneWhileSendersShareItAndLoopBack) {
    REQUIRE_LAB();
    const uint32_t group = aDiscovery_MulticastGroup();
    Endpoint receiver(aMulticast_Create(0, group, kTestPort, aMULTICAST_RECEIVER));
    ASSERT_TRUE(receiver);
    // The interface differs from the first receiver's, yet creation must still fail: the port is
    // held for the whole namespace, not per interface.
    EXPECT_FALSE(
        Endpoint(aMulticast_Create(aIPv4_Loopback(), group, kTestPort, aMULTICAST_RECEIVER)))
        << "a second receiver took the same port";
    // Both senders open on the port the receiver already holds, so the exclusive hold applies
    // among receivers only.
    Endpoint sender(aMulticast_Create(0, group, kTestPort, aMULTICAST_SENDER));
    Endpoint sender2(aMulticast_Create(0, group, kTestPort, aMULTICAST_SENDER));
    ASSERT_TRUE(sender && sender2);

    // Longer than the 64-byte buffer below, to show what happens to a datagram that does not fit.
    const Bytes big(300, 0x5A);
    const Bytes data{1, 2, 3, 4, 5};
    EXPECT_EQ(aMulticast_Send(sender.get(), data.data(), data.size()), 5);
    EXPECT_EQ(aMulticast_Send(sender2.get(), big.data(), big.size()), 300);
    uint8_t buf[64] = {};
    // Datagrams are received in the order they were sent, so the five-byte one must come first and
    // keep its own length.
    ASSERT_EQ(aMulticast_Receive(receiver.get(), buf, sizeof buf), 5);
    EXPECT_EQ(Bytes(buf, buf + 5), data);
    EXPECT_EQ(aMulticast_Receive(receiver.get(), buf, sizeof buf), 64)
        << "datagram cut to the buffer";

    // Once the receiver is gone its port is free again.
    receiver.reset();
    EXPECT_TRUE(Endpoint(aMulticast_Create(0, group, kTestPort, aMULTICAST_RECEIVER)));
}

TEST(MulticastEndpoint, WrongModeNullEndpointAndTimeOut) {
    REQUIRE_LAB();
    const uint32_t group = aDiscovery_MulticastGroup();
    // Other port numbers than the test above, so that neither depends on how fast the other's
    // endpoints are gone.
    Endpoint receiver(aMulticast_Create(0, group, kTestPort + 1, aMULTICAST_RECEIVER));
    Endpoint sender(aMulticast_Create(0, group, kTestPort + 1, aMULTICAST_SENDER));
    ASSERT_TRUE(receiver && sender);
    uint8_t buf[8] = {};
    // Each endpoint works in one direction. Using it the other way gives an error code of its own,
    // distinct from both a null endpoint and a time-out.
    EXPECT_EQ(aMulticast_Receive(sender.get(), buf, sizeof buf), aMULTICAST_WRONG_MODE);
    EXPECT_EQ(aMulticast_Send(receiver.get(), buf, sizeof buf), aMULTICAST_WRONG_MODE);
    EXPECT_EQ(aMulticast_Receive(nullptr, buf, sizeof buf), aMULTICAST_NULL);
    EXPECT_EQ(aMulticast_Send(nullptr, buf, sizeof buf), aMULTICAST_NULL);
    EXPECT_FALSE(Endpoint(aMulticast_Create(0, group, kTestPort + 2, 7))) << "unknown mode";

    const uint32_t start = aTime_GetMSTicks();
    // Nothing was sent to this port, so the call can only end by its time-out, which is reported
    // as the general error.
    EXPECT_EQ(aMulticast_Receive(receiver.get(), buf, sizeof buf), aMULTICAST_ERROR);
    EXPECT_GE(aTime_GetMSTicks() - start, 900u) << "gave up before its time-out";

    // Ownership is taken from the smart pointer first; otherwise its deleter would destroy the
    // endpoint a second time. Destroy sets the pointer to null, which is why the repeated call
    // below is harmless and returns aMULTICAST_NULL.
    aMulticast* m = receiver.release();
    EXPECT_EQ(aMulticast_Destroy(&m), 0);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(aMulticast_Destroy(&m), aMULTICAST_NULL);
    EXPECT_EQ(aMulticast_Destroy(nullptr), aMULTICAST_NULL);
}

// --- broker discovery by multicast ------------------------------------------

// The multicast side of a broker on this namespace's loop-back: holds the
// request port of its offset and answers each request with its reply.
class MulticastBroker {
   public:
    // The offset shifts the request port and the reply port alike, so brokers with different
    // offsets run side by side. The endpoints are opened here, not in the thread, so requests are
    // queued from the moment the constructor returns.
    MulticastBroker(int offset, Bytes reply, bool answers = true)
        : offset_(offset), reply_(std::move(reply)), answers_(answers) {
        const uint32_t group = aDiscovery_MulticastGroup();
        receiver_ = aMulticast_Create(
            0, group, static_cast<uint16_t>(DISCOVERY_MULTICAST_REQUEST_PORT + offset),
            aMULTICAST_RECEIVER);
        sender_ = aMulticast_Create(0, group,
                                    static_cast<uint16_t>(DISCOVERY_MULTICAST_REPLY_PORT + offset),
                                    aMULTICAST_SENDER);
        // The thread starts only when both endpoints exist; ok() relies on this and simply asks
        // whether there is a thread.
        if (receiver_ && sender_) thread_ = std::thread([this] { run(); });
    }
    ~MulticastBroker() {
        // Must be set before the wake-up datagram, or the thread could wake, find nothing to stop
        // it and go back to waiting.
        stop_ = true;
        if (thread_.joinable()) {
            // Wakes the receive at once instead of waiting out its time-out.
            aMulticast* poke =
                aMulticast_Create(0, aDiscovery_MulticastGroup(),
                                  static_cast<uint16_t>(DISCOVERY_MULTICAST_REQUEST_PORT + offset_),
                                  aMULTICAST_SENDER);
            // A single byte is not a valid request, so waking the thread neither raises the count
            // nor sends a reply.
            const uint8_t nothing = 0;
            aMulticast_Send(poke, &nothing, 1);
            aMulticast_Destroy(&poke);
            thread_.join();
        }
        // Only after the join, as the thread uses both endpoints until it ends. A null endpoint,
        // left by a failed creation, is accepted.
        aMulticast_Destroy(&receiver_);
        aMulticast_Destroy(&sender_);
    }
    bool ok() const { return thread_.joinable(); }
    int requests() const { return requests_; }

   private:
    void run() {
        uint8_t buf[64];
        while (!stop_) {
            const int n = aMulticast_Receive(receiver_, buf, sizeof buf);
            // A time-out also arrives here as a negative value, and going round again is what lets
            // the loop notice stop_. The sign is tested before the cast, which would turn it into
            // a huge length.
            if (n < 0 || !aDiscovery_IsMulticastRequest(buf, static_cast<size_t>(n))) continue;
            ++requests_;
            // A silent broker still counts the request, so a test can tell that it was asked and
            // merely did not answer.
            if (answers_) aMulticast_Send(sender_, reply_.data(), reply_.size());
        }
    }

    int offset_;
    Bytes reply_;
    bool answers_;
    aMulticast* receiver_ = nullptr;
    aMulticast* sender_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

TEST(BrokerDiscovery, MulticastSearchAsksEachBrokerOnceAndReportsNewLocalRecordsOnly) {
    REQUIRE_LAB();
    std::vector<std::unique_ptr<MulticastBroker>> brokers;
    const Bytes first = sBrokerRecord(0x40F5849A, 5001, "127.0.0.1");
    brokers.push_back(std::make_unique<MulticastBroker>(0, first));
    brokers.push_back(std::make_unique<MulticastBroker>(
        3, sBrokerRecord(0x0BADCAFE, 5002, "127.0.0.1", TCPIP, 21)));
    brokers.push_back(std::make_unique<MulticastBroker>(4, first));  // the same broker record again
    brokers.push_back(std::make_unique<MulticastBroker>(
        7, sBrokerRecord(0x12121212, 5003, kHereA)));  // not local
    Bytes shortRecord = sBrokerRecord(0x34343434, 5004, "127.0.0.1");
    // Shorter than the 128 bytes a record must have, so the answer is dropped although the record
    // would be local and new.
    shortRecord.resize(100);
    brokers.push_back(std::make_unique<MulticastBroker>(9, shortRecord));
    // Far beyond the others, so the search has to carry on over a long run of offsets that nobody
    // holds.
    brokers.push_back(std::make_unique<MulticastBroker>(
        49, sBrokerRecord(0x56565656, 5005, "127.0.0.1", SERIAL, 4)));
    for (const auto& b : brokers) ASSERT_TRUE(b->ok());

    for (uint32_t via : {0u, aIPv4_Loopback()}) {
        SCOPED_TRACE(sText(via));
        Reports r;
        // Six brokers answer, but offset 4 repeats a known record, offset 7 names an address that
        // is not loop-back and offset 9 is too short, which leaves three.
        EXPECT_EQ(aDiscovery_EnumerateModules(ZORVEX, sCollect, &r, via), 3);
        ASSERT_EQ(r.specs.size(), 3u);
        const struct {
            uint32_t type, serial, port, model;
        } expected[] = {{ZORVEX_USB, 0x40F5849A, 5001, 13},
                        {ZORVEX_TCPIP, 0x0BADCAFE, 5002, 21},
                        {ZORVEX_SERIAL, 0x56565656, 5005, 4}};
        // The offsets are asked in rising order, so the reports come as 0, 3 and 49 and need no
        // sorting.
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(r.specs[i].type, expected[i].type);
            EXPECT_EQ(r.specs[i].serial_num, expected[i].serial);
            EXPECT_EQ(r.specs[i].t.ip.port, expected[i].port);
            EXPECT_EQ(r.specs[i].model, expected[i].model);
            EXPECT_EQ(r.specs[i].t.ip.ip_address, aIPv4_Loopback());
        }
    }
    // The loop above made two searches, hence two requests each. This has to stand before the find
    // calls below, which send requests of their own.
    for (const auto& b : brokers)
        EXPECT_EQ(b->requests(), 2) << "one request per broker and search";

    Spec found(aDiscovery_FindModule(ZORVEX_TCPIP, 0x0BADCAFE, 0));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->t.ip.port, 5002u);
    // The lowest offset is asked first, so the first module is the one at offset 0.
    Spec firstModule(aDiscovery_FindFirstModule(ZORVEX, 0));
    ASSERT_TRUE(firstModule);
    EXPECT_EQ(firstModule->serial_num, 0x40F5849Au);
}

TEST(BrokerDiscovery, MulticastSearchStopsAtTheCallbackAndASilentBrokerCostsOneWait) {
    REQUIRE_LAB();
    // Placed ahead of the two answering brokers, so the search has to give up on it and move on
    // before it can report anything.
    MulticastBroker silent(1, {}, false);
    MulticastBroker a(2, sBrokerRecord(0x0A0A0A0A, 5101, "127.0.0.1"));
    MulticastBroker b(6, sBrokerRecord(0x0B0B0B0B, 5102, "127.0.0.1"));
    ASSERT_TRUE(silent.ok() && a.ok() && b.ok());
    Reports r;
    r.stopAfter = 1;
    EXPECT_EQ(aDiscovery_Enumerate_ZorvexModules(sCollect, &r, 0), 1);
    ASSERT_EQ(r.specs.size(), 1u);
    EXPECT_EQ(r.specs[0].serial_num, 0x0A0A0A0Au);
    EXPECT_EQ(silent.requests(), 1);
    // This broker sits at offset 6, behind the one whose report ended the search, so it must not
    // have been asked at all.
    EXPECT_EQ(b.requests(), 0) << "asked a broker after the callback stopped the search";
}

TEST(BrokerDiscovery, WithoutIPv4InterfacesTheMulticastSearchIsUsedWhateverTheInterface) {
    REQUIRE_LAB();
    // A namespace of one thread with nothing but lo.
    Reports r;
    uint32_t interfaces = 99;
    // Failures inside the thread are passed out as text and asserted after the join, because a
    // fatal assertion in the thread would leave only the lambda, not the test.
    std::string problem;
    std::thread alone([&] {
        // Affects the calling thread alone; the rest of the process stays in A. The new namespace
        // starts with its loop-back down, so it has to be brought up before any traffic can pass.
        if (unshare(CLONE_NEWNET) != 0 || !netns::shell("ip link set lo up")) {
            problem = "cannot make a namespace with lo only";
            return;
        }
        uint32_t list[aIPV4_INTERFACE_CAPACITY];
        interfaces = aIPv4_ListInterfaces(list, aIPV4_INTERFACE_CAPACITY);
        // Created after the move, so its endpoints open in the new namespace, and the thread it
        // starts inherits that namespace.
        MulticastBroker local(0, sBrokerRecord(0x77777777, 5200, "127.0.0.1"));
        if (!local.ok()) {
            problem = "broker did not start";
            return;
        }
        // The address given belongs to v0, which does not exist in this namespace. The broker is
        // found only if the search falls back to multicast on loop-back.
        aDiscovery_Enumerate_ZorvexModules(sCollect, &r, netns::ip(kHereA));
    });
    alone.join();
    ASSERT_EQ(problem, "");
    // Confirms the condition being tested: loop-back is not counted as an interface.
    EXPECT_EQ(interfaces, 0u);
    ASSERT_EQ(r.specs.size(), 1u);
    EXPECT_EQ(r.specs[0].serial_num, 0x77777777u);
}

// --- broker discovery by beacon ----------------------------------------------

// The beacon side of a broker inside B: publishes its record every 100 ms
// from the given address until it is destroyed.
class BeaconBroker {
   public:
    // Waits for the host name the beacon settled on. An empty name means that the namespace, the
    // interface setting or the beacon failed, and the tests check for it.
    BeaconBroker(const char* address, Bytes payload) {
        std::promise<std::string> configured;
        std::future<std::string> hostname = configured.get_future();
        thread_ = std::thread([this, address, payload, &configured] {
            zactor_t* beacon = nullptr;
            std::string host;
            // The thread enters B before the actor is created, since the actor's own thread
            // inherits the namespace of its creator.
            if (sLab().enterB() && zBeaconInterface_setAndLock(address)) {
                beacon = zactor_new(zbeacon, nullptr);
                zsock_send(beacon, "si", "CONFIGURE", DISCOVERY_BEACON_PORT);
                // The beacon answers CONFIGURE with its host name. Reading the answer before the
                // unlock keeps the interface setting in place until the beacon has used it;
                // another user could otherwise change it midway.
                char* h = zstr_recv(beacon);
                host = h ? h : "";
                zstr_free(&h);
                zBeaconInterface_unlock();
                zsock_send(beacon, "sbi", "PUBLISH", payload.data(), payload.size(), 100);
            }
            // Reached on failure as well, with an empty name, because the constructor waits for
            // it.
            configured.set_value(host);
            std::unique_lock<std::mutex> lock(mutex_);
            // The condition is checked before sleeping and after each wake-up, so a stop that
            // comes early is not missed and a spurious wake-up does not end the beacon.
            stopped_.wait(lock, [this] { return stop_; });
            lock.unlock();
            if (beacon) {
                zstr_sendx(beacon, "SILENCE", nullptr);
                // Destroyed by the thread that created it, as the actor's socket is not meant to
                // be shared between threads.
                zactor_destroy(&beacon);
            }
        });
        host_ = hostname.get();
    }
    ~BeaconBroker() {
        {
            // Changing the flag under the mutex keeps the notification from falling between the
            // thread's check and its sleep.
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        thread_.join();
    }
    const std::string& host() const { return host_; }

   private:
    // Although declared first, it is started in the constructor's body, when the mutex, the
    // condition and the flag already exist.
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::string host_;
};

TEST(BrokerDiscovery, BeaconSearchReportsARepeatingAnswerOnceWithinItsBound) {
    REQUIRE_LAB();
    BeaconBroker broker(kModuleOne, sBrokerRecord(0x40F5849A, 6001, kModuleOne));
    // Sixty-four bytes cannot be a 128-byte record, so this host is heard during the search but
    // must not be reported.
    BeaconBroker other(kModuleTwo, Bytes(64, 0x42));  // not a record
    ASSERT_EQ(broker.host(), kModuleOne);
    ASSERT_EQ(other.host(), kModuleTwo);
    // Puts a known value in the setting, which the brokers have just changed to their own
    // addresses, so that the last check can tell whether the search put it back.
    ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
    zBeaconInterface_unlock();

    Reports r;
    const uint32_t start = aTime_GetMSTicks();
    const uint8_t count = aDiscovery_EnumerateModules(ZORVEX_USB, sCollect, &r, netns::ip(kHereA));
    const uint32_t elapsed = aTime_GetMSTicks() - start;
    // The beacon repeats every 100 ms, so a search of at least 2 s hears the record about twenty
    // times and must report it once.
    EXPECT_EQ(count, 1);
    ASSERT_EQ(r.specs.size(), 1u) << "a repeated answer beacon was reported again";
    EXPECT_EQ(r.specs[0].type, static_cast<uint32_t>(ZORVEX_USB));
    EXPECT_EQ(r.specs[0].serial_num, 0x40F5849Au);
    EXPECT_EQ(r.specs[0].t.ip.port, 6001u);
    EXPECT_EQ(sText(r.specs[0].t.ip.ip_address), kModuleOne);
    EXPECT_GE(elapsed, 2000u) << "stopped listening early";
    EXPECT_LT(elapsed, kSearchHangBoundMs) << "the beacon search is not bounded";
    EXPECT_EQ(std::string(zBeaconInterface_get()), "*") << "the interface setting was not restored";
}

TEST(BrokerDiscovery, BeaconSearchStopsAtTheCallback) {
    REQUIRE_LAB();
    BeaconBroker one(kModuleOne, sBrokerRecord(0x0A0A0A0A, 6101, kModuleOne));
    BeaconBroker two(kModuleTwo, sBrokerRecord(0x0B0B0B0B, 6102, kModuleTwo));
    ASSERT_FALSE(one.host().empty());
    ASSERT_FALSE(two.host().empty());
    // Both are heard when the callback goes on ...
    Reports all;
    EXPECT_EQ(aDiscovery_Enumerate_ZorvexModules(sCollect, &all, netns::ip(kHereA)), 2);
    // ... and only the first when it stops.
    Reports r;
    r.stopAfter = 1;
    // Which of the two is heard first is open, so only the number of reports is checked, not the
    // serial number.
    EXPECT_EQ(aDiscovery_Enumerate_ZorvexModules(sCollect, &r, netns::ip(kHereA)), 1);
    EXPECT_EQ(r.specs.size(), 1u);
}

// --- Ctrl+C during a search --------------------------------------------------

// The child of the next test: network searches, one after another, for
// longer than the parent waits.
TEST(InterruptChild, SearchesUntilInterrupted) {
    if (!std::getenv(kChildEnv)) GTEST_SKIP() << "only run as the child of Interrupt.*";
    // The parent's namespaces are already made: search through its v0.
    Reports r;
    const uint32_t start = aTime_GetMSTicks();
    // The time limit makes the child end by itself if the parent dies without sending a signal.
    // What the searches find does not matter.
    while (aTime_GetMSTicks() - start < 15000)
        aDiscovery_Enumerate_ZorvexModules(sCollect, &r, netns::ip(kHereA));
}

TEST(Interrupt, CtrlCDuringANetworkSearchEndsTheProcessWithTheSignal) {
    REQUIRE_LAB();
    // Hears the child's search beacon: proof that it is inside the search
    // (and so past the beacon library's set-up) when the signal comes.
    const int ear = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // The child's beacon has to bind the same port while this socket holds it. Both options must
    // be set before bind to have an effect.
    setsockopt(ear, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(ear, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(DISCOVERY_BEACON_PORT);
    ASSERT_EQ(bind(ear, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);

    char self[4096] = {};
    // One byte is held back because readlink adds no terminator; the zeroed array then supplies
    // it.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv(kChildEnv, "1", 1);
        // Starting the program afresh gives the child a clean process, without locks or library
        // state copied from the parent's threads, while it keeps the parent's namespace.
        execl(self, self, "--gtest_filter=InterruptChild.*", static_cast<char*>(nullptr));
        // Reached only if exec fails. _exit skips the exit handlers copied from the parent, and
        // the status shows below as an exit instead of a signal.
        _exit(127);
    }
    bool heard = false;
    const uint32_t start = aTime_GetMSTicks();
    while (!heard && aTime_GetMSTicks() - start < 10000) {
        pollfd p{ear, POLLIN, 0};
        // Short waits let the loop check its 10 s limit again even if nothing ever arrives.
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[256];
        const ssize_t n = recv(ear, buf, sizeof buf, 0);
        // The length is compared first, so memcmp runs only on a datagram of exactly the filter's
        // size, and other beacons on the port are passed over.
        heard =
            n == DISCOVERY_BEACON_FILTER_SIZE && std::memcmp(buf, DISCOVERY_BEACON_FILTER, n) == 0;
    }
    close(ear);
    // Not a fatal check: the test must go on to signal the child and collect it, or the child
    // would be left running.
    EXPECT_TRUE(heard) << "the child's search beacon never came";
    ASSERT_EQ(kill(child, SIGINT), 0);

    // Promptly: well inside one search's time, let alone the child's 15 s.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    // The descriptor becomes readable when the process ends, which allows a wait with a time
    // limit; waitpid alone offers none.
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 1500), 1) << "still running 1.5 s after SIGINT";
        close(pidfd);
    }
    int status = 0;
    if (pidfd < 0 || waitpid(child, &status, WNOHANG) == 0) {
        // SIGKILL cannot be caught or ignored, so the blocking wait that follows is sure to end
        // and leaves no zombie behind.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the process did not end on SIGINT";
    }
    // A process that catches the signal and exits by itself would fail here: the caller must see
    // death by SIGINT, as a shell does after Ctrl+C.
    ASSERT_TRUE(WIFSIGNALED(status))
        << "ended with exit status " << WEXITSTATUS(status) << " instead of the signal";
    EXPECT_EQ(WTERMSIG(status), SIGINT);
}

// --- the namespaces ------------------------------------------------------------

TEST(Namespaces, EveryNetworkTestPassesInsideNamespacesOfItsOwn) {
    netns::InnerRun run;
    run.insideEnv = kInsideEnv;
    // A leading minus runs everything except these. Without the first exclusion the inner run
    // would start another inner run; the second is meant only for the child of the Interrupt test.
    run.filter = "-Namespaces.*:InterruptChild.*";
    run.timeoutMs = 170000;
    netns::runInside(run);
}

}  // namespace
