// Link streaming: the stream table, the filter on the link's reading thread
// that keeps the last value of every stream and queues callback work, and
// the worker thread that runs the callbacks.
//
// Locks: the reading thread runs the filter under the link engine's filter
// mutex and takes the table lock inside it. So the filter is installed and
// removed, and a worker stopped, only while the table lock is NOT held
// (streamControlLock orders those changes instead; neither the reading
// thread nor a waiting join ever holds it). A callback runs with no lock
// held, so it may call back into the Link, even to disable its own stream.
#include <chrono>
#include <thread>

#include "LinkImpl.h"
#include "aByteOrder.h"
#include "aProtocol.h"
#include "aUEI.h"

namespace {

constexpr uint8_t kStreamEnableOption = 0x81;
constexpr uint8_t kStreamDisableOption = 0x82;
constexpr uint8_t kStreamStatusOption = 0x41;
constexpr uint8_t kWildcard = 0xFF;
constexpr auto kWorkerPeriod = std::chrono::milliseconds(1);

bool sStopped(const std::shared_future<void>& stop) {
    return stop.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

bool sKeyMatches(uint64_t key, uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                 uint8_t subindex) {
    const uint8_t want[] = {module, command, option, index, subindex};
    for (int e = Link::kStreamModule; e <= Link::kStreamSubindex; ++e)
        if (want[e] != kWildcard &&
            want[e] != Link::getStreamKeyElement(key, static_cast<Link::STREAM_KEY>(e)))
            return false;
    return true;
}

// Releases every queued work item without running it. Only while nobody
// else pops.
void sDiscardQueued(Link::impl* impl) {
    asyncPacket work;
    while (impl->streamQueue.pop(&work)) aPacket_Destroy(&work.packet);
}

// Queues one callback run for the entry (a full queue drops the work).
void sQueueCallback(Link::impl* impl, const StreamEntry& entry, const aPacket* packet) {
    if (!entry.callback) return;
    asyncPacket work;
    work.callback = entry.callback;
    work.reference = entry.reference;
    work.packet = aPacket_Copy(packet);
    if (!work.packet) return;
    if (!impl->streamQueue.push(std::move(work))) aPacket_Destroy(&work.packet);
}

// The link's user packet filter, on the reading thread. Takes every stream
// packet of a known type; leaves everything else to the link.
bool sStreamFilter(const aPacket* packet, void* reference) {
    const Link::STREAM_PACKET type = Link::getStreamPacketType(packet);
    if (type == Link::kStreamNone) return false;
    Link::impl* impl = static_cast<Link::impl*>(reference);

    const uint8_t subindex = Link::isSubindexType(type) ? packet->data[4] : 0;
    const uint64_t key =
        Link::createStreamKey(packet->address, packet->data[0], packet->data[1] & ueiOPTION_MASK,
                              packet->data[2] & ueiSPECIFIER_INDEX_MASK, subindex);
    uint32_t value = 0;
    const bool sample = Link::getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;

    std::lock_guard<std::mutex> table(impl->streamTableLock);
    auto exact = impl->streamTable.find(key);
    if (exact != impl->streamTable.end()) {
        sQueueCallback(impl, exact->second, packet);
        if (sample) {
            exact->second.value = value;
            exact->second.updated = true;
        }
    }
    bool covered = false;
    for (int n = 0; n < 15; ++n) {
        auto entry = impl->streamTable.find(key | Link::_getGenericStreamKeyMask(n));
        if (entry == impl->streamTable.end()) continue;
        covered = true;
        sQueueCallback(impl, entry->second, packet);
    }
    // A stream that only a wildcard registration covers gets an exact entry
    // of its own, so that its value can be read.
    if (exact == impl->streamTable.end() && covered && sample) {
        StreamEntry& added = impl->streamTable[key];
        added.key = key;
        added.value = value;
        added.updated = true;
    }
    return true;
}

void sStreamWorker(Link::impl* impl, std::shared_future<void> stop) {
    for (;;) {
        asyncPacket work;
        bool got = false;
        {
            std::lock_guard<std::mutex> consumer(impl->streamConsumerLock);
            if (sStopped(stop)) return;
            got = impl->streamQueue.pop(&work);
        }
        if (got) {
            work.callback(work.packet, work.reference);
            aPacket_Destroy(&work.packet);
            continue;
        }
        if (stop.wait_for(kWorkerPeriod) == std::future_status::ready) return;
    }
}

// Starts a worker when none runs. Under streamControlLock.
void sStartWorker(Link::impl* impl) {
    if (impl->streamWorker.joinable()) return;
    impl->streamWorker = std::thread(sStreamWorker, impl, impl->stopSignal.get_future().share());
}

// Removes the filter, empties the table and stops the worker. Under
// streamControlLock; the worker to wait for (outside every lock) is handed
// back. On the worker itself (a callback that disables the last stream)
// nothing is handed back: the worker cannot wait for its own end, so it
// stays and idles; queued work is discarded at once instead, since the
// caller is the only one popping.
std::thread sStopLocked(Link::impl* impl) {
    if (impl->streamFilterLink) {
        aLink_InstallUserPacketFilter(impl->streamFilterLink, nullptr, nullptr);
        impl->streamFilterLink = 0;
    }
    {
        std::lock_guard<std::mutex> table(impl->streamTableLock);
        impl->streamTable.clear();
    }
    if (!impl->streamWorker.joinable()) return std::thread();
    if (impl->streamWorker.get_id() == std::this_thread::get_id()) {
        sDiscardQueued(impl);
        return std::thread();
    }
    impl->stopSignal.set_value();
    impl->stopSignal = std::promise<void>();
    return std::move(impl->streamWorker);
}

// Waits for a stopped worker and then, unless a new worker runs already,
// releases the work it left behind.
void sFinishStop(Link::impl* impl, std::thread worker) {
    if (!worker.joinable()) return;
    worker.join();
    std::lock_guard<std::mutex> control(impl->streamControlLock);
    if (!impl->streamWorker.joinable()) sDiscardQueued(impl);
}

// Brings filter and worker in line with the table: installed and running
// while it holds entries, removed and stopped when it is empty.
aErr sUpdateStreaming(Link::impl* impl) {
    std::thread stopped;
    aErr err = aErrNone;
    {
        std::lock_guard<std::mutex> control(impl->streamControlLock);
        bool empty;
        {
            std::lock_guard<std::mutex> table(impl->streamTableLock);
            empty = impl->streamTable.empty();
        }
        if (empty) {
            if (impl->streamFilterLink) stopped = sStopLocked(impl);
        } else if (!impl->linkId) {
            err = aErrConnection;
        } else {
            if (!impl->streamFilterLink) {
                err = aLink_InstallUserPacketFilter(impl->linkId, sStreamFilter, impl);
                if (err == aErrNone) impl->streamFilterLink = impl->linkId;
            }
            if (err == aErrNone) sStartWorker(impl);
        }
    }
    sFinishStop(impl, std::move(stopped));
    return err;
}

void sEraseMatching(Link::impl* impl, uint8_t module, uint8_t command, uint8_t option,
                    uint8_t index) {
    std::lock_guard<std::mutex> table(impl->streamTableLock);
    for (auto it = impl->streamTable.begin(); it != impl->streamTable.end();)
        it = sKeyMatches(it->first, module, command, option, index, kWildcard)
                 ? impl->streamTable.erase(it)
                 : std::next(it);
}

}  // namespace

// A Link must not end inside one of its own callbacks: its worker could not
// be waited for.
void Link::impl::stopStreaming() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> control(streamControlLock);
        worker = sStopLocked(this);
    }
    if (worker.joinable()) worker.join();
    std::lock_guard<std::mutex> control(streamControlLock);
    if (!streamWorker.joinable()) sDiscardQueued(this);
}

// Keys and packets.

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex) {
    return static_cast<uint64_t>(subindex) << 32 | static_cast<uint64_t>(module) << 24 |
           static_cast<uint64_t>(command) << 16 | static_cast<uint64_t>(option) << 8 | index;
}

uint8_t Link::getStreamKeyElement(uint64_t key, STREAM_KEY element) {
    switch (element) {
        case kStreamModule:
            return static_cast<uint8_t>(key >> 24);
        case kStreamCommand:
            return static_cast<uint8_t>(key >> 16);
        case kStreamOption:
            return static_cast<uint8_t>(key >> 8);
        case kStreamIndex:
            return static_cast<uint8_t>(key);
        case kStreamSubindex:
            return static_cast<uint8_t>(key >> 32);
    }
    return 0;
}

uint64_t Link::_getGenericStreamKeyMask(int n) {
    // index, option, option+index, command, command+index, command+option,
    // command+option+index; then subindex alone and with each of those.
    static const uint64_t kCombinations[] = {0xFF,     0xFF00,   0xFFFF,  0xFF0000,
                                             0xFF00FF, 0xFFFF00, 0xFFFFFF};
    const uint64_t kSubindex = 0xFF00000000ull;
    if (n >= 0 && n <= 6) return kCombinations[n];
    if (n == 7) return kSubindex;
    if (n >= 8 && n <= 14) return kSubindex | kCombinations[n - 8];
    return 0;
}

bool Link::isStreamPacket(const aPacket* packet) {
    return aVALIDPACKET(packet) && aUEI_isStreamPacket(packet);
}

Link::STREAM_PACKET Link::getStreamPacketType(const aPacket* packet) {
    if (!isStreamPacket(packet)) return kStreamNone;
    const uint8_t trailer = packet->data[packet->dataSize - 1];
    if ((trailer & ueiBYTES_SEQUENCE_MASK) != 0 || (trailer & ueiBYTES_CONTINUE) != 0)
        return kStreamBuffer;
    const uint8_t type = packet->data[3];
    return type >= 1 && type <= 7 ? static_cast<STREAM_PACKET>(type) : kStreamNone;
}

bool Link::isSubindexType(STREAM_PACKET type) {
    return type >= kStreamSubByte && type <= kStreamSubInt;
}

bool Link::_checkStreamSampleLength(uint8_t length, STREAM_PACKET type) {
    switch (type) {
        case kStreamByte:
            return length == 14;
        case kStreamShort:
            return length == 15;
        case kStreamInt:
            return length == 17;
        case kStreamSubByte:
            return length == 15;
        case kStreamSubShort:
            return length == 16;
        case kStreamSubInt:
            return length == 18;
        default:
            return false;
    }
}

bool Link::isStreamSample(const aPacket* packet) {
    const STREAM_PACKET type = getStreamPacketType(packet);
    return type != kStreamNone && type != kStreamBuffer &&
           _checkStreamSampleLength(packet->dataSize, type);
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                           uint8_t* subindex) {
    if (!isStreamPacket(packet)) return aErrPacket;
    const STREAM_PACKET type = getStreamPacketType(packet);
    if (type == kStreamBuffer) return aErrSize;
    if (!isStreamSample(packet)) return aErrPacket;
    const bool hasSubindex = isSubindexType(type);
    const uint8_t* stamp = packet->data + (hasSubindex ? 5 : 4);
    const uint8_t* bytes = stamp + 8;
    if (timestamp)
        *timestamp =
            static_cast<uint64_t>(aByteOrder_GetBE32(stamp)) << 32 | aByteOrder_GetBE32(stamp + 4);
    if (value) {
        switch (type) {
            case kStreamByte:
            case kStreamSubByte:
                *value = bytes[0];
                break;
            case kStreamShort:
            case kStreamSubShort:
                *value = aByteOrder_GetBE16(bytes);
                break;
            default:
                *value = aByteOrder_GetBE32(bytes);
                break;
        }
    }
    if (subindex) *subindex = hasSubindex ? packet->data[4] : 0;
    return aErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
    if (high) *high = static_cast<uint32_t>(timestamp >> 32);
    if (low) *low = static_cast<uint32_t>(timestamp);
}

// The table.

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        bool enable) {
    return registerStreamCallback(module, command, option, index, enable, nullptr, nullptr);
}

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  bool enable, streamCallback callback, void* reference) {
    if (module & 1) return aErrParam;
    const uint64_t key = createStreamKey(module, command, option, index, kWildcard);
    {
        std::lock_guard<std::mutex> table(m_impl->streamTableLock);
        if (enable) {
            StreamEntry& entry = m_impl->streamTable[key];
            entry.key = key;
            entry.callback = callback;
            entry.reference = reference;
        }
    }
    if (!enable) sEraseMatching(m_impl, module, command, option, index);

    aErr err = sUpdateStreaming(m_impl);
    if (err == aErrNone) {
        uei request{};
        request.module = module;
        request.command = cmdSTREAM;
        request.option = enable ? kStreamEnableOption : kStreamDisableOption;
        request.specifier = ueiSPECIFIER_REQUEST;
        request.type = ueiINT;
        request.value.intVal = static_cast<uint32_t>(key);
        err = sendUEI(request);
        if (err == aErrNone) {
            uei reply{};
            reply.module = module;
            reply.command = cmdSTREAM;
            reply.option = static_cast<uint8_t>(request.option | ueiOPTION_ACK);
            reply.specifier = 0;
            err = receiveUEI(module, cmdSTREAM, reply.option, 0, &reply);
            if (err == aErrNone && (reply.specifier & ueiSPECIFIER_ERROR))
                err = static_cast<aErr>(reply.value.byteVal);
        }
    }
    if (err != aErrNone) {
        sEraseMatching(m_impl, module, command, option, index);
        sUpdateStreaming(m_impl);
    }
    return err;
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subindex, uint32_t* value) {
    if (!value) return aErrParam;
    std::lock_guard<std::mutex> table(m_impl->streamTableLock);
    auto it = m_impl->streamTable.find(createStreamKey(module, command, option, index, subindex));
    if (it == m_impl->streamTable.end()) return aErrNotFound;
    *value = it->second.value;
    const bool fresh = it->second.updated;
    it->second.updated = false;
    return fresh ? aErrNone : aErrStreamStale;
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                   uint8_t index, uint8_t subindex, bool lock) {
    std::unique_lock<std::mutex> table(m_impl->streamTableLock, std::defer_lock);
    if (lock) table.lock();
    std::vector<uint64_t> keys;
    for (const auto& entry : m_impl->streamTable)
        if (sKeyMatches(entry.first, module, command, option, index, subindex))
            keys.push_back(entry.first);
    return keys;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                           uint8_t subindex, StreamStatusEntry* entries, size_t capacity,
                           size_t* count) {
    if (!isConnected()) return aErrConnection;
    if (!entries || !count || capacity == 0) return aErrParam;
    std::lock_guard<std::mutex> table(m_impl->streamTableLock);
    const std::vector<uint64_t> keys =
        filterActiveStreamKeys(module, command, option, index, subindex, false);
    *count = 0;
    for (uint64_t key : keys) {
        bool concrete = true;
        for (int e = kStreamModule; e <= kStreamSubindex; ++e)
            if (getStreamKeyElement(key, static_cast<STREAM_KEY>(e)) == kWildcard) concrete = false;
        if (!concrete) continue;
        if (*count == capacity) return aErrSize;
        entries[*count].key = key;
        entries[*count].value = m_impl->streamTable[key].value;
        ++*count;
    }
    return aErrNone;
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* status) {
    if (!status) return aErrParam;
    uei request{};
    request.module = module;
    request.command = cmdSTREAM;
    request.option = kStreamStatusOption;
    request.specifier = ueiSPECIFIER_REQUEST;
    request.type = ueiVOID;
    aErr err = sendUEI(request);
    if (err != aErrNone) return err;
    uei reply{};
    reply.module = module;
    reply.command = cmdSTREAM;
    reply.option = kStreamStatusOption & ueiOPTION_MASK;
    reply.specifier = 0;
    err = receiveUEI(module, cmdSTREAM, reply.option, 0, &reply);
    if (err != aErrNone) return err;
    if (reply.specifier & ueiSPECIFIER_ERROR) return static_cast<aErr>(reply.value.byteVal);
    *status = reply.value.byteVal;
    return aErrNone;
}
