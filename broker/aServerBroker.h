#ifndef TESSAROID_ASERVERBROKER_H
#define TESSAROID_ASERVERBROKER_H

/* The packet server's bookkeeping, apart from its sockets: which client
 * frames are taken, which packets go on to the module and in what order,
 * who waits for replies, who receives stream batches, and the pooled
 * multi-packet writes. The broker thread owns one; nothing here locks.
 * C++ only. */

#include <stdint.h>

#include <deque>
#include <list>
#include <string>
#include <vector>

#include "aPacket.h"
#include "aProtocol.h"

/* Stream-enable UEI: command 93, option 0x81, specifier, 4-byte key. */
#define aSERVER_STREAM_ENABLE_CMD cmdSTREAM
#define aSERVER_STREAM_ENABLE_OPTION 0x81
#define aSERVER_STREAM_ENABLE_SIZE 7

/* A pooled write is dropped after this many later UEI packets without
 * its last chunk. */
#define aSERVER_POOL_LIFE 2000

namespace aserver {

using Identity = std::string; /* a client's ROUTER identity, as bytes */

/* A packet for the module. A non-zero request number names the client
 * waiting for its replies; 0: nobody waits. */
struct Forward {
    uint32_t request = 0;
    aPacket packet{};
};

enum class Verdict {
    Dropped,   /* malformed frame: nothing happens */
    Blocked,   /* force-route packet from a client: never reaches the module */
    Pooled,    /* taken into a pooled write, nothing forwarded yet */
    Forwarded, /* forwards holds what goes to the module, in order */
};

struct Outcome {
    Verdict verdict = Verdict::Dropped;
    bool subscribed = false; /* the client has just become a stream subscriber */
    std::vector<Forward> forwards;
};

/* One client frame as a packet: address, length n, n data bytes. Frames of
 * fewer than 2 or more than aPACKET_MAX_WIRE bytes, a length above 28, or a
 * length announcing more bytes than the frame holds are refused. Bytes
 * after the packet are ignored. */
bool aServer_PacketFromFrame(const uint8_t* frame, size_t size, aPacket* packet);

/* Whether the module answers the packet at all: not for link control 0xAF,
 * nor for a full UEI chunk with more to follow. */
bool aServer_ExpectsReply(const aPacket* packet);

class Broker {
   public:
    /* One frame from a client. */
    Outcome takeClientFrame(const Identity& client, const uint8_t* frame, size_t size);

    /* The client waiting for the replies of a request, or null when it has
     * been forgotten (flush) or never waited. */
    const Identity* waiterOf(uint32_t request) const;
    /* The module is done with the request: forget its waiter, and any
     * older one (requests are served in order). */
    void finish(uint32_t request);
    /* Forgets every waiter; their replies then reach nobody. */
    void flush();

    const std::vector<Identity>& subscribers() const { return subscribers_; }
    size_t waiting() const { return waiters_.size(); }
    size_t pools() const { return pools_.size(); }

   private:
    struct Waiter {
        uint32_t request;
        Identity client;
    };
    struct Pool {
        Identity client;
        std::vector<aPacket> packets;
        uint8_t sequence = 0;
        int life = aSERVER_POOL_LIFE;
    };

    uint32_t nextRequest();
    Forward waitFor(const Identity& client, const aPacket& packet);
    bool takePooled(const Identity& client, const aPacket& packet, Outcome& out);

    uint32_t lastRequest_ = 0;
    std::deque<Waiter> waiters_;
    std::vector<Identity> subscribers_;
    std::list<Pool> pools_;
};

}  // namespace aserver

#endif
