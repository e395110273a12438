#include "aCzmq.h"

#include <czmq.h>

#include <mutex>

void aCzmq_Prepare(void) {
    static std::once_flag once;
    /* Before zsys_init runs: with a null handler it never installs its own. */
    std::call_once(once, [] { zsys_handler_set(nullptr); });
}
