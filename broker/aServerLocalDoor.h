#ifndef TESSAROID_ASERVERLOCALDOOR_H
#define TESSAROID_ASERVERLOCALDOOR_H

/* How a client link of another process of this machine reaches a packet
 * server: a local message socket (aLocalSocket.h) named after the TCP
 * address and port the server serves, one message per frame of the wire
 * protocol (aServer_ZeroMQ.h). Over TCP each frame would pass the ZeroMQ
 * I/O threads of both processes; here the client's writing thread sends
 * it to the door's thread, which hands it to the server at once, and the
 * server's reading thread sends each reply straight to the client.
 *
 * Clients of the door have reserved identities (aServerDoor.h), so nobody
 * on the network can take their replies. A server whose door cannot be
 * opened (the name is taken) serves every client over TCP. C++ only. */

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "aServerBroker.h"
#include "aServerDoor.h"
#include "aThread.h"

namespace aserver {

/* The name the door of the server at address (network byte order) and
 * port listens under. */
std::string LocalDoorName(uint32_t address, uint32_t port);

class LocalDoor {
   public:
    LocalDoor(DoorHandler handler, void* server) : handler_(handler), server_(server) {}
    ~LocalDoor();
    LocalDoor(const LocalDoor&) = delete;
    LocalDoor& operator=(const LocalDoor&) = delete;

    /* Listens and starts the door's thread, which hands every frame to the
     * handler. False when that failed (nothing runs). */
    bool open(uint32_t address, uint32_t port);
    /* Ends the thread: no frame is handed in after this returns. Replies
     * routed afterwards still reach the clients. */
    void stop();

    /* Server side, any thread: sends the frame to the client without
     * waiting (lost when the client has no room or has gone); false when
     * the identity is not one of this door's. */
    bool route(const Identity& client, const uint8_t* data, size_t size);

   private:
    static void* sRun(void* door);
    void run();
    void acceptWaiting();
    /* False when the client has gone. */
    bool readFrom(const Identity& client, int socket);
    void closeClients();

    const DoorHandler handler_;
    void* const server_;
    int listener_ = -1;
    int wake_ = -1;
    aThread* thread_ = nullptr;
    std::atomic<bool> stopping_{false};
    /* Changed by the door's thread only, under the lock; route, under the
     * server's lock, takes it too. */
    std::mutex lock_;
    std::map<Identity, int> clients_;
};

}  // namespace aserver

#endif
