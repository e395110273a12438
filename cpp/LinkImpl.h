// The private part of Link, shared by Link.cpp (connection, exchanges,
// packet log) and LinkStreaming.cpp (stream table and callback worker).
#ifndef TESSAROID_CPP_LINKIMPL_H
#define TESSAROID_CPP_LINKIMPL_H

#include <stdint.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "Link.h"
#include "LocklessQueue_SPSC.h"
#include "aLogger.h"

// Stream machinery (LinkStreaming.cpp).

// Called on the stream worker for each streamed packet of a registered key.
typedef Link::streamCallback streamCallback;

struct StreamEntry {
    uint64_t key = 0;
    bool updated = false;  // a new value arrived and has not been read
    streamCallback callback = nullptr;
    void* reference = nullptr;
    uint32_t value = 0;  // the last value
};

// One unit of callback work; owns its packet copy.
struct asyncPacket {
    streamCallback callback = nullptr;
    void* reference = nullptr;
    aPacket* packet = nullptr;
};

constexpr uint16_t kLinkStreamQueueCapacity = 500;

struct Link::impl {
    explicit impl(Link* owner_, const char* name_);

    // Ends the stream worker, if any, and empties the stream table and
    // queue (LinkStreaming.cpp). Called before the link is released.
    void stopStreaming();

    // Shared by the exchanges of Link.
    bool connected() const;
    // aErrConnection when not connected, aErrPacket for an address that is
    // 0 or odd.
    aErr checkTarget(uint8_t module) const;
    // Queues one packet to module; the result of queueing it.
    aErr queue(uint8_t module, const uint8_t* data, uint8_t length);
    // The first received packet the filter accepts within the time, or null.
    aPacket* await(aPacketFilter filter, void* reference, uint32_t timeoutMs);
    // Stops and frees the packet logger (it reads from the link).
    void dropLogger();

    Link* owner;
    // The link engine's link (0 = none); shared with other Links that reach
    // the module through this one.
    uint32_t linkId = 0;
    aLogger* packetLogger = nullptr;
    ZorvexConfig config;

    std::map<uint64_t, StreamEntry> streamTable;  // under streamTableLock
    std::thread streamWorker;
    LocklessQueue_SPSC<asyncPacket> streamQueue{kLinkStreamQueueCapacity};
    std::promise<void> stopSignal;
    std::mutex streamTableLock;
    // Serialises installing and removing the filter and starting and
    // stopping the worker; never taken by the reading thread, and never
    // held while waiting for a worker to end.
    std::mutex streamControlLock;
    uint32_t streamFilterLink = 0;  // the link the filter is on (0: none); under streamControlLock
    // Held by a worker around each stop check and pop, so that a worker
    // that is ending and its successor never pop at the same time.
    std::mutex streamConsumerLock;

    std::string name;  // at most 1024 characters
    linkSpec* spec = nullptr;
};

#endif
