#include "aStream_CobsEncoding.h"

#include <stdlib.h>
#include <string.h>

#include "aPacket.h"
#include "cobs.h"
#include "crc8.h"

namespace {

constexpr size_t kRawMax = aPACKET_MAX_WIRE + 1;          /* packet + CRC: 31 */
constexpr size_t kEncodedMax = COBS_ENCODED_MAX(kRawMax); /* 32 */
constexpr size_t kFrameMax = kEncodedMax + 1;             /* with the delimiter: 33 */

/* The reading side (get) and the writing side (write) use disjoint fields,
 * so one thread may read while another writes. */
struct CobsStream {
    aStreamGetProc get;
    aStreamPutProc put;
    aStreamWriteProc write;
    aStreamDeleteProc deleteProc;
    aStreamAwaitProc await; /* the transport's, when it has one */
    aStreamWakeProc wake;   /* likewise */
    void* transport;
    uint16_t check;
    /* receive side */
    uint8_t frame[kEncodedMax];
    bool pending;  /* a decoded packet is being handed out */
    bool overlong; /* the frame being collected outgrew the buffer */
    size_t index;  /* next decoded byte to hand out */
    size_t count;  /* bytes collected, or decoded bytes to hand out */
    /* send side */
    aPacket* assembling;
    uint8_t sendFrame[kFrameMax];
    size_t sendLength;
};

bool sValid(const CobsStream* s) {
    return s && s->check == aCOBS_STREAM_CHECK;
}

/* Checks the collected frame and makes it the pending packet. */
aErr sEndFrame(CobsStream* s) {
    const bool overlong = s->overlong;
    const size_t collected = s->count;
    s->count = 0;
    s->overlong = false;
    /* A frame longer than any packet's cannot be one; cut short it might
     * still pass the checks below. */
    if (overlong) return aErrPacket;
    const size_t decoded = cobs_decode_inplace(s->frame, collected);
    if (decoded <= 2 || static_cast<size_t>(s->frame[1]) + 3 != decoded ||
        !crc8_check(s->frame, decoded - 1, s->frame[decoded - 1]))
        return aErrPacket;
    s->pending = true;
    s->index = 0;
    s->count = decoded - 1; /* the CRC is not handed out */
    return aErrNotReady;
}

aErr sCobsGet(uint8_t* byte, void* transport) {
    CobsStream* s = static_cast<CobsStream*>(transport);
    if (!sValid(s) || !byte) return aErrParam;
    if (s->pending) {
        *byte = s->frame[s->index++];
        if (s->index >= s->count) {
            s->pending = false;
            s->count = 0;
        }
        return aErrNone;
    }
    if (!s->get) return aErrMode;
    uint8_t in;
    const aErr err = s->get(&in, s->transport);
    /* Failures other than "nothing yet" pass through: a vanished device
     * must not look like a quiet one. */
    if (err != aErrNone) return err;
    if (in != 0) {
        if (s->count < kEncodedMax)
            s->frame[s->count++] = in;
        else
            s->overlong = true;
        return aErrNotReady;
    }
    if (s->count == 0 && !s->overlong) return aErrNotReady; /* delimiter run */
    return sEndFrame(s);
}

/* Frames the complete assembling packet and hands it to the transport. */
aErr sSendPacket(CobsStream* s) {
    size_t length = 0;
    const aErr err = aPacket_GetBytes(s->assembling, s->sendFrame, sizeof s->sendFrame, &length);
    aPacket_Reset(s->assembling);
    if (err != aErrNone) return err;
    s->sendFrame[length] = crc8_create(s->sendFrame, length);
    length = cobs_encode_inplace(s->sendFrame, length + 1);
    s->sendFrame[length++] = 0x00;
    s->sendLength = length;
    if (!s->write) return aErrMode;
    return s->write(s->sendFrame, s->sendLength, s->transport);
}

aErr sCobsWrite(const uint8_t* data, size_t length, void* transport) {
    CobsStream* s = static_cast<CobsStream*>(transport);
    if (!sValid(s) || (!data && length)) return aErrParam;
    aErr result = aErrNone;
    for (size_t i = 0; i < length; ++i) {
        if (aPacket_AddByte(s->assembling, data[i]) != aErrNone) {
            aPacket_Reset(s->assembling); /* refused: the byte is dropped */
            continue;
        }
        if (aPacket_IsComplete(s->assembling)) {
            /* Keep going after a failure; report the last one at the end. */
            const aErr err = sSendPacket(s);
            if (err != aErrNone) result = err;
        }
    }
    return result;
}

aErr sCobsPut(uint8_t byte, void* transport) {
    CobsStream* s = static_cast<CobsStream*>(transport);
    if (!sValid(s)) return aErrParam;
    if (!s->put) return aErrMode;
    return s->put(byte, s->transport);
}

/* A decoded packet still being handed out is ready at once; otherwise the
 * transport waits for the next framed bytes. */
aErr sCobsAwait(uint32_t timeoutMs, void* transport) {
    CobsStream* s = static_cast<CobsStream*>(transport);
    if (!sValid(s)) return aErrParam;
    if (s->pending) return aErrNone;
    if (!s->await) return aErrMode;
    return s->await(timeoutMs, s->transport);
}

void sCobsWake(void* transport) {
    CobsStream* s = static_cast<CobsStream*>(transport);
    if (sValid(s) && s->wake) s->wake(s->transport);
}

aErr sCobsDelete(void* transport) {
    CobsStream* s = static_cast<CobsStream*>(transport);
    if (!sValid(s)) return aErrParam;
    aErr err = aErrNone;
    if (s->deleteProc) err = s->deleteProc(s->transport);
    aPacket_Destroy(&s->assembling);
    s->check = 0;
    free(s);
    return err;
}

/* Adapters that let a framing stream sit on another aStream. */
aErr sStreamGet(uint8_t* byte, void* inner) {
    return aStream_Read(static_cast<aStream*>(inner), byte, 1);
}
aErr sStreamPut(uint8_t byte, void* inner) {
    return aStream_Write(static_cast<aStream*>(inner), &byte, 1);
}
aErr sStreamWrite(const uint8_t* data, size_t length, void* inner) {
    return aStream_Write(static_cast<aStream*>(inner), data, length);
}
aErr sStreamAwait(uint32_t timeoutMs, void* inner) {
    return aStream_Await(static_cast<aStream*>(inner), timeoutMs);
}
void sStreamWake(void* inner) {
    aStream_Wake(static_cast<aStream*>(inner));
}
aErr sStreamDelete(void* inner) {
    aStream* stream = static_cast<aStream*>(inner);
    return aStream_Destroy(&stream);
}

}  // namespace

aErr aStream_CreateCobsEncoding(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                                aStreamDeleteProc deleteProc, void* transport, aStream** stream) {
    if (!stream) return aErrParam;
    CobsStream* s = static_cast<CobsStream*>(calloc(1, sizeof(CobsStream)));
    if (!s) return aErrMemory;
    s->assembling = aPacket_Create();
    if (!s->assembling) {
        free(s);
        return aErrMemory;
    }
    s->get = get;
    s->put = put;
    s->write = write;
    s->deleteProc = deleteProc;
    s->transport = transport;
    s->check = aCOBS_STREAM_CHECK;
    aStream* created = aStream_Create(sCobsGet, sCobsPut, sCobsWrite, sCobsDelete, s);
    if (!created) {
        aPacket_Destroy(&s->assembling);
        s->check = 0;
        free(s);
        return aErrResource;
    }
    *stream = created;
    return aErrNone;
}

aErr aStream_CreateSerial_Packetized(const char* path, uint32_t baudCode, uint32_t parity,
                                     uint32_t dataBits, uint32_t stopBits, aStream** stream) {
    if (!stream) return aErrParam;
    aStream* serial = nullptr;
    aErr err = aStream_CreateSerial(path, baudCode, parity, dataBits, stopBits, &serial);
    if (err != aErrNone) return err;
    err = aStream_CreateCobsEncoding(sStreamGet, sStreamPut, sStreamWrite, sStreamDelete, serial,
                                     stream);
    if (err != aErrNone) {
        aStream_Destroy(&serial);
        return err;
    }
    /* Framed reads can wait on the port underneath, and a stop can end
     * that wait. */
    CobsStream* framed = static_cast<CobsStream*>(aStream_GetTransport(*stream));
    framed->await = sStreamAwait;
    framed->wake = sStreamWake;
    aStream_SetAwait(*stream, sCobsAwait);
    aStream_SetWake(*stream, sCobsWake);
    return aErrNone;
}
