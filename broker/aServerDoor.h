#ifndef TESSAROID_ASERVERDOOR_H
#define TESSAROID_ASERVERDOOR_H

/* How a client link reaches a packet server of its own process: by calls,
 * not sockets. The client's writing thread hands each frame to the server
 * itself, and the server puts each frame for the client into the client's
 * inbox and wakes its reading thread; no ZeroMQ socket, and no thread of
 * the server's, stands between them. The frames and what the server does
 * with them are those of the wire protocol (aServer_ZeroMQ.h); clients of
 * other processes keep coming over TCP.
 *
 * A server opens its door under the TCP address and port it serves, and
 * closes it before it stops: a frame handed in after that is lost, as one
 * sent to a server that has gone. An inbox outlives neither its client
 * nor, as far as the server is concerned, the client leaving.
 *
 * Clients of the door have identities no ZeroMQ peer is given (zero first
 * byte, a length ZeroMQ never generates); the server refuses such an
 * identity from the network, so nobody can take another client's replies
 * by naming its identity. Clients of other processes of this machine have
 * such identities too (aServerLocalDoor.h). C++ only. */

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "aError.h"
#include "aServerBroker.h"

namespace aserver {

/* Whether an identity is one a door gives its clients. */
bool IsDoorIdentity(const Identity& client);

/* A new identity no ZeroMQ peer is given, for a client that reaches the
 * server some other way than its TCP endpoint; the marker tells the ways
 * apart. */
Identity ReservedIdentity(char marker);
/* Whether an identity is one of those, whatever its marker. */
bool IsReservedIdentity(const Identity& client);

/* The frames a server has for one client of its process, in order. Any
 * thread delivers; one reading thread takes and awaits. */
class Inbox {
   public:
    Inbox();
    ~Inbox();
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    bool ok() const { return wake_ >= 0; }
    void deliver(const uint8_t* data, size_t size);
    /* The next frame, if there is one. */
    bool take(std::string* frame);
    /* Sleeps until a frame is there, wake() is called, or the time is up
     * (aErrNotReady). A wake-up given while nobody waits ends the next
     * wait. */
    aErr await(uint32_t timeoutMs);
    void wake();

   private:
    std::mutex lock_;
    std::deque<std::string> frames_;
    bool sleeping_ = false;
    int wake_ = -1;
};

/* What a server does with one frame from a client of its door. */
using DoorHandler = void (*)(void* server, const Identity& client, const uint8_t* frame,
                             size_t size);

class Door {
   public:
    Door(DoorHandler handler, void* server) : handler_(handler), server_(server) {}
    Door(const Door&) = delete;
    Door& operator=(const Door&) = delete;

    /* Client side. */
    Identity enter(const std::shared_ptr<Inbox>& inbox);
    void leave(const Identity& client);
    /* Hands the frame to the server on the caller's thread; lost once the
     * door is closed. */
    void send(const Identity& client, const uint8_t* frame, size_t size);

    /* Server side. Puts the frame into the client's inbox; false when the
     * identity is not one of this door's clients. */
    bool route(const Identity& client, const uint8_t* data, size_t size);
    /* Waits for a frame being handed in, then lets none through any more. */
    void close();

   private:
    const DoorHandler handler_;
    std::mutex serverLock_; /* taken before the server's own lock */
    void* server_;
    std::mutex inboxLock_; /* taken under the server's lock */
    std::map<Identity, std::weak_ptr<Inbox>> inboxes_;
};

/* The doors of this process, by the TCP address (network byte order) and
 * port their servers serve. Open fails (null) when that place has a door. */
std::shared_ptr<Door> OpenDoor(uint32_t address, uint32_t port, DoorHandler handler, void* server);
/* Closes the door and takes it off the list; clients still holding it
 * are cut off. The server may still route frames through it. */
void CloseDoor(const std::shared_ptr<Door>& door);
std::shared_ptr<Door> FindDoor(uint32_t address, uint32_t port);

}  // namespace aserver

#endif
