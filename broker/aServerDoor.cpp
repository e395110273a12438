/*
 * Connects clients and a packet server of one process by direct calls. A client finds the door by
 * address and port, enters with its inbox and receives an identity, then sends frames that run the
 * server's handler on its own thread. Replies go the other way: route looks up the identity and
 * delivers into that inbox, waking a sleeping reader. The door holds inboxes weakly, so a client
 * that drops its inbox needs no cooperation from the server. Separate locks guard the door list,
 * the handler call and the inbox map.
 */
#include "aServerDoor.h"

#include <string.h>

#include <atomic>
#include <utility>

#include "aStreamWake.h"

namespace aserver {

namespace {

/* Zero, a marker, then a counter: ZeroMQ generates 5-byte identities that
 * start with zero. */
constexpr char kDoorMarker = 'D';
// Two leading bytes plus an 8-byte counter give 10 bytes, so the length alone sets these apart
// from ZeroMQ's 5-byte identities.
constexpr size_t kDoorIdentitySize = 2 + sizeof(uint64_t);

using Place = std::pair<uint32_t, uint32_t>;

// Allocated once and left alive until the process ends, so doors can still be closed while static
// objects are being destroyed.
std::mutex& sDoorsLock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}

std::map<Place, std::shared_ptr<Door>>& sDoors() {
    static auto* doors = new std::map<Place, std::shared_ptr<Door>>();
    return *doors;
}

}  // namespace

bool IsReservedIdentity(const Identity& client) {
    return client.size() == kDoorIdentitySize && client[0] == '\0';
}

bool IsDoorIdentity(const Identity& client) {
    return IsReservedIdentity(client) && client[1] == kDoorMarker;
}

Identity ReservedIdentity(char marker) {
    static std::atomic<uint64_t> next{0};
    const uint64_t number = ++next;
    Identity client(kDoorIdentitySize, '\0');
    client[1] = marker;
    memcpy(&client[2], &number, sizeof number);
    return client;
}

Inbox::Inbox() : wake_(aStreamWake_Create()) {}

Inbox::~Inbox() {
    aStreamWake_Destroy(&wake_);
}

void Inbox::deliver(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    frames_.emplace_back(reinterpret_cast<const char*>(data), size);
    /* A reader that is awake looks at the frames before it sleeps. */
    if (sleeping_) {
        // Cleared here so that several frames delivered before the reader runs raise one signal,
        // not one each.
        sleeping_ = false;
        aStreamWake_Signal(wake_);
    }
}

bool Inbox::take(std::string* frame) {
    std::lock_guard<std::mutex> guard(lock_);
    if (frames_.empty()) return false;
    *frame = std::move(frames_.front());
    frames_.pop_front();
    return true;
}

aErr Inbox::await(uint32_t timeoutMs) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!frames_.empty()) return aErrNone;
        // Set under the same lock as the empty check: a frame arriving after it sees the flag and
        // signals, so no frame slips in unnoticed before the poll.
        sleeping_ = true;
    }
    const aErr err = aStreamWake_Poll(-1, wake_, timeoutMs, nullptr);
    std::lock_guard<std::mutex> guard(lock_);
    sleeping_ = false;
    // A frame that arrived just as the time ran out counts as success, whatever the poll returned.
    if (!frames_.empty()) return aErrNone;
    return err;
}

void Inbox::wake() {
    aStreamWake_Signal(wake_);
}

Identity Door::enter(const std::shared_ptr<Inbox>& inbox) {
    const Identity client = ReservedIdentity(kDoorMarker);
    std::lock_guard<std::mutex> guard(inboxLock_);
    inboxes_[client] = inbox;
    return client;
}

void Door::leave(const Identity& client) {
    std::lock_guard<std::mutex> guard(inboxLock_);
    inboxes_.erase(client);
}

void Door::send(const Identity& client, const uint8_t* frame, size_t size) {
    std::lock_guard<std::mutex> guard(serverLock_);
    // The handler runs with serverLock_ held, which is what makes close() wait for it. It must
    // therefore not call send() or close() on this door, as the mutex is not recursive.
    if (server_) handler_(server_, client, frame, size);
}

bool Door::route(const Identity& client, const uint8_t* data, size_t size) {
    if (!IsDoorIdentity(client)) return false;
    std::shared_ptr<Inbox> inbox;
    {
        std::lock_guard<std::mutex> guard(inboxLock_);
        auto it = inboxes_.find(client);
        if (it != inboxes_.end()) inbox = it->second.lock();
    }
    /* A client that has left gets nothing, like a peer that hung up. */
    if (inbox) inbox->deliver(data, size);
    return true;
}

void Door::close() {
    std::lock_guard<std::mutex> guard(serverLock_);
    server_ = nullptr;
}

std::shared_ptr<Door> OpenDoor(uint32_t address, uint32_t port, DoorHandler handler, void* server) {
    std::lock_guard<std::mutex> guard(sDoorsLock());
    std::shared_ptr<Door>& slot = sDoors()[{address, port}];
    if (slot) return nullptr;
    slot = std::make_shared<Door>(handler, server);
    return slot;
}

void CloseDoor(const std::shared_ptr<Door>& door) {
    if (!door) return;
    {
        std::lock_guard<std::mutex> guard(sDoorsLock());
        for (auto it = sDoors().begin(); it != sDoors().end(); ++it) {
            if (it->second == door) {
                sDoors().erase(it);
                break;
            }
        }
    }
    // Called after the list lock is released, because it may wait for a running handler and would
    // otherwise hold up every lookup.
    door->close();
}

std::shared_ptr<Door> FindDoor(uint32_t address, uint32_t port) {
    std::lock_guard<std::mutex> guard(sDoorsLock());
    auto it = sDoors().find({address, port});
    return it == sDoors().end() ? nullptr : it->second;
}

}  // namespace aserver
