#include "aCzmq.h"

#include <czmq.h>
#include <stdio.h>

#include <mutex>
#include <set>
#include <utility>

void aCzmq_Prepare(void) {
    static std::once_flag once;
    /* Before zsys_init runs: with a null handler it never installs its own. */
    std::call_once(once, [] { zsys_handler_set(nullptr); });
}

namespace {

using Served = std::pair<uint32_t, uint32_t>;

std::mutex& sServedLock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}

std::set<Served>& sServed() {
    static std::set<Served>* served = new std::set<Served>();
    return *served;
}

}  // namespace

void aCzmq_InProcessName(uint32_t address, uint32_t port, char* name) {
    snprintf(name, aCZMQ_INPROC_NAME_SIZE, "inproc://tessaroid-server-%08X-%u",
             static_cast<unsigned>(address), static_cast<unsigned>(port));
}

void aCzmq_ServeInProcess(uint32_t address, uint32_t port, bool serving) {
    std::lock_guard<std::mutex> guard(sServedLock());
    if (serving)
        sServed().insert({address, port});
    else
        sServed().erase({address, port});
}

bool aCzmq_IsServedInProcess(uint32_t address, uint32_t port) {
    std::lock_guard<std::mutex> guard(sServedLock());
    return sServed().count({address, port}) != 0;
}
