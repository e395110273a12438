/* The packet server's bookkeeping: client frames, waiters, subscribers
 * and pooled writes. */

#include "aServerBroker.h"

#include <string.h>

#include <algorithm>

#include "aDebugging.h"
#include "aLink.h"
#include "aUEI.h"
#include "packetfifo.h"

namespace aserver {

namespace {

/* A pool longer than the link's outgoing FIFO could never reach the module
 * whole: the FIFO drops its oldest packets when overfilled. */
constexpr size_t kPoolLimit = aPACKETFIFO_LIMIT;

bool sIsForceRoute(const aPacket& p) {
    return p.address == aLINK_ROUTE_ADDRESS && p.dataSize == 1;
}

bool sIsStreamEnable(const aPacket& p) {
    return p.dataSize == aSERVER_STREAM_ENABLE_SIZE && p.data[0] == aSERVER_STREAM_ENABLE_CMD &&
           p.data[1] == aSERVER_STREAM_ENABLE_OPTION;
}

/* A chunk of a byte array with more to follow, holding 24 value bytes. */
bool sIsFullChunk(const aPacket& p) {
    return p.dataSize == aPACKET_MAX_DATA && aUEI_getBytesContinue(&p);
}

}  // namespace

bool aServer_PacketFromFrame(const uint8_t* frame, size_t size, aPacket* packet) {
    if (!frame || !packet || size < 2 || size > aPACKET_MAX_WIRE) return false;
    const uint8_t length = frame[1];
    if (length > aPACKET_MAX_DATA || length > size - 2) return false;
    memset(packet, 0, sizeof *packet);
    packet->check = aPACKET_CHECK;
    packet->address = frame[0];
    packet->dataSize = length;
    packet->curSize = static_cast<uint8_t>(length + 2);
    memcpy(packet->data, frame + 2, length);
    return true;
}

bool aServer_ExpectsReply(const aPacket* packet) {
    if (packet->address == aLINK_ROUTE_ADDRESS) return false;
    return !(aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet) &&
             aUEI_getBytesContinue(packet));
}

uint32_t Broker::nextRequest() {
    if (++lastRequest_ == 0) lastRequest_ = 1;
    return lastRequest_;
}

Forward Broker::waitFor(const Identity& client, const aPacket& packet) {
    Forward f;
    f.packet = packet;
    if (aServer_ExpectsReply(&packet)) {
        f.request = nextRequest();
        waiters_.push_back({f.request, client});
    }
    return f;
}

bool Broker::takePooled(const Identity& client, const aPacket& packet, Outcome& out) {
    for (auto it = pools_.begin(); it != pools_.end();) {
        if (it->life-- <= 0) {
            aDebugging_Printf(aDEBUG_SERVER, "setUEIBytes is stale, destroying");
            it = pools_.erase(it);
        } else {
            ++it;
        }
    }
    auto pool = std::find_if(pools_.begin(), pools_.end(),
                             [&](const Pool& p) { return p.client == client; });
    const uint8_t sequence = aUEI_getBytesSequence(&packet);
    if (pool == pools_.end()) {
        if (!sIsFullChunk(packet) || sequence != 0) return false;
        Pool fresh;
        fresh.client = client;
        fresh.packets.push_back(packet);
        pools_.push_back(std::move(fresh));
        out.verdict = Verdict::Pooled;
        return true;
    }
    out.verdict = Verdict::Pooled;
    if (sequence != ((pool->sequence + 1) & ueiBYTES_SEQUENCE_MASK)) {
        aDebugging_Printf(aDEBUG_SERVER, "BOOM: Sequence mix up. ttl will clean it up. ");
        return true;
    }
    pool->packets.push_back(packet);
    if (sIsFullChunk(packet)) {
        pool->sequence = sequence;
        if (pool->packets.size() >= kPoolLimit) {
            aDebugging_Printf(aDEBUG_SERVER, "setUEIBytes too long, destroying");
            pools_.erase(pool);
        }
        return true;
    }
    /* The last chunk: the whole run goes on at once, so that no other
     * client's packet can come between its chunks. */
    out.verdict = Verdict::Forwarded;
    for (const aPacket& p : pool->packets) {
        aDebugging_Printf(aDEBUG_SERVER, "Pool Packet: %d\n", aUEI_getBytesSequence(&p));
        out.forwards.push_back(waitFor(client, p));
    }
    pools_.erase(pool);
    return true;
}

Outcome Broker::takeClientFrame(const Identity& client, const uint8_t* frame, size_t size) {
    Outcome out;
    aPacket packet;
    if (!aServer_PacketFromFrame(frame, size, &packet)) {
        aDebugging_Printf(aDEBUG_SERVER, "Bad content packet: dSize: %d\n", static_cast<int>(size));
        return out;
    }
    if (sIsStreamEnable(packet) &&
        std::find(subscribers_.begin(), subscribers_.end(), client) == subscribers_.end()) {
        subscribers_.push_back(client);
        out.subscribed = true;
    }
    /* Before the pools: a force-route packet whose data byte happens to
     * continue a client's pooled write must not reach the module as its
     * last chunk. Link control is never part of a pool. */
    if (sIsForceRoute(packet)) {
        aDebugging_Printf(aDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client");
        out.verdict = Verdict::Blocked;
        return out;
    }
    if (packet.address != aLINK_ROUTE_ADDRESS && aUEI_isUEIPayload(&packet) &&
        takePooled(client, packet, out))
        return out;
    out.verdict = Verdict::Forwarded;
    out.forwards.push_back(waitFor(client, packet));
    return out;
}

const Identity* Broker::waiterOf(uint32_t request) const {
    for (const Waiter& w : waiters_)
        if (w.request == request) return &w.client;
    return nullptr;
}

void Broker::finish(uint32_t request) {
    /* Request numbers only grow (a wrap after 2^32 requests aside), and the
     * module serves them in order. */
    while (!waiters_.empty() && static_cast<int32_t>(waiters_.front().request - request) <= 0)
        waiters_.pop_front();
}

void Broker::flush() {
    aDebugging_Printf(aDEBUG_SERVER, "Flushing FIFO");
    waiters_.clear();
}

}  // namespace aserver
