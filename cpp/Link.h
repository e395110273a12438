// Link: the object-level handle on one connection to one module. It keeps
// the module's link specifier and a network configuration, creates the
// link engine's link on connect, and offers request and reply exchanges on
// it: raw packets, UEI values, store slots, factory data and a packet log.
//
// Every operation returns an aErr code unless said otherwise; none throws.
// A Link is used by one thread at a time.
//
// Networking: with `networking` on (the default), a direct link (USB,
// TCPIP, SERIAL) is shared through a packet server (aLink_CreateServer,
// local to this machine unless `localOnly` is off) and this program, like
// every other, reaches the module as a client of it. When the server
// cannot be made, the direct link is let go and connect answers
// aErrConnection. Switch `networking` off for a plain direct link.
#ifndef TESSAROID_CPP_LINK_H
#define TESSAROID_CPP_LINK_H

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <vector>

#include "aDefs.h"
#include "aError.h"
#include "aLink.h"
#include "aPacket.h"
#include "aUEI.h"
#include "packetfifo.h"

// Network configuration of one link.
struct ZorvexConfig {
    // Share every direct link through a packet server; allow the network
    // link types ZORVEX to ZORVEX_SERIAL.
    bool networking = true;
    // When discoverAndConnect fails, retry once with the other kind of
    // transport (USB and TCPIP as ZORVEX, the network types as USB).
    bool fallback = true;
    // The packet server serves this machine only.
    bool localOnly = true;
    // TCP port of this link's packet server; filled in when it is created.
    uint16_t port = 0;
    // IPv4 interface (network byte order) for discovery and the packet
    // server; 0x0100007F is 127.0.0.1.
    uint32_t networkInterface = 0x0100007F;
};

// At most one link is being created at a time in the whole process.
extern std::mutex linkCreateHelperSerializer;

// The transport to retry with after a failed discoverAndConnect of `type`
// with `error`: ZORVEX for USB and TCPIP, USB for the network types; INVALID
// when no retry applies (fallback off, another error, another type).
linkType _fallbackHelper(aErr error, uint32_t type, bool fallback);

// Link status reported when a Link has no link.
constexpr int kLinkStatusNoLink = 8;

class Link {
   public:
    // Replies are awaited this long unless an exchange says otherwise.
    static constexpr uint32_t kReplyTimeoutMs = 1000;
    // How long a byte-array send waits for room in the outgoing queue
    // before it gives up with aErrTimeout.
    static constexpr uint32_t kQueueRoomTimeoutMs = 2000;

    explicit Link(const char* name = "Link");
    Link(const linkSpec& spec, const char* name);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    const char* getName() const;

    // aErrParam for a null pointer.
    aErr getConfig(ZorvexConfig* config) const;
    // aErrMode while connected.
    aErr setConfig(const ZorvexConfig& config);
    // aErrNotFound when none is set.
    aErr getLinkSpecifier(linkSpec* spec) const;
    // aErrBusy while connected.
    aErr setLinkSpecifier(const linkSpec& spec);

    // Creates the link from the specifier and waits until it runs.
    // aErrConnection when this Link already has a link (nothing changes),
    // aErrConfiguration without a specifier or for a network type with
    // networking off, aErrMode for a type that cannot be connected.
    aErr connect();
    // Finds the module (by serial number, or with serial number 0 the first
    // of that model, any model for 0), keeps its specifier and connects;
    // with `fallback` on, retries once with the other kind of transport.
    aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model = 0);
    // Shares the link of another connected Link: this Link's own specifier
    // (set by the caller) describes the module that owns that link.
    // aErrInitialization when the other Link has no link.
    aErr connectThroughLinkModule(Link& other);
    bool isConnected() const;
    // The link engine's status (aLinkStatus), kLinkStatusNoLink without a link.
    int getStatus() const;
    // Connections the link's stream lost, made again or not
    // (aLink_GetLosses): aErrMode for a transport that does not count
    // them, aErrConnection without a link.
    aErr getLosses(uint32_t* count) const;
    // Lets go of the link (the last user tears it down); specifier and
    // configuration stay. Always aErrNone.
    aErr disconnect();
    // Asks the link engine to reset the link. Always aErrNone.
    aErr reset();
    // Asks the module for its own address (1 s). aErrNotReady when not
    // connected or when no answer comes; *address is 0 then.
    aErr getModuleAddress(uint8_t* address);
    aErr enablePooledPackets(bool on);

    // Exchanges with a module. Each answers aErrConnection when not
    // connected, then aErrPacket for a module address that is 0 or odd.

    // One packet: command byte, then `length` bytes (at most 27, else
    // aErrParam). The result is that of queueing it.
    aErr sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data);
    // Waits up to 1 s for a packet from `module` whose first *length data
    // bytes equal `match` (*length 0 matches any); stores its length and
    // data (room for 28 bytes). aErrTimeout when none comes.
    aErr receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* data);

    // Sends the UEI request the record describes. A byte array goes out in
    // chunks, waiting for room in the outgoing queue (aErrTimeout when none
    // comes within kQueueRoomTimeoutMs).
    aErr sendUEI(const uei& request);
    // The same with a subindex byte (no byte arrays: aErrParam).
    aErr sendUEI(const uei& request, uint8_t subindex);
    // Waits for the reply to a UEI request and decodes it into *reply. The
    // reply is matched on reply->module, command, option and specifier (the
    // bare index); the byte arguments are not used for matching. An error
    // reply gives aErrNone with the error bit in reply->specifier and the
    // module's code in the value's low byte. Waits 1 s, 4 s for a byte
    // array over 1000 bytes; aErrTimeout when nothing comes.
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* reply);
    // The same with the caller's filter, which is given `reply` as its
    // reference (and may decode into it).
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* reply,
                    aPacketFilter filter);
    // Discards queued replies of one UEI.
    aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier);

    // Store slots (command 4). Error replies give the module's code.
    aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                       size_t length);
    // Copies at most bufferLength bytes; aErrOverrun (with bufferLength
    // bytes delivered) when the slot held more.
    aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                         size_t bufferLength, size_t* length);
    aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size);
    aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity);

    // Factory data (command 0x5E), index 0 to 15.
    aErr getFactoryData(uint8_t module, uint8_t index, uint8_t* buffer, size_t bufferLength,
                        size_t* length);
    aErr setFactoryData(uint8_t module, uint8_t index, const uint8_t* data, size_t length);

    // Writes every packet sent (">") and received ("<") to the file at
    // path, one line each. aErrConfiguration without a link.
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

    // Streams (LinkStreaming.cpp). A module streams a UEI value as
    // unsolicited packets with a timestamp. The Link keeps the last value of
    // every stream key it has seen and runs registered callbacks, one at a
    // time in arrival order, on a worker thread of its own (never on the
    // link's reading thread). Registration may come from several threads.
    //
    // Stream key (64-bit): module << 24 | command << 16 | option << 8 |
    // index, subindex << 32. 0xFF in command, option, index or subindex is
    // a wildcard in a registered key.
    enum STREAM_KEY {
        kStreamModule = 0,
        kStreamCommand,
        kStreamOption,
        kStreamIndex,
        kStreamSubindex
    };
    // Sample types of a stream packet (data byte 3); 4 is a byte value over
    // several packets.
    enum STREAM_PACKET {
        kStreamNone = 0,
        kStreamByte = 1,
        kStreamShort = 2,
        kStreamInt = 3,
        kStreamBuffer = 4,
        kStreamSubByte = 5,
        kStreamSubShort = 6,
        kStreamSubInt = 7
    };
    struct StreamStatusEntry {
        uint64_t key;
        uint32_t value;
    };
    // Runs on the stream worker for each streamed packet of its key; the
    // packet lives for the call only.
    typedef uint8_t (*streamCallback)(const aPacket* packet, void* reference);

    // registerStreamCallback without a callback.
    aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
    // Enables (or disables) the stream on the module and registers (or
    // removes) the callback; a registration covers every subindex.
    // aErrParam for an odd module address. A failed exchange leaves no
    // entry for the key.
    aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                bool enable, streamCallback callback, void* reference);
    // Last value of the exact key: aErrNone once per new value, then
    // aErrStreamStale (value still delivered); aErrNotFound for a key never
    // seen. No exchange with the module.
    aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        uint8_t subindex, uint32_t* value);
    // Concrete streams (no wildcard element) matching the arguments, 0xFF
    // matching anything. aErrSize when more match than fit (the slots are
    // filled).
    aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                         uint8_t subindex, StreamStatusEntry* entries, size_t capacity,
                         size_t* count);
    // Asks the module whether it is streaming (1) or not (0).
    aErr isLinkStreaming(uint8_t module, uint8_t* status);
    // Keys of the stream table matching the arguments (0xFF: any).
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                 uint8_t index, uint8_t subindex, bool lock);

    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subindex);
    static uint8_t getStreamKeyElement(uint64_t key, STREAM_KEY element);
    // The n-th (0 to 14) combination of wildcards over command, option,
    // index and subindex; 0 for any other n.
    static uint64_t _getGenericStreamKeyMask(int n);
    static bool isStreamPacket(const aPacket* packet);
    static STREAM_PACKET getStreamPacketType(const aPacket* packet);
    static bool isSubindexType(STREAM_PACKET type);
    static bool _checkStreamSampleLength(uint8_t length, STREAM_PACKET type);
    static bool isStreamSample(const aPacket* packet);
    // Decodes a sample; any output may be null. aErrPacket for anything but
    // a valid sample, aErrSize for a multi-packet value.
    static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                                uint8_t* subindex);
    static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);

    struct impl;

   private:
    impl* m_impl;
};

#endif
