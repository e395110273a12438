// EntityClass: UEI get, set and call on one entity of a module.
#include "Entity.h"

#include <string.h>

#include "Link.h"
#include "Module.h"

// Carries out one entity's UEI gets, sets and calls as request and reply exchanges over its
// module's link. Each operation first turns the stored module, command and index into a Target,
// which fails with aErrResource while the entity is unbound, then sends a request record and waits
// with a second record that the reply is matched against and decoded into. The typed setters and
// getters wrap their value in a uei and end in setUEI or getUEI, while byte arrays are collected
// by a filter of their own, one chunk per wait. The binding made by init is read without a lock,
// so it must come before any exchange and not change during one.
struct EntityClass::impl {
    EntityClass* owner = nullptr;
    Module* module = nullptr;
    uint8_t command = 0;
    uint8_t index = 0;
};

namespace {

// These values go out as the option byte of the request that sStoreRequest sends.
enum StoreOption : uint8_t { kStoreSave = 0, kStoreFactoryReset = 1, kStoreLoad = 2 };

// Where an exchange goes: the link, and the entity's address on it.
struct Target {
    Link* link;
    uint8_t module;
    uint8_t command;
    uint8_t index;
};

// Fills *target only on success. The link and module address are fetched again for each operation,
// so nothing here goes stale when the module gets another link.
aErr sTarget(const Module* module, uint8_t command, uint8_t index, Target* target) {
    if (!module || !module->getLink()) return aErrResource;
    *target = Target{module->getLink(), module->getModuleAddress(), command, index};
    return aErrNone;
}

// Builds the address part of a request; the caller adds the get or set flag to the option
// beforehand. Type and value start out zero.
uei sRequest(const Target& t, uint8_t option) {
    uei u = {};
    u.module = t.module;
    u.command = t.command;
    u.option = option;
    u.specifier = static_cast<uint8_t>(t.index | ueiSPECIFIER_REQUEST);
    return u;
}

// The record a reply is matched against: the bare index as specifier.
uei sReplyMatch(const Target& t, uint8_t option) {
    uei u = {};
    u.module = t.module;
    u.command = t.command;
    u.option = option;
    u.specifier = t.index;
    return u;
}

// An error reply has the error flag in its specifier and its code in the value byte, and that byte
// is returned directly as the aErr. It relies on the link's filter copying the flagged specifier
// into the record.
aErr sDeviceError(const uei& reply) {
    if (reply.specifier & ueiSPECIFIER_ERROR) return reply.value.byteVal;
    return aErrNone;
}

// Set (or call) with the value of *value, then the acknowledgement. With a
// parameter, the parameter byte goes before the value.
aErr sSet(const Target& t, uint8_t option, const uei* value, const uint8_t* parameter) {
    // A set and a call differ only in the value type: ueiVOID adds no value bytes to the packet.
    uei request = sRequest(t, static_cast<uint8_t>(option | ueiOPTION_SET));
    request.type = value->type;
    request.value = value->value;
    request.bufferSize = value->bufferSize;
    aErr err = parameter ? t.link->sendUEI(request, *parameter) : t.link->sendUEI(request);
    if (err != aErrNone) return err;
    // A separate record: an error reply must not touch the caller's buffer
    // pointer. It keeps the request's type and size for the reply's wait.
    uei reply = sReplyMatch(t, static_cast<uint8_t>(option | ueiOPTION_ACK));
    // receiveUEI waits longer when the type is ueiBYTES and the size is above 1000, so a large
    // array gets the long wait for its acknowledgement too.
    reply.type = value->type;
    reply.bufferSize = value->bufferSize;
    err = t.link->receiveUEI(t.module, t.command, reply.option, t.index, &reply);
    if (err != aErrNone) return err;
    return sDeviceError(reply);
}

// A byte array being received chunk by chunk. The uei comes first: the
// link hands the filter the uei's address.
struct BytesReception {
    uei match;
    uint8_t* buffer;
    size_t capacity;
    size_t count;
    // Sequence number the next chunk must have; it starts at 0 and wraps by
    // ueiBYTES_SEQUENCE_MASK.
    uint8_t expected;
    // Set from the last accepted chunk: true when another one follows.
    bool continues;
    bool overflow;
    bool failed;
    // The device's error code, meaningful only when failed is set.
    uint8_t code;
};
static_assert(offsetof(BytesReception, match) == 0, "the filter finds the reception at the uei");

// Filter for one chunk, run by the link on candidate packets. Returning true ends the wait, which
// is also how an error reply or an overflow gets back to getUEIBytes; returning false leaves the
// wait running. The reference is the address of match, which is also the address of the whole
// reception.
bool sBytesChunk(const aPacket* packet, void* reference) {
    BytesReception* r = static_cast<BytesReception*>(reference);
    const uei& m = r->match;
    if (packet->address != m.module || packet->dataSize < 3 || packet->data[0] != m.command ||
        packet->data[1] != m.option || (packet->data[2] & ueiSPECIFIER_INDEX_MASK) != m.specifier)
        return false;
    // Checked before the sequence, since an error may come in place of any chunk and has no
    // sequence number to compare.
    if (packet->data[2] & ueiSPECIFIER_ERROR) {
        r->failed = true;
        r->code = packet->data[3];
        return true;
    }
    // A chunk with another sequence number is not taken, so bytes are never appended out of order;
    // if the expected one does not come, the wait ends in aErrTimeout.
    if (packet->dataSize < 4 || aUEI_getBytesSequence(packet) != r->expected) return false;
    // Three header bytes and one trailing byte are not payload: a packet with 28 data bytes yields
    // 24, copied from data[3] to data[26].
    const size_t n = packet->dataSize - 4u;
    // A chunk that does not fit is dropped whole. With a capacity of 30 and 24 bytes stored, a
    // further chunk of 10 sets overflow and count stays 24.
    if (r->count + n > r->capacity) {
        r->overflow = true;
        return true;
    }
    memcpy(r->buffer + r->count, packet->data + 3, n);
    r->count += n;
    r->continues = aUEI_getBytesContinue(packet);
    return true;
}

// The reply's value as the caller's type, read by the type it arrived in
// (a stream value comes as a 32-bit word).
template <typename T>
void sCopyValue(const uei& from, T* to) {
    // Only the member that matches the type is read, as the others need not hold the value. A
    // wider value is cut to T: 0x1234 read into a uint8_t gives 0x34.
    switch (from.type) {
        case ueiBYTE:
            *to = static_cast<T>(from.value.byteVal);
            break;
        case ueiSHORT:
            *to = static_cast<T>(from.value.shortVal);
            break;
        default:
            *to = static_cast<T>(from.value.intVal);
            break;
    }
}

}  // namespace

EntityClass::EntityClass() : m_impl(new impl) {
    m_impl->owner = this;
}

// The module is only referenced and is left alone.
EntityClass::~EntityClass() {
    delete m_impl;
}

// Stores the binding without checking it; a null module is accepted and makes later operations
// answer aErrResource.
void EntityClass::init(Module* module, uint8_t command, uint8_t index) {
    m_impl->module = module;
    m_impl->command = command;
    m_impl->index = index;
}

uint8_t EntityClass::getIndex() const {
    return m_impl->index;
}

Module* EntityClass::entityModule() const {
    return m_impl->module;
}

uint8_t EntityClass::entityCommand() const {
    return m_impl->command;
}

// *value works both ways: on entry a ueiBYTE type means its byte is a parameter to send, on return
// it holds the result. It is left as it was when the exchange fails.
aErr EntityClass::getUEI(uint8_t option, uei* value) {
    Target t;
    aErr err = sTarget(m_impl->module, m_impl->command, m_impl->index, &t);
    if (err != aErrNone) return err;
    if (!value) return aErrParam;
    // A value the module streams is read from the link's stream cache
    // before the module is asked (LinkStreaming.cpp): a fresh or a stale
    // value, or an error, ends the get there.
    const uint8_t parameter = value->type == ueiBYTE ? value->value.byteVal : 0;
    uint32_t streamed = 0;
    err = t.link->getStreamValue(t.module, t.command, option, t.index, parameter, &streamed);
    // aErrNotFound is the one answer that leads on to asking the module. A stale value is
    // delivered together with aErrStreamStale, so callers must not treat that code as a missing
    // value.
    if (err != aErrNotFound) {
        if (err == aErrNone || err == aErrStreamStale) {
            value->type = ueiINT;
            value->value.intVal = streamed;
        }
        return err;
    }
    uei request = sRequest(t, static_cast<uint8_t>(option | ueiOPTION_GET));
    request.type = value->type == ueiBYTE ? ueiBYTE : ueiVOID;  // a parameter byte, or nothing
    request.value.byteVal = value->value.byteVal;
    err = t.link->sendUEI(request);
    if (err != aErrNone) return err;
    // The reply is decoded into its own record, so an error code never lands in the caller's
    // value.
    uei reply = sReplyMatch(t, option);
    reply.type = value->type;
    reply.bufferSize = value->bufferSize;
    err = t.link->receiveUEI(t.module, t.command, option, t.index, &reply);
    if (err != aErrNone) return err;
    err = sDeviceError(reply);
    if (err != aErrNone) return err;
    // The type follows the reply's length, so it may differ from the one the caller passed in.
    value->value = reply.value;
    value->type = reply.type;
    return aErrNone;
}

aErr EntityClass::setUEI(uint8_t option, uei* value) {
    Target t;
    aErr err = sTarget(m_impl->module, m_impl->command, m_impl->index, &t);
    if (err != aErrNone) return err;
    if (!value) return aErrParam;
    return sSet(t, option, value, nullptr);
}

// The parameter travels as the byte after the specifier. A ueiBYTES value cannot be sent this way:
// the link answers aErrParam.
aErr EntityClass::setUEI(uint8_t option, uint8_t parameter, uei* value) {
    Target t;
    aErr err = sTarget(m_impl->module, m_impl->command, m_impl->index, &t);
    if (err != aErrNone) return err;
    if (!value) return aErrParam;
    return sSet(t, option, value, &parameter);
}

aErr EntityClass::callUEI(uint8_t option) {
    uei value = {};
    value.type = ueiVOID;
    return setUEI(option, &value);
}

namespace {

uei sValue8(uint8_t v) {
    uei u = {};
    u.type = ueiBYTE;
    u.value.byteVal = v;
    return u;
}
uei sValue16(uint16_t v) {
    uei u = {};
    u.type = ueiSHORT;
    u.value.shortVal = v;
    return u;
}
uei sValue32(uint32_t v) {
    uei u = {};
    u.type = ueiINT;
    u.value.intVal = v;
    return u;
}

}  // namespace

// The width chosen here fixes the packet length, since the link sends 1, 2 or 4 value bytes after
// the three header bytes.
aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
    uei u = sValue8(value);
    return setUEI(option, &u);
}
aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
    uei u = sValue16(value);
    return setUEI(option, &u);
}
aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
    uei u = sValue32(value);
    return setUEI(option, &u);
}
aErr EntityClass::setUEI8(uint8_t option, uint8_t parameter, uint8_t value) {
    uei u = sValue8(value);
    return setUEI(option, parameter, &u);
}
aErr EntityClass::setUEI16(uint8_t option, uint8_t parameter, uint16_t value) {
    uei u = sValue16(value);
    return setUEI(option, parameter, &u);
}
aErr EntityClass::setUEI32(uint8_t option, uint8_t parameter, uint32_t value) {
    uei u = sValue32(value);
    return setUEI(option, parameter, &u);
}

// Null bytes are accepted with a length of 0, which still sends one chunk, so an empty array
// reaches the module. The buffer must stay valid until the call returns.
aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* bytes, size_t length) {
    if ((!bytes && length) || length > UINT32_MAX) return aErrParam;
    uei u = {};
    u.type = ueiBYTES;
    u.value.bytes = const_cast<uint8_t*>(bytes);  // only read when sending
    u.bufferSize = static_cast<uint32_t>(length);
    return setUEI(option, &u);
}

namespace {

// Shared by the typed getters. The destination is written for a fresh value and for a stale one,
// and is untouched for any other result.
template <typename T>
aErr sGetTyped(EntityClass& entity, uint8_t option, const uint8_t* parameter, T* value) {
    if (!value) return aErrParam;
    uei u = {};
    u.type = ueiVOID;
    // The ueiBYTE type is what tells getUEI that there is a parameter to send; without one the
    // type stays ueiVOID.
    if (parameter) u = sValue8(*parameter);
    const aErr err = entity.getUEI(option, &u);
    if (err == aErrNone || err == aErrStreamStale) sCopyValue(u, value);
    return err;
}

}  // namespace

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
    return sGetTyped(*this, option, nullptr, value);
}
aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
    return sGetTyped(*this, option, nullptr, value);
}
aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
    return sGetTyped(*this, option, nullptr, value);
}
aErr EntityClass::getUEI8(uint8_t option, uint8_t parameter, uint8_t* value) {
    return sGetTyped(*this, option, &parameter, value);
}
aErr EntityClass::getUEI16(uint8_t option, uint8_t parameter, uint16_t* value) {
    return sGetTyped(*this, option, &parameter, value);
}
aErr EntityClass::getUEI32(uint8_t option, uint8_t parameter, uint32_t* value) {
    return sGetTyped(*this, option, &parameter, value);
}

// Sends one request, then waits once per chunk until a chunk says that none follows. The stream
// cache is not consulted, unlike in getUEI.
aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* received) {
    if (!buffer || !received || capacity == 0) return aErrParam;
    *received = 0;
    Target t;
    aErr err = sTarget(m_impl->module, m_impl->command, m_impl->index, &t);
    if (err != aErrNone) return err;
    uei request = sRequest(t, static_cast<uint8_t>(option | ueiOPTION_GET));
    request.type = ueiVOID;
    err = t.link->sendUEI(request);
    if (err != aErrNone) return err;
    // Zeroed so that count and the expected sequence number start at 0.
    BytesReception r = {};
    r.match = sReplyMatch(t, option);
    r.buffer = buffer;
    r.capacity = capacity;
    do {
        // Cleared before each wait, so the loop goes on only if the chunk just accepted asks for
        // it.
        r.continues = false;
        err = t.link->receiveUEI(t.module, t.command, option, t.index, &r.match, sBytesChunk);
        *received = r.count;
        if (err != aErrNone) return err;
        if (r.failed) return r.code;
        if (r.overflow) return aErrMemory;
        // Advanced only after a good chunk, and masked so that it wraps in step with the number
        // read from the packet.
        r.expected = static_cast<uint8_t>((r.expected + 1) & ueiBYTES_SEQUENCE_MASK);
    } while (r.continues);
    return aErrNone;
}

// With a unit of 4, a count of 12 becomes 3, while 10 answers aErrMemory and stays 10.
aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unit) {
    if (!count || unit == 0) return aErrParam;
    if (*count % unit) return aErrMemory;
    *count /= unit;
    return aErrNone;
}

// Only the entity's module is used here: the command is the caller's, and no reply is awaited.
aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* bytes) {
    Target t;
    const aErr err = sTarget(m_impl->module, m_impl->command, m_impl->index, &t);
    if (err != aErrNone) return err;
    return t.link->sendPacket(t.module, command, length, bytes);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer) {
    Target t;
    const aErr err = sTarget(m_impl->module, m_impl->command, m_impl->index, &t);
    if (err != aErrNone) return err;
    return t.link->receivePacket(t.module, match, length, buffer);
}

// The reply record starts zeroed and no request goes out. *value is written only when the packet
// is not an error reply.
aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value) {
    Target t;
    aErr err = sTarget(m_impl->module, m_impl->command, m_impl->index, &t);
    if (err != aErrNone) return err;
    if (!value) return aErrParam;
    uei reply = sReplyMatch(t, option);
    err = t.link->receiveUEI(t.module, t.command, option, t.index, &reply);
    if (err != aErrNone) return err;
    err = sDeviceError(reply);
    if (err == aErrNone) *value = reply.value.intVal;
    return err;
}

aErr EntityClass::drainUEI(uint8_t option) {
    Target t;
    const aErr err = sTarget(m_impl->module, m_impl->command, m_impl->index, &t);
    if (err != aErrNone) return err;
    return t.link->dropMatchingUEIPackets(t.module, t.command, option, t.index);
}

namespace {

// Addresses the store entity, index 0 of cmdSTORE on the same module, and names the entity
// concerned in the value: command 5 with index 2 gives 5 * 256 + 2 = 1282, or 0x0502.
aErr sStoreRequest(const Module* module, uint8_t command, uint8_t index, uint8_t option) {
    Target store;
    const aErr err = sTarget(module, cmdSTORE, 0, &store);
    if (err != aErrNone) return err;
    const uei value = sValue32(static_cast<uint32_t>(command) * 256u + index);
    return sSet(store, option, &value, nullptr);
}

}  // namespace

aErr EntityClass::saveEntityToStore() {
    return sStoreRequest(m_impl->module, m_impl->command, m_impl->index, kStoreSave);
}

aErr EntityClass::loadEntityFromStore() {
    return sStoreRequest(m_impl->module, m_impl->command, m_impl->index, kStoreLoad);
}

aErr EntityClass::resetEntityToFactoryDefaults() {
    return sStoreRequest(m_impl->module, m_impl->command, m_impl->index, kStoreFactoryReset);
}
