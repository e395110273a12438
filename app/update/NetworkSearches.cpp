/*
 * Repeats TCP/IP searches on one background thread and keeps the newest result until take()
 * collects it. Each search gathers its answers in a list of its own, which is published under
 * lock_ only once the search has ended. The same lock guards the stop flag, which the search reads
 * at each answer.
 */
#include "NetworkSearches.h"

#include <chrono>

#include "discover.h"

static_assert(NetworkSearches::kPeriodMs == DISCOVERY_TCPIP_QUIET_MS + NetworkSearches::kPauseMs,
              "the period told is a quiet search and the pause");

namespace {

struct Search {
    std::vector<NetworkSearches::Found> found;
    const bool* stopping;
    std::mutex* lock;
};

bool sAnswered(const linkSpec* spec, bool* found, void* reference) {
    Search& search = *static_cast<Search*>(reference);
    NetworkSearches::Found unit;
    unit.serial = spec->serial_num;
    unit.model = spec->model;
    search.found.push_back(unit);
    *found = true;
    std::lock_guard<std::mutex> hold(*search.lock);
    return !*search.stopping;
}

}  // namespace

// thread_ is declared last, so the lock, the flags and the list exist before run() uses them.
NetworkSearches::NetworkSearches() : thread_([this] { run(); }) {}

NetworkSearches::~NetworkSearches() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool NetworkSearches::take(std::vector<Found>* found) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!ready_) return false;
    ready_ = false;
    *found = std::move(latest_);
    latest_.clear();
    return true;
}

void NetworkSearches::run() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_) {
        // Released for the search because sAnswered takes the same lock; holding it would deadlock
        // at the first answer.
        hold.unlock();
        Search search{{}, &stopping_, &lock_};
        aDiscovery_EnumerateModules(TCPIP, sAnswered, &search, 0);
        hold.lock();
        if (stopping_) break;
        // Replaces a result nobody took, so results do not pile up.
        latest_ = std::move(search.found);
        ready_ = true;
        wake_.wait_for(hold, std::chrono::milliseconds(kPauseMs), [this] { return stopping_; });
    }
}
