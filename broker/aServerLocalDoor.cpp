#include "aServerLocalDoor.h"

#include <stdio.h>

#include <memory>
#include <vector>

#include "aDebugging.h"
#include "aLocalSocket.h"
#include "aStreamWake.h"

namespace aserver {

namespace {

constexpr char kLocalMarker = 'L';
/* Client frames are at most 30 bytes; a longer one is dropped whole. */
constexpr size_t kFrameCapacity = 64;
/* Frames taken from one client, and connections taken, per wake-up, so
 * that none starves the others; the rest wait for the next round. */
constexpr int kFramesPerTurn = 32;
/* The thread's longest sleep: a stop wakes it at once anyway. */
constexpr uint32_t kIdleWaitMs = 1000;

bool sIsLocalIdentity(const Identity& client) {
    return IsReservedIdentity(client) && client[1] == kLocalMarker;
}

}  // namespace

std::string LocalDoorName(uint32_t address, uint32_t port) {
    char name[48];
    snprintf(name, sizeof name, "tessaroid-broker-%08X-%u", static_cast<unsigned>(address),
             static_cast<unsigned>(port));
    return name;
}

LocalDoor::~LocalDoor() {
    stop();
    closeClients();
    aLocalSocket_Close(&listener_);
    aStreamWake_Destroy(&wake_);
}

bool LocalDoor::open(uint32_t address, uint32_t port) {
    listener_ = aLocalSocket_Listen(LocalDoorName(address, port).c_str());
    wake_ = aStreamWake_Create();
    if (listener_ >= 0 && wake_ >= 0) thread_ = aThread_Create(sRun, this);
    if (thread_) return true;
    aLocalSocket_Close(&listener_);
    aStreamWake_Destroy(&wake_);
    return false;
}

void LocalDoor::stop() {
    if (!thread_) return;
    stopping_ = true;
    aStreamWake_Signal(wake_);
    aThread_Destroy(&thread_);
    /* Nobody new gets in. */
    aLocalSocket_Close(&listener_);
}

bool LocalDoor::route(const Identity& client, const uint8_t* data, size_t size) {
    if (!sIsLocalIdentity(client)) return false;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = clients_.find(client);
    /* A client that has gone gets nothing, like a peer that hung up. */
    if (it != clients_.end() && aLocalSocket_Send(it->second, data, size, 0) != aErrNone)
        aDebugging_Printf(aDEBUG_SERVER, "Failed to send packet out!");
    return true;
}

void* LocalDoor::sRun(void* door) {
    static_cast<LocalDoor*>(door)->run();
    return nullptr;
}

void LocalDoor::run() {
    std::vector<int> sockets;
    std::vector<Identity> owners;
    while (!stopping_) {
        /* Only this thread changes the clients: no lock to read them. */
        sockets.assign({wake_, listener_});
        owners.assign(2, Identity());
        for (const auto& client : clients_) {
            sockets.push_back(client.second);
            owners.push_back(client.first);
        }
        std::unique_ptr<bool[]> ready(new bool[sockets.size()]);
        const aErr err =
            aLocalSocket_Poll(sockets.data(), ready.get(), sockets.size(), kIdleWaitMs);
        if (err == aErrIO) {
            aDebugging_Printf(aDEBUG_SERVER, "local door: poll failed\n");
            break;
        }
        if (stopping_) break;
        if (err != aErrNone) continue;
        if (ready[0]) aStreamWake_Take(wake_);
        if (ready[1]) acceptWaiting();
        for (size_t i = 2; i < sockets.size(); ++i) {
            if (!ready[i] || readFrom(owners[i], sockets[i])) continue;
            std::lock_guard<std::mutex> guard(lock_);
            clients_.erase(owners[i]);
            aLocalSocket_Close(&sockets[i]);
        }
    }
}

void LocalDoor::acceptWaiting() {
    for (int i = 0; i < kFramesPerTurn; ++i) {
        const int socket = aLocalSocket_Accept(listener_);
        if (socket < 0) return;
        std::lock_guard<std::mutex> guard(lock_);
        clients_[ReservedIdentity(kLocalMarker)] = socket;
    }
}

bool LocalDoor::readFrom(const Identity& client, int socket) {
    uint8_t frame[kFrameCapacity];
    for (int i = 0; i < kFramesPerTurn; ++i) {
        size_t size = 0;
        const aErr err = aLocalSocket_Receive(socket, frame, sizeof frame, &size);
        if (err == aErrNotReady) return true;
        if (err != aErrNone) return false;
        if (size <= sizeof frame) handler_(server_, client, frame, size);
    }
    return true;
}

void LocalDoor::closeClients() {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& client : clients_) aLocalSocket_Close(&client.second);
    clients_.clear();
}

}  // namespace aserver
