// Link: life cycle, configuration, connecting, raw packets and UEI values.
#include "Link.h"

#include <string.h>

#include "LinkImpl.h"
#include "aBroker.h"
#include "aDebugging.h"
#include "aTime.h"

// Gives a Link its connection and carries raw packets and UEI values over it. Connecting turns the
// stored specifier and configuration into a link id, going through a packet server when networking
// is on, and then waits for that link to run. Sends check the target and put packets on the
// outgoing queue; receives wait with a filter, which for UEIs also decodes the reply into the
// caller's record. Disconnecting stops streams and the logger before the id is released. This
// mutex is shared by all Link objects, so servers are set up one after another across the process.
std::mutex linkCreateHelperSerializer;

namespace {

constexpr size_t kMaxNameLength = 1024;
constexpr uint32_t kStartWaitMs = 2000;
// A byte array above this size gets the longer reply wait below; one of exactly 1000 bytes does
// not.
constexpr uint32_t kLargePayload = 1000;
constexpr uint32_t kLargePayloadTimeoutMs = 4000;
// One less than a packet holds, because the command takes the first data byte.
constexpr uint8_t kMaxCommandData = aPACKET_MAX_DATA - 1;
// A byte array never fills more than half the outgoing queue, leaving room
// for the link's own traffic (heartbeat answers, sync requests).
constexpr size_t kBulkQueueLimit = aPACKETFIFO_LIMIT / 2;
/* Byte-array chunks handed to the link at once: about one pooled block. */
constexpr size_t kChunkGroup = aLINK_POOL_BLOCK / aPACKET_MAX_WIRE;

// The types that open a module directly. Only these get a packet server in sCreateLink; the others
// are already clients of one.
bool sIsDirect(uint32_t type) {
    return type == USB || type == TCPIP || type == SERIAL;
}

// Accepts an empty packet from any address, because the address is what getModuleAddress wants to
// learn.
bool sEmptyPacket(const aPacket* packet, void*) {
    return packet->dataSize == 0;
}

struct PacketMatch {
    uint8_t module;
    uint8_t length;
    const uint8_t* bytes;
};

// A length of 0 accepts any packet from the module, and is tested before memcmp so that bytes may
// then be null.
bool sMatchesPrefix(const aPacket* packet, void* reference) {
    const PacketMatch* m = static_cast<const PacketMatch*>(reference);
    return packet->address == m->module && packet->dataSize >= m->length &&
           (m->length == 0 || memcmp(packet->data, m->bytes, m->length) == 0);
}

// The packet's specifier is masked down to its index before comparing, so the record must hold the
// bare index. A record with any flag bit outside the mask matches nothing.
bool sIsReplyTo(const aPacket* packet, const uei* u) {
    return packet->address == u->module && packet->dataSize >= 3 && packet->data[0] == u->command &&
           packet->data[1] == u->option &&
           (packet->data[2] & ueiSPECIFIER_INDEX_MASK) == u->specifier;
}

// Unlike sUEIFilter it leaves the record alone. Draining tests many packets against one record,
// and an error reply that wrote its flagged specifier there would stop later packets from
// matching.
bool sIsReplyFilter(const aPacket* packet, void* reference) {
    return sIsReplyTo(packet, static_cast<const uei*>(reference));
}

// The standard UEI reply filter: decodes an accepted reply into the record.
bool sUEIFilter(const aPacket* packet, void* reference) {
    uei* u = static_cast<uei*>(reference);
    if (!sIsReplyTo(packet, u)) return false;
    if (packet->data[2] & ueiSPECIFIER_ERROR) {
        // Copying the flagged specifier is how the caller sees the error. The record no longer
        // holds a bare index afterwards, so each exchange needs a fresh one.
        u->specifier = packet->data[2];
        u->value.byteVal = packet->data[3];
        return true;
    }
    // The length gives the width, after three header bytes: 5 data bytes mean a 2-byte value. A
    // packet of another length is still accepted, with the record's value left as it was.
    switch (packet->dataSize) {
        case 4:
            u->value.byteVal = packet->data[3];
            break;
        case 5:
            u->value.shortVal = aUEI_RetrieveShort(packet->data + 3);
            break;
        case 7:
            u->value.intVal = aUEI_RetrieveInt(packet->data + 3);
            break;
        default:
            break;
    }
    aUEI_SetTypeFromLength(packet->dataSize, &u->type);
    return true;
}

// Value bytes of a plain UEI value; false for types without a fixed width.
bool sValueBytes(const uei& u, uint8_t* out, uint8_t* length) {
    switch (u.type) {
        case ueiVOID:
            *length = 0;
            return true;
        case ueiBYTE:
            out[0] = u.value.byteVal;
            *length = 1;
            return true;
        case ueiSHORT:
            aUEI_StoreShort(out, u.value.shortVal);
            *length = 2;
            return true;
        case ueiINT:
            aUEI_StoreInt(out, u.value.intVal);
            *length = 4;
            return true;
        default:
            return false;
    }
}

}  // namespace

// Picks the link type to try after a failed attempt, or INVALID for none. USB failing with
// aErrNotFound gives ZORVEX, and a ZORVEX type gives USB in turn. SERIAL has no alternative, and
// any error outside the three listed gives INVALID.
linkType _fallbackHelper(aErr error, uint32_t type, bool fallback) {
    if (!fallback) return INVALID;
    if (error != aErrNotFound && error != aErrInitialization && error != aErrConnection)
        return INVALID;
    if (type == USB || type == TCPIP) return ZORVEX;
    if (isZORVEX(type)) return USB;
    return INVALID;
}

Link::impl::impl(Link* owner_, const char* name_) : owner(owner_) {
    // A null name leaves the name empty. strnlen stops at 1024, so a longer text is cut there and
    // not read further.
    if (name_) name.assign(name_, strnlen(name_, kMaxNameLength));
}

bool Link::impl::connected() const {
    // Having an id is not enough: a link that is still starting or has failed counts as not
    // connected.
    return linkId != 0 && aLink_GetStatus(linkId) == kLinkRunning;
}

aErr Link::impl::checkTarget(uint8_t module) const {
    if (!connected()) return aErrConnection;
    // Module addresses are even and not zero: 6 passes, while 0 and 7 answer aErrPacket.
    if (module == 0 || (module & 1)) return aErrPacket;
    return aErrNone;
}

aErr Link::impl::queue(uint8_t module, const uint8_t* data, uint8_t length) {
    // Gives aPacket_CreateWithData a valid pointer when an empty packet is queued without data.
    const uint8_t none = 0;
    aPacket* packet = aPacket_CreateWithData(module, length, data ? data : &none);
    if (!packet) return aErrResource;
    const aErr err = aLink_PutPacket(linkId, packet);
    // The packet made here is destroyed whether or not the link accepted it.
    aPacket_Destroy(&packet);
    return err;
}

// The packet returned belongs to the caller, who must destroy it. Null means that nothing matched
// in time.
aPacket* Link::impl::await(aPacketFilter filter, void* reference, uint32_t timeoutMs) {
    return aLink_AwaitFirst(linkId, filter, reference, timeoutMs);
}

Link::Link(const char* name) : m_impl(new impl(this, name)) {}

// A failure to store the specifier is not reported here; connect then answers aErrConfiguration.
Link::Link(const linkSpec& spec, const char* name) : Link(name) {
    setLinkSpecifier(spec);
}

Link::~Link() {
    // Nothing may read from the link once it is released: streams and the
    // packet logger stop first.
    m_impl->stopStreaming();
    m_impl->dropLogger();
    if (m_impl->linkId) aLink_Destroy(&m_impl->linkId);
    if (m_impl->spec) aLinkSpec_Destroy(&m_impl->spec);
    delete m_impl;
}

const char* Link::getName() const {
    return m_impl->name.c_str();
}

aErr Link::getConfig(ZorvexConfig* config) const {
    if (!config) return aErrParam;
    *config = m_impl->config;
    return aErrNone;
}

// Refused while connected, as the configuration is read only when a link is created.
aErr Link::setConfig(const ZorvexConfig& config) {
    if (isConnected()) return aErrMode;
    m_impl->config = config;
    return aErrNone;
}

aErr Link::getLinkSpecifier(linkSpec* spec) const {
    if (!spec) return aErrParam;
    if (!m_impl->spec) return aErrNotFound;
    *spec = *m_impl->spec;
    return aErrNone;
}

aErr Link::setLinkSpecifier(const linkSpec& spec) {
    if (isConnected()) return aErrBusy;
    // The copy is made before the old specifier is destroyed, so running out of memory leaves the
    // old one in place.
    linkSpec* copy = aLinkSpec_Copy(spec);
    if (!copy) return aErrMemory;
    if (m_impl->spec) aLinkSpec_Destroy(&m_impl->spec);
    m_impl->spec = copy;
    return aErrNone;
}

namespace {

// Creates the link engine's link for the specifier; the id (0 on failure)
// goes to *linkId, which may carry in a link to join (network types).
aErr sCreateLink(const linkSpec& spec, ZorvexConfig& config, uint32_t* linkId) {
    // The link engine lets one creator at a time reach each module; links
    // to different modules are made side by side.
    const uint32_t reference = *linkId;
    uint32_t id = 0;
    switch (spec.type) {
        case USB:
            id = aLink_CreateUSB(spec.serial_num);
            break;
        case TCPIP:
            id = aLink_CreateTCPIP(spec.serial_num, spec.t.ip.ip_address, spec.t.ip.port & 0xFFFF);
            break;
        case SERIAL:
            id = aLink_CreateSerial(spec.serial_num, spec.t.serial.serial_port,
                                    spec.t.serial.baud_rate);
            break;
        case ZORVEX:
        case ZORVEX_USB:
        case ZORVEX_TCPIP:
        case ZORVEX_SERIAL:
            if (!config.networking) {
                *linkId = 0;
                return aErrConfiguration;
            }
            id = aLink_CreateClient(spec.t.ip.ip_address, spec.t.ip.port & 0xFFFF, reference);
            break;
        default:
            *linkId = 0;
            return aErrMode;
    }
    if (id && sIsDirect(spec.type) && config.networking) {
        // Everyone, this program included, reaches a shared module through
        // its packet server; one server is set up at a time.
        std::lock_guard<std::mutex> serial(linkCreateHelperSerializer);
        uint32_t port = config.port;
        uint32_t interfaceAddress = config.networkInterface;
        const uint32_t client =
            aBroker_CreateServer(id, &port, &interfaceAddress, config.localOnly);
        aDebugging_Printf(aDEBUG_LINK, "direct link %u, client link %u", id, client);
        if (client) {
            config.port = static_cast<uint16_t>(port);
            config.networkInterface = interfaceAddress;
        } else {
            aDebugging_Printf(aDEBUG_LINK, "Failed to create server");
            aLink_Destroy(&id);
        }
        id = client;
    }
    *linkId = id;
    return aErrNone;
}

// Waits for a new link to run.
aErr sAwaitRunning(uint32_t linkId) {
    int status = aLink_GetStatus(linkId);
    switch (status) {
        case kLinkRunning:
            return aErrNone;
        case kLinkStopping:
            return aErrBusy;
        case kLinkInvalid:
        case kLinkIOError:
        case kLinkPacketError:
            return aErrConnection;
        case kLinkStopped:
        case kLinkStarting:
        case kLinkSyncing:
            break;
        default:
            return aErrDuplicate;
    }
    // Woken by each change of the link's status; a link that went away
    // does not come back.
    const uint32_t start = aTime_GetMSTicks();
    for (;;) {
        const uint32_t spent = aTime_GetMSTicks() - start;
        if (status == kLinkRunning || status == kLinkInvalid || spent >= kStartWaitMs) break;
        status =
            aLink_AwaitStatusChange(linkId, static_cast<aLinkStatus>(status), kStartWaitMs - spent);
    }
    return status == kLinkRunning ? aErrNone : aErrConnection;
}

}  // namespace

// Steps shared by connect and connectThroughLinkModule; *linkId carries in
// the link to join, if any.
static aErr sConnectWith(Link::impl& self) {
    if (!self.spec) {
        // Drops an id lent by connectThroughLinkModule, which this Link must not keep.
        self.linkId = 0;
        return aErrConfiguration;
    }
    const linkSpec spec = *self.spec;
    const aErr err = sCreateLink(spec, self.config, &self.linkId);
    if (err != aErrNone) return err;
    // Why no link came up (held by another program, no permission) is
    // kept by the link engine for the caller: aLink_CreationError.
    if (!self.linkId) return aErrConnection;
    return sAwaitRunning(self.linkId);
}

aErr Link::connect() {
    // Tests the id and not the status: a link that was created but does not run must be
    // disconnected before connecting again.
    if (m_impl->linkId) return aErrConnection;
    return sConnectWith(*m_impl);
}

aErr Link::connectThroughLinkModule(Link& other) {
    if (!other.m_impl->linkId) return aErrInitialization;
    if (m_impl->linkId) return aErrConnection;
    // Lends the other Link's id to sCreateLink as the link to join; it is replaced there by the id
    // of this Link's own connection, or by 0.
    m_impl->linkId = other.m_impl->linkId;
    return sConnectWith(*m_impl);
}

bool Link::isConnected() const {
    return m_impl->connected();
}

int Link::getStatus() const {
    return m_impl->linkId ? static_cast<int>(aLink_GetStatus(m_impl->linkId)) : kLinkStatusNoLink;
}

aErr Link::getLosses(uint32_t* count) const {
    if (!count) return aErrParam;
    if (!m_impl->linkId) return aErrConnection;
    return aLink_GetLosses(m_impl->linkId, count);
}

// Specifier and configuration are kept, so connect may be called again. Without a link this still
// answers aErrNone.
aErr Link::disconnect() {
    // Streams end with the connection: the filter must not outlive this
    // Link's use of a link that others may share.
    m_impl->stopStreaming();
    m_impl->dropLogger();
    if (m_impl->linkId) aLink_Destroy(&m_impl->linkId);
    return aErrNone;
}

aErr Link::reset() {
    if (m_impl->linkId) aLink_Reset(m_impl->linkId);
    return aErrNone;
}

// Sends an empty packet to the sync address and takes the sender of the first empty packet that
// comes back. *address is 0 on every failure after the null check.
aErr Link::getModuleAddress(uint8_t* address) {
    if (!address) return aErrParam;
    *address = 0;
    if (!isConnected()) return aErrNotReady;
    aDebugging_Printf(aDEBUG_LINK, "getModuleAddress");
    // Calls queue directly, as there is no module address yet for checkTarget to test.
    if (m_impl->queue(aLINK_SYNC_ADDRESS, nullptr, 0) != aErrNone) return aErrNotReady;
    aDebugging_Printf(aDEBUG_LINK, "getModuleAddress wait");
    aPacket* answer = m_impl->await(sEmptyPacket, nullptr, kReplyTimeoutMs);
    if (!answer) return aErrNotReady;
    *address = answer->address;
    aPacket_Destroy(&answer);
    return aErrNone;
}

// Needs only a link id, not a running link.
aErr Link::enablePooledPackets(bool on) {
    if (!m_impl->linkId) return aErrConnection;
    return aLink_EnablePooledPackets(m_impl->linkId, on);
}

aErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data) {
    aErr err = m_impl->checkTarget(module);
    if (err != aErrNone) return err;
    if (length > kMaxCommandData || (length && !data)) return aErrParam;
    uint8_t bytes[aPACKET_MAX_DATA];
    bytes[0] = command;
    if (length) memcpy(bytes + 1, data, length);
    // The command is counted too: 5 bytes of data make a packet of 6.
    return m_impl->queue(module, bytes, static_cast<uint8_t>(length + 1));
}

// *length is the number of match bytes on entry and the packet's data length on return. The buffer
// must hold aPACKET_MAX_DATA bytes, since the whole packet is copied, matched bytes included.
aErr Link::receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* data) {
    aErr err = m_impl->checkTarget(module);
    if (err != aErrNone) return err;
    if (!length || !data || *length > aPACKET_MAX_DATA || (*length && !match)) return aErrParam;
    PacketMatch m{module, *length, match};
    aPacket* reply = m_impl->await(sMatchesPrefix, &m, kReplyTimeoutMs);
    if (!reply) return aErrTimeout;
    *length = reply->dataSize;
    memcpy(data, reply->data, reply->dataSize);
    aPacket_Destroy(&reply);
    return aErrNone;
}

// Queues the request and does not wait for a reply. A plain value fits one packet; a byte array
// goes out in chunks, and an error midway leaves the groups already handed over as sent.
aErr Link::sendUEI(const uei& request) {
    aErr err = m_impl->checkTarget(request.module);
    if (err != aErrNone) return err;
    if (request.type != ueiBYTES) {
        uint8_t data[aPACKET_MAX_DATA] = {request.command, request.option, request.specifier};
        uint8_t valueLength = 0;
        if (!sValueBytes(request, data + 3, &valueLength)) return aErrParam;
        return m_impl->queue(request.module, data, static_cast<uint8_t>(3 + valueLength));
    }
    if (request.bufferSize && !request.value.bytes) return aErrParam;
    uint32_t offset = 0;
    uint8_t sequence = 0;
    // The body runs before the size is tested, so an empty array still sends one chunk. offset is
    // moved on by the chunk builder, and sequence counts on from group to group.
    do {
        // Wait for the writer to catch up rather than pass the queue's
        // flood limit, past which the oldest chunks would be dropped.
        err = aLink_AwaitOutgoingRoom(m_impl->linkId, kBulkQueueLimit, kQueueRoomTimeoutMs);
        if (err != aErrNone) return err;
        // Handed over in groups, so that a pooled link sends each group in
        // as few writes as it can.
        aPacket* group[kChunkGroup];
        size_t count = 0;
        bool made = true;
        do {
            group[count] = aUEI_CreateBytesChunk(request.module, request.command, request.option,
                                                 request.specifier, request.value.bytes,
                                                 request.bufferSize, &offset, sequence++);
            made = group[count] != nullptr;
            if (made) ++count;
        } while (made && count < kChunkGroup && offset < request.bufferSize);
        // Stands if a chunk could not be made; then nothing of that group is handed over.
        err = aErrResource;
        if (made) err = aLink_PutPackets(m_impl->linkId, group, count);
        // count leaves out a chunk that failed, so only packets that exist are destroyed, whatever
        // the link answered.
        for (size_t i = 0; i < count; ++i) aPacket_Destroy(&group[i]);
        if (err != aErrNone) return err;
    } while (offset < request.bufferSize);
    return aErrNone;
}

aErr Link::sendUEI(const uei& request, uint8_t subindex) {
    aErr err = m_impl->checkTarget(request.module);
    if (err != aErrNone) return err;
    uint8_t data[aPACKET_MAX_DATA] = {request.command, request.option, request.specifier, subindex};
    uint8_t valueLength = 0;
    // The value starts one byte later than in a plain request, after the subindex. A byte array is
    // refused with aErrParam.
    if (!sValueBytes(request, data + 4, &valueLength)) return aErrParam;
    return m_impl->queue(request.module, data, static_cast<uint8_t>(4 + valueLength));
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier,
                      uei* reply) {
    return receiveUEI(module, command, option, specifier, reply, sUEIFilter);
}

// Command, option and specifier are ignored here: the filter matches against what the caller has
// put in *reply, so that record must be filled in first. The filter also stores the result, which
// is why the packet can be destroyed unread.
aErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* reply, aPacketFilter filter) {
    aErr err = m_impl->checkTarget(module);
    if (err != aErrNone) return err;
    if (!reply || !filter) return aErrParam;
    uint32_t timeout = kReplyTimeoutMs;
    // Type and size are those the caller put in the record, not those of the reply. sSet copies
    // them from the value it sent, so a set of 1001 bytes waits up to 4000 ms.
    if (reply->type == ueiBYTES && reply->bufferSize > kLargePayload) {
        timeout = kLargePayloadTimeoutMs;
        aDebugging_Printf(aDEBUG_LINK, "receiveUEI - Expanding timeout for large payload: %lu\n",
                          static_cast<unsigned long>(timeout));
    }
    aPacket* packet = m_impl->await(filter, reply, timeout);
    if (!packet) return aErrTimeout;
    aPacket_Destroy(&packet);
    return aErrNone;
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option,
                                  uint8_t specifier) {
    aErr err = m_impl->checkTarget(module);
    if (err != aErrNone) return err;
    uei match = {};
    match.module = module;
    match.command = command;
    match.option = option;
    // Must be the bare index, as sIsReplyTo compares it with the masked specifier. Error replies
    // for that index are therefore dropped as well.
    match.specifier = specifier;
    aLink_DrainPackets(m_impl->linkId, sIsReplyFilter, &match);
    return aErrNone;
}
