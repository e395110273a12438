#include "aBroker.h"

#include <atomic>

namespace {

/* Constant-initialised: set by the broker library's start-up code, read
 * from any thread after main has begun. */
std::atomic<const aBrokerEntries*> sEntries{nullptr};

}  // namespace

void aBroker_Install(const aBrokerEntries* entries) {
    sEntries.store(entries, std::memory_order_release);
}

bool aBroker_Present(void) {
    return sEntries.load(std::memory_order_acquire) != nullptr;
}

aErr aBroker_CreateClientStream(uint32_t address, uint32_t port, aStream** stream) {
    const aBrokerEntries* broker = sEntries.load(std::memory_order_acquire);
    if (!broker) {
        if (stream) *stream = nullptr;
        return aErrUnimplemented;
    }
    return broker->createClientStream(address, port, stream);
}

uint32_t aBroker_CreateServer(uint32_t link, uint32_t* port, uint32_t* interfaceAddress,
                              bool localOnly) {
    const aBrokerEntries* broker = sEntries.load(std::memory_order_acquire);
    return broker ? broker->createServer(link, port, interfaceAddress, localOnly) : 0;
}

uint8_t aBroker_EnumerateModules(aDiscoveryModuleFoundProc callback, void* reference,
                                 uint32_t networkInterface) {
    const aBrokerEntries* broker = sEntries.load(std::memory_order_acquire);
    return broker ? broker->enumerateModules(callback, reference, networkInterface) : 0;
}
