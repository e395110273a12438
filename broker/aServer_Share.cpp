/* Sharing a running direct link: a packet server on it, a client link to
 * that server, and the module details the server advertises, asked
 * through the client link. Only the link engine's public calls are used. */

#include "aDebugging.h"
#include "aLink.h"
#include "aProtocol.h"
#include "aServer_ZeroMQ.h"
#include "aTime.h"
#include "aUEI.h"

namespace {

// Applies to each answer separately. One configuration attempt asks up to two questions, so it can
// wait about two seconds.
constexpr uint32_t kQueryWaitMs = 1000;
constexpr int kConfigureAttempts = 5;
constexpr uint32_t kConfigureRetryMs = 10;

// Adapts the typed destroy function to the untyped callback that aLink_AttachServer takes.
void sDestroyServer(void** server) {
    aServer_Destroy(reinterpret_cast<aServer**>(server));
}

void sDetachServer(uint32_t link, aServer** server) {
    // The link lets go of the server before it is destroyed, so it is not left holding a dead
    // pointer.
    aLink_AttachServer(link, nullptr, nullptr);
    aServer_Destroy(server);
}

// Sends one packet built from the arguments. The packet is destroyed here whether or not the link
// accepted it, and an empty packet still passes a valid data pointer.
aErr sSend(uint32_t link, uint8_t address, uint8_t length, const uint8_t* data) {
    const uint8_t none = 0;
    aPacket* packet = aPacket_CreateWithData(address, length, data ? data : &none);
    if (!packet) return aErrMemory;
    const aErr err = aLink_PutPacket(link, packet);
    aPacket_Destroy(&packet);
    return err;
}

}  // namespace

aErr _aLink_GetModuleAddress(uint32_t link, uint8_t* address) {
    if (!address) return aErrParam;
    aErr err = sSend(link, aLINK_SYNC_ADDRESS, 0, nullptr);
    if (err != aErrNone) return err;
    aPacket* answer = aLink_AwaitPacket(link, kQueryWaitMs);
    if (!answer) return aErrTimeout;
    // The module answers with an empty packet that carries its own address. Any data, or address
    // 0, is an error and leaves *address unchanged.
    err = answer->dataSize == 0 && answer->address != 0 ? aErrNone : aErrIO;
    if (err == aErrNone) *address = answer->address;
    aPacket_Destroy(&answer);
    return err;
}

aErr _aLink_GetModel(uint32_t link, uint8_t moduleAddress, uint8_t* model) {
    if (!model) return aErrParam;
    const uint8_t request[3] = {cmdSYSTEM, ueiOPTION_GET | sysMODEL, ueiSPECIFIER_REQUEST | 0};
    aErr err = sSend(link, moduleAddress, sizeof request, request);
    if (err != aErrNone) return err;
    aPacket* answer = aLink_AwaitPacket(link, kQueryWaitMs);
    if (!answer) return aErrTimeout;
    // The answer must be four bytes from the module asked, starting with the command; the model is
    // its last byte, data[3].
    err = answer->dataSize == 4 && answer->address == moduleAddress && answer->data[0] == cmdSYSTEM
              ? aErrNone
              : aErrIO;
    if (err == aErrNone) *model = answer->data[3];
    aPacket_Destroy(&answer);
    return err;
}

aErr _aLink_ConfigureServerDetails(uint32_t link, aServer* server) {
    uint8_t address = 0;
    aErr err = _aLink_GetModuleAddress(link, &address);
    // Set even when the query failed, in which case the address is 0. The model is set only after
    // both queries succeed, so discovery stays quiet until then.
    aServer_SetModuleAddress(server, address);
    if (err == aErrNone) {
        uint8_t model = 0;
        err = _aLink_GetModel(link, address, &model);
        if (err == aErrNone) aServer_SetModel(server, model);
    }
    if (err != aErrNone) aServer_FlushFIFO(server);
    return err;
}

uint32_t aLink_CreateServer(uint32_t link, uint32_t* port, uint32_t* interfaceAddress,
                            bool localOnly) {
    if (!link || !port || !interfaceAddress) return 0;
    aServer* server = aServer_Create(link, *interfaceAddress, localOnly);
    if (!server) return 0;
    // Until this succeeds the server belongs to this function and is destroyed directly.
    // Afterwards it must be detached from the link first, as sDetachServer does.
    if (aLink_AttachServer(link, server, sDestroyServer) != aErrNone) {
        aServer_Destroy(&server);
        return 0;
    }
    uint16_t serverPort = 0;
    uint32_t served = 0;
    uint32_t client = 0;
    // The calls run in order and stop at the first failure, which leaves client at 0.
    if (aServer_Start(server) == aErrNone && aServer_GetPort(server, &serverPort) == aErrNone &&
        aServer_GetInterface(server, &served) == aErrNone)
        client = aLink_CreateClient(served, serverPort, 0);
    // With a client, any error value lets the loop start; without one, the loop is skipped and the
    // connection error is reported.
    aErr err = client ? aErrUnknown : aErrConnection;
    for (int attempt = 0; client && err != aErrNone && attempt < kConfigureAttempts; ++attempt) {
        // No pause before the first attempt, so five failed attempts add 4 x 10 ms to the time
        // spent on the queries.
        if (attempt) aTime_MSSleep(kConfigureRetryMs);
        err = _aLink_ConfigureServerDetails(client, server);
    }
    if (err != aErrNone) {
        aDebugging_Printf(aDEBUG_LINK, "link %u: Failed to create server (%s)", link,
                          aError_GetErrorText(err));
        // The client goes before the server it is connected to. On this path the caller's port and
        // interface address keep their old values.
        if (client) aLink_Destroy(&client);
        sDetachServer(link, &server);
        return 0;
    }
    /* The client link now holds the direct link's use. */
    aLink_HandOverUse(client, link);
    *port = serverPort;
    *interfaceAddress = served;
    aDebugging_Printf(aDEBUG_LINK, "link %u: shared through client link %u", link, client);
    return client;
}
