#include "StopRequest.h"

#include <signal.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// Lock-free, so the handler may set it and any device thread read it.
std::atomic<int> s_requested{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores into it");

// Device threads open scopes of their own while the fleet runner holds the
// outermost one: the depth and the handler change together under the lock.
std::mutex s_scope_mutex;
int s_depth = 0;
struct sigaction s_previous;

void sOnInterrupt(int) {
    s_requested.store(1);
}

}  // namespace

StopScope::StopScope() {
    std::lock_guard<std::mutex> lock(s_scope_mutex);
    if (s_depth++ > 0) return;
    s_requested.store(0);
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = sOnInterrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait in progress ends early and the loop around it
    // looks at the request.
    sigaction(SIGINT, &action, &s_previous);
}

StopScope::~StopScope() {
    std::lock_guard<std::mutex> lock(s_scope_mutex);
    if (--s_depth > 0) return;
    sigaction(SIGINT, &s_previous, nullptr);
}

bool StopRequested() {
    return s_requested.load() != 0;
}
