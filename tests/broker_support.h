// Helpers for the packet server tests: a bare ZeroMQ client that speaks the
// server's wire protocol frame by frame, and request helpers on links.
#ifndef TESSAROID_TESTS_BROKER_SUPPORT_H
#define TESSAROID_TESTS_BROKER_SUPPORT_H

#include <czmq.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aCzmq.h"
#include "aLink.h"
#include "aServer_ZeroMQ.h"
#include "aTime.h"
#include "aUEI.h"

namespace brokertest {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kModule = 2;
constexpr uint8_t kEcho = 23;

// A DEALER socket connected to a server: frames exactly as given.
class RawClient {
   public:
    // identity: the routing id the server is to see (any bytes), else
    // ZeroMQ makes one.
    explicit RawClient(uint16_t port, const char* host = "127.0.0.1",
                       const std::string& identity = {}) {
        aCzmq_Prepare();
        socket_ = zsock_new(ZMQ_DEALER);
        if (socket_ && !identity.empty() &&
            zmq_setsockopt(zsock_resolve(socket_), ZMQ_ROUTING_ID, identity.data(),
                           identity.size()) != 0)
            zsock_destroy(&socket_);
        if (socket_ && zsock_connect(socket_, "tcp://%s:%u", host, unsigned(port)) != 0)
            zsock_destroy(&socket_);
    }
    ~RawClient() { zsock_destroy(&socket_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool ok() const { return socket_ != nullptr; }
    void send(const Bytes& frame) {
        zframe_t* f = zframe_new(frame.data(), frame.size());
        zframe_send(&f, socket_, 0);
    }
    void sendPacket(uint8_t address, const Bytes& data) {
        Bytes frame = {address, static_cast<uint8_t>(data.size())};
        frame.insert(frame.end(), data.begin(), data.end());
        send(frame);
    }
    // The next frame within the time, or nothing.
    std::optional<Bytes> receive(int timeoutMs) {
        zsock_set_rcvtimeo(socket_, timeoutMs);
        zframe_t* f = zframe_recv(socket_);
        if (!f) return std::nullopt;
        Bytes out(zframe_data(f), zframe_data(f) + zframe_size(f));
        zframe_destroy(&f);
        return out;
    }

   private:
    zsock_t* socket_ = nullptr;
};

inline bool sendPacket(uint32_t link, uint8_t address, const Bytes& data) {
    aPacket* p = aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.data());
    const aErr err = aLink_PutPacket(link, p);
    aPacket_Destroy(&p);
    return err == aErrNone;
}

// The next packet of the link, whatever it is (empty optional on none).
inline std::optional<Bytes> nextPacket(uint32_t link, uint32_t timeoutMs) {
    aPacket* p = aLink_AwaitPacket(link, timeoutMs);
    if (!p) return std::nullopt;
    Bytes out = {p->address};
    out.insert(out.end(), p->data, p->data + p->dataSize);
    aPacket_Destroy(&p);
    return out;
}

// Waits until the link has received the packet (address, length, data),
// as its packet log shows; the log must have been enabled before.
inline bool awaitReceived(uint32_t link, const Bytes& wire, uint32_t timeoutMs) {
    const uint32_t start = aTime_GetMSTicks();
    while (aTime_GetMSTicks() - start < timeoutMs) {
        uint8_t direction = 0, length = 64, bytes[64];
        if (aLink_PacketDebug_Read(link, &direction, &length, bytes) != aErrNone) {
            aTime_MSSleep(5);
            length = 64;
            continue;
        }
        if (direction == 2 && Bytes(bytes, bytes + length) == wire) return true;
    }
    return false;
}

// An echo request to the module: its reply is the data itself.
inline Bytes echoData(std::initializer_list<uint8_t> tail) {
    Bytes data = {kEcho};
    data.insert(data.end(), tail.begin(), tail.end());
    return data;
}

// The stream-enable request for system option 4 of the module (command 93,
// option 0x81, key: module address, command, option, index).
inline Bytes streamEnable() {
    return {0x5D, 0x81, 0x20, kModule, 3, 4, 0};
}

// A stream value as the module sends it (option without get or set bits,
// stream bit in the specifier).
inline bool isStreamValue(const Bytes& packet) {
    return packet.size() > 3 && packet[1] == 3 && (packet[2] & 0xC0) == 0 &&
           (packet[3] & ueiSPECIFIER_STREAM);
}

// Sends echoes tagged (who, i) and checks that exactly its own replies
// come back, in order, with nothing foreign between them.
inline void sEchoRun(uint32_t link, uint8_t who, int count, std::vector<std::string>* faults) {
    for (int i = 0; i < count; ++i) {
        const Bytes data = i % 3 == 0 ? echoData({}) : echoData({who, uint8_t(i)});
        if (!sendPacket(link, kModule, data)) {
            faults->push_back("send failed");
            return;
        }
        auto reply = nextPacket(link, 3000);
        Bytes want = {kModule};
        want.insert(want.end(), data.begin(), data.end());
        if (!reply || *reply != want) {
            faults->push_back("client " + std::to_string(who) + " request " + std::to_string(i) +
                              (reply ? ": foreign reply" : ": no reply"));
            return;
        }
    }
}

}  // namespace brokertest

#endif
