#include "StopRequest.h"

#include <signal.h>

#include <cstring>

namespace {

volatile sig_atomic_t s_requested = 0;
int s_depth = 0;
struct sigaction s_previous;

void sOnInterrupt(int) {
    s_requested = 1;
}

}  // namespace

StopScope::StopScope() {
    if (s_depth++ > 0) return;
    s_requested = 0;
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = sOnInterrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait in progress ends early and the loop around it
    // looks at the request.
    sigaction(SIGINT, &action, &s_previous);
}

StopScope::~StopScope() {
    if (--s_depth > 0) return;
    sigaction(SIGINT, &s_previous, nullptr);
}

bool StopRequested() {
    return s_requested != 0;
}
