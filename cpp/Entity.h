// EntityClass: a module's entity (one command byte, one index) and the
// generic UEI get, set and call exchanges on it, byte arrays included.
// Concrete classes (the system entity, I2C buses) derive from it.
//
// Every operation answers aErrResource when the entity is not bound to a
// module or the module has no link. Device-side errors arrive as error
// replies and are returned as their aErr codes. A getter's destination is
// written only on success. Entities take no locks: two threads may use
// different entities of one module at once (replies are matched by module,
// command, option and index), but not the same entity and option.
#ifndef TESSAROID_CPP_ENTITY_H
#define TESSAROID_CPP_ENTITY_H

#include <stddef.h>
#include <stdint.h>

#include "Link.h"
#include "aError.h"
#include "aProtocol.h"
#include "aUEI.h"

class Module;

// The store entity, which saves and restores other entities' settings.

class EntityClass {
   public:
    EntityClass();
    virtual ~EntityClass();
    EntityClass(const EntityClass&) = delete;
    EntityClass& operator=(const EntityClass&) = delete;

    // Binds the entity (the module is not owned and must outlive it).
    void init(Module* module, uint8_t command, uint8_t index);
    uint8_t getIndex() const;

    // UEI get: option | 0x40, index | 0x20, the uei's value (none, or a
    // parameter byte when its type is ueiBYTE). On success the reply's value
    // and type are in *value.
    aErr getUEI(uint8_t option, uei* value);
    // UEI set or call with the uei's value (ueiVOID: a call; ueiBYTES: a
    // byte array in chunks); waits for the acknowledgement.
    aErr setUEI(uint8_t option, uei* value);
    // UEI set with a parameter byte before the value.
    aErr setUEI(uint8_t option, uint8_t parameter, uei* value);
    aErr callUEI(uint8_t option);

    aErr setUEI8(uint8_t option, uint8_t value);
    aErr setUEI16(uint8_t option, uint16_t value);
    aErr setUEI32(uint8_t option, uint32_t value);
    aErr setUEI8(uint8_t option, uint8_t parameter, uint8_t value);
    aErr setUEI16(uint8_t option, uint8_t parameter, uint16_t value);
    aErr setUEI32(uint8_t option, uint8_t parameter, uint32_t value);
    aErr setUEIBytes(uint8_t option, const uint8_t* bytes, size_t length);

    // aErrParam for a null destination.
    aErr getUEI8(uint8_t option, uint8_t* value);
    aErr getUEI16(uint8_t option, uint16_t* value);
    aErr getUEI32(uint8_t option, uint32_t* value);
    aErr getUEI8(uint8_t option, uint8_t parameter, uint8_t* value);
    aErr getUEI16(uint8_t option, uint8_t parameter, uint16_t* value);
    aErr getUEI32(uint8_t option, uint8_t parameter, uint32_t* value);
    // Byte array get: aErrParam for a null buffer or count or a capacity of
    // 0; aErrMemory when the array does not fit; aErrTimeout when a chunk
    // does not come (the bytes received so far stay, and are counted).
    aErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* received);
    // Turns a received byte count into a count of unit-byte items:
    // aErrParam for a null count, aErrMemory when it is not a multiple.
    static aErr getUEIBytesCheck(size_t* count, size_t unit);

    // Raw packet to the module: the command byte, then length bytes (at
    // most 27, else aErrParam).
    aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* bytes);
    // Waits up to 1 s for a packet from the module whose first *length data
    // bytes equal match; stores its length and data (room for 28 bytes).
    aErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer);

    // Waits (without asking) up to 1 s for an unsolicited UEI of this
    // entity and option, and delivers its 32-bit value, or its error code.
    aErr awaitUEI32Val(uint8_t option, uint32_t* value);
    // Discards queued replies of this entity and option.
    aErr drainUEI(uint8_t option);

    // A 32-bit set on the store entity: save, load or factory-reset the
    // settings of this entity.
    aErr saveEntityToStore();
    aErr loadEntityFromStore();
    aErr resetEntityToFactoryDefaults();

    // Streams of this entity (Link's stream operations). Switches streaming
    // of every option on or off.
    aErr setStreamEnabled(bool on);
    // Registers (enable) or removes a stream callback for one option.
    aErr registerOptionCallback(uint8_t option, bool enable, Link::streamCallback callback,
                                void* reference);
    // Status of this entity's streams: every option, every subindex.
    aErr getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count);

   protected:
    Module* entityModule() const;
    uint8_t entityCommand() const;

   private:
    struct impl;
    impl* m_impl;
};

#endif
