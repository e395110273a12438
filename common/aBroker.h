#ifndef TESSAROID_ABROKER_H
#define TESSAROID_ABROKER_H

/* The packet server broker as the rest of the library reaches it. The
 * broker (ZeroMQ, CZMQ) is a library of its own, tessaroid_broker: a
 * program that links it gets its entry points installed before main, and
 * one that does not (the update tool) loads neither ZeroMQ nor CZMQ. Without
 * the broker a network client stream cannot be made, a direct link cannot
 * be shared and no broker is found. */

#include <stdbool.h>
#include <stdint.h>

#include "aError.h"
#include "aStream.h"
#include "discover.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aBrokerEntries {
    /* aStream_CreateClient (aStream_ZeroMQClient.h). */
    aErr (*createClientStream)(uint32_t address, uint32_t port, aStream** stream);
    /* aLink_CreateServer (aServer_ZeroMQ.h). */
    uint32_t (*createServer)(uint32_t link, uint32_t* port, uint32_t* interfaceAddress,
                             bool localOnly);
    /* aDiscovery_Enumerate_ZorvexModules (discoverNetwork.h). */
    uint8_t (*enumerateModules)(aDiscoveryModuleFoundProc callback, void* reference,
                                uint32_t networkInterface);
} aBrokerEntries;

/* Installs the broker's entry points (the broker library does, once). */
void aBroker_Install(const aBrokerEntries* entries);

/* Whether a broker is installed. */
bool aBroker_Present(void);

/* A network client stream to the server at address and port;
 * aErrUnimplemented (*stream null) without a broker. */
aErr aBroker_CreateClientStream(uint32_t address, uint32_t port, aStream** stream);

/* Shares a running direct link through a new packet server and returns the
 * client link to it; 0 without a broker. */
uint32_t aBroker_CreateServer(uint32_t link, uint32_t* port, uint32_t* interfaceAddress,
                              bool localOnly);

/* Searches for modules shared by brokers; 0 found without a broker. */
uint8_t aBroker_EnumerateModules(aDiscoveryModuleFoundProc callback, void* reference,
                                 uint32_t networkInterface);

#ifdef __cplusplus
}
#endif

#endif
