#include "aStream.h"

#include <stdlib.h>
#include <string.h>

#include "aFile.h"

struct aStream {
    aStreamGetProc get;
    aStreamPutProc put;
    aStreamWriteProc write;
    aStreamDeleteProc deleteProc;
    aStreamAwaitProc await;
    aStreamWakeProc wake;
    aStreamLossesProc losses;
    void* transport;
    uint8_t* pushBack; /* ring buffer, null until first used */
    size_t count;
    size_t capacity;
    size_t head; /* next byte to hand out */
    size_t tail; /* where the next given-back byte goes */
    uint16_t check;
};

namespace {

/* Reads of up to this many bytes use a scratch buffer on the stack; the
 * link engine reads one byte at a time. */
constexpr size_t kStackScratch = 256;

// When the heap request fails data() is null, which callers test before use. Copying is deleted
// because data_ may point into the object's own local_; heap_ must stay declared before data_,
// which is initialised from it.
class Scratch {
   public:
    explicit Scratch(size_t size)
        : heap_(size > kStackScratch ? static_cast<uint8_t*>(malloc(size)) : nullptr),
          data_(size > kStackScratch ? heap_ : local_) {}
    ~Scratch() { free(heap_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    uint8_t* data() const { return data_; }

   private:
    uint8_t local_[kStackScratch];
    uint8_t* heap_;
    uint8_t* data_;
};

bool sValid(const aStream* stream) {
    return stream && stream->check == aSTREAMCHECK;
}

/* Next byte: given-back bytes first, then the transport. */
aErr sNextByte(aStream* stream, uint8_t* byte) {
    if (stream->count) {
        *byte = stream->pushBack[stream->head];
        stream->head = (stream->head + 1) % stream->capacity;
        stream->count--;
        return aErrNone;
    }
    return stream->get(byte, stream->transport);
}

/* Makes room for at least extra more given-back bytes. */
aErr sReserve(aStream* stream, size_t extra) {
    /* One slot stays free so that head == tail only when empty. */
    if (stream->pushBack && stream->count + extra < stream->capacity) return aErrNone;
    // Grows in whole chunks until a slot is left over, then copies the bytes in reading order to
    // the start of the new buffer, which undoes any wrap. The old ring is untouched when malloc
    // fails.
    size_t capacity = stream->capacity;
    while (capacity <= stream->count + extra) capacity += aSTREAMBUFCHUNK;
    uint8_t* grown = static_cast<uint8_t*>(malloc(capacity));
    if (!grown) return aErrMemory;
    for (size_t i = 0; i < stream->count; ++i)
        grown[i] = stream->pushBack[(stream->head + i) % stream->capacity];
    free(stream->pushBack);
    stream->pushBack = grown;
    stream->capacity = capacity;
    stream->head = 0;
    stream->tail = stream->count;
    return aErrNone;
}

/* Puts bytes taken from the stream back in front of everything it still
 * holds, so that they are read again next, in their order. */
aErr sUnread(aStream* stream, const uint8_t* bytes, size_t length) {
    if (length == 0) return aErrNone;
    const aErr err = sReserve(stream, length);
    if (err != aErrNone) return err;
    // Adding the capacity first keeps the unsigned subtraction from wrapping below zero. With
    // capacity 8, head 2 and 3 bytes, head becomes 7 and the bytes land in slots 7, 0 and 1; tail
    // does not move.
    stream->head = (stream->head + stream->capacity - length % stream->capacity) % stream->capacity;
    for (size_t i = 0; i < length; ++i)
        stream->pushBack[(stream->head + i) % stream->capacity] = bytes[i];
    stream->count += length;
    return aErrNone;
}

/* Index of the longest proper suffix of pending[0..matched) that is also a
 * prefix of the separator: how much of a broken partial match still counts. */
size_t sFallback(const uint8_t* separator, size_t matched) {
    // The pending bytes equal the start of the separator, so the separator can be compared with
    // itself. For aab with 2 matched, keep 1 compares a with a and is returned. matched must be at
    // least 1, or matched - 1 would wrap.
    for (size_t keep = matched - 1; keep > 0; --keep) {
        if (memcmp(separator, separator + matched - keep, keep) == 0) return keep;
    }
    return 0;
}

}  // namespace

aStream* aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                        aStreamDeleteProc deleteProc, void* transport) {
    // calloc leaves the ring empty and the await and wake callbacks unset. Null callbacks are
    // accepted here; a missing get or put shows as aErrMode in the call that needs it. On failure
    // the transport stays with the caller.
    aStream* stream = static_cast<aStream*>(calloc(1, sizeof(aStream)));
    if (!stream) return NULL;
    stream->get = get;
    stream->put = put;
    stream->write = write;
    stream->deleteProc = deleteProc;
    stream->transport = transport;
    stream->check = aSTREAMCHECK;
    return stream;
}

bool aStream_IsValid(const aStream* stream) {
    return sValid(stream);
}

void* aStream_GetTransport(const aStream* stream) {
    return sValid(stream) ? stream->transport : NULL;
}

aErr aStream_SetAwait(aStream* stream, aStreamAwaitProc await) {
    if (!sValid(stream)) return aErrParam;
    stream->await = await;
    return aErrNone;
}

aErr aStream_Await(aStream* stream, uint32_t timeoutMs) {
    if (!sValid(stream)) return aErrParam;
    if (stream->count) return aErrNone;
    if (!stream->await) return aErrMode;
    return stream->await(timeoutMs, stream->transport);
}

aErr aStream_SetWake(aStream* stream, aStreamWakeProc wake) {
    if (!sValid(stream)) return aErrParam;
    stream->wake = wake;
    return aErrNone;
}

aErr aStream_SetLosses(aStream* stream, aStreamLossesProc losses) {
    if (!sValid(stream)) return aErrParam;
    stream->losses = losses;
    return aErrNone;
}

aErr aStream_GetLosses(const aStream* stream, uint32_t* count) {
    if (!sValid(stream) || !count) return aErrParam;
    if (!stream->losses) return aErrMode;
    *count = stream->losses(stream->transport);
    return aErrNone;
}

bool aStream_CanWake(const aStream* stream) {
    // A wake-up needs a wait to end, so both callbacks must be set; aStream_Wake itself tests only
    // wake.
    return sValid(stream) && stream->await && stream->wake;
}

aErr aStream_Wake(aStream* stream) {
    if (!sValid(stream)) return aErrParam;
    if (!stream->wake) return aErrMode;
    stream->wake(stream->transport);
    return aErrNone;
}

// Appends at the tail, so the byte is read after those already given back but before anything new
// from the transport. sUnread works at the other end, in front of head.
aErr aStreamBufferChar(aStream* stream, uint8_t byte) {
    if (!sValid(stream)) return aErrParam;
    const aErr err = sReserve(stream, 1);
    if (err != aErrNone) return err;
    stream->pushBack[stream->tail] = byte;
    stream->tail = (stream->tail + 1) % stream->capacity;
    stream->count++;
    return aErrNone;
}

aErr aStream_Read(aStream* stream, void* buffer, size_t length) {
    if (!sValid(stream) || !buffer) return aErrParam;
    if (!stream->get) return aErrMode;
    Scratch scratch(length);
    if (!scratch.data()) return aErrResource;
    size_t got = 0;
    aErr err = aErrNone;
    while (got < length) {
        err = sNextByte(stream, &scratch.data()[got]);
        if (err != aErrNone) break;
        ++got;
    }
    // If 4 bytes are wanted and only 3 have come, those 3 return to the front of the ring and the
    // same call can be made again later. The caller's buffer is still unchanged at this point.
    if (err == aErrNotReady) {
        const aErr back = sUnread(stream, scratch.data(), got);
        return back == aErrNone ? static_cast<aErr>(aErrNotReady) : back;
    }
    if (err != aErrNone && err != aErrEOF) return err;
    memcpy(buffer, scratch.data(), got);
    return err;
}

aErr aStream_Write(aStream* stream, const void* data, size_t length) {
    if (!sValid(stream) || !data) return aErrParam;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // A single byte goes through put even when write is set, so a stream with write alone answers
    // a 1-byte write with aErrMode.
    if (stream->write && length > 1) return stream->write(bytes, length, stream->transport);
    if (!stream->put) return aErrMode;
    for (size_t i = 0; i < length; ++i) {
        const aErr err = stream->put(bytes[i], stream->transport);
        if (err != aErrNone) return err;
    }
    return aErrNone;
}

// Collects bytes up to the separator, which is consumed but neither delivered nor counted in
// *length. Reading also ends when the buffer is full or the input ends. *length stays 0 on any
// error.
aErr aStream_ReadRecord(aStream* stream, void* buffer, size_t* length, size_t bufferSize,
                        const void* separator, size_t separatorLength) {
    if (length) *length = 0;
    if (!sValid(stream) || !buffer || !length || !separator || separatorLength == 0)
        return aErrParam;
    if (!stream->get) return aErrMode;
    const uint8_t* sep = static_cast<const uint8_t*>(separator);
    /* Scratch holds the stored bytes followed by the bytes of a partial
     * separator match, so everything taken can be given back in order. */
    Scratch scratch(bufferSize + separatorLength);
    if (!scratch.data()) return aErrResource;
    uint8_t* data = scratch.data();
    size_t stored = 0;
    size_t matched = 0;
    aErr err = aErrNone;
    bool found = false;
    while (stored < bufferSize) {
        uint8_t byte;
        err = sNextByte(stream, &byte);
        if (err != aErrNone) break;
        data[stored + matched] = byte;
        for (;;) {
            if (data[stored + matched] == sep[matched]) {
                ++matched;
                break;
            }
            if (matched == 0) {
                ++stored;
                break;
            }
            /* Broken partial match: the bytes that can no longer start the
             * separator become data, then the current byte is tried again. */
            const size_t keep = sFallback(sep, matched);
            // With separator aab and input aaab, the third a fails against b with 2 matched and
            // keep is 1. One a becomes data, the same byte then matches the second a, and the b
            // completes the separator, leaving a as the record.
            stored += matched - keep;
            matched = keep;
        }
        if (matched == separatorLength) {
            found = true;
            break;
        }
    }
    if (err == aErrNotReady) {
        const aErr back = sUnread(stream, data, stored + matched);
        return back == aErrNone ? static_cast<aErr>(aErrNotReady) : back;
    }
    if (err != aErrNone && err != aErrEOF) return err;
    /* Without the separator, a pending partial match is data after all;
     * whatever does not fit is given back for the next read. */
    const size_t total = found ? stored : stored + matched;
    const size_t deliver = total < bufferSize ? total : bufferSize;
    // A late mismatch can carry stored past bufferSize. With bufferSize 4, separator xyz and input
    // abcxyd, the d turns x and y into data and stored reaches 6: abcx is delivered, and y and d
    // are given back.
    if (total > deliver) {
        const aErr back = sUnread(stream, data + deliver, total - deliver);
        if (back != aErrNone) return back;
    }
    // Input that ends after some data still yields a normal record; the end is reported only when
    // there is nothing to deliver.
    if (err == aErrEOF && deliver == 0) return aErrEOF;
    memcpy(buffer, data, deliver);
    *length = deliver;
    return aErrNone;
}

aErr aStream_WriteRecord(aStream* stream, const void* data, size_t dataLength,
                         const void* separator, size_t separatorLength) {
    if (!sValid(stream) || !data || !separator || separatorLength == 0) return aErrParam;
    const aErr err = aStream_Write(stream, data, dataLength);
    if (err != aErrNone) return err;
    return aStream_Write(stream, separator, separatorLength);
}

aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t bufferSize,
                               const char* separator) {
    if (!buffer || bufferSize == 0 || !separator) return aErrParam;
    buffer[0] = '\0';
    // One byte of the buffer is kept for the terminator. length becomes nonzero only on success,
    // so a failed read leaves an empty string.
    size_t length = 0;
    const aErr err =
        aStream_ReadRecord(stream, buffer, &length, bufferSize - 1, separator, strlen(separator));
    buffer[length] = '\0';
    return err;
}

aErr aStream_ReadCString(aStream* stream, char* buffer, size_t bufferSize) {
    if (!buffer || bufferSize == 0) return aErrParam;
    buffer[0] = '\0';
    size_t length = 0;
    const uint8_t nul = 0;
    // The separator is the terminator that aStream_WriteCString sends. With a bufferSize of 4 and
    // the text abcdef, this call returns abc and the next one goes on at d.
    const aErr err = aStream_ReadRecord(stream, buffer, &length, bufferSize - 1, &nul, 1);
    buffer[length] = '\0';
    return err;
}

aErr aStream_WriteCString(aStream* stream, const char* text) {
    if (!text) return aErrParam;
    return aStream_Write(stream, text, strlen(text) + 1);
}

aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* separator) {
    if (!text || !separator) return aErrParam;
    return aStream_WriteRecord(stream, text, strlen(text), separator, strlen(separator) + 1);
}

aErr aStream_Flush(aStream* from, aStream* to) {
    if (!sValid(from) || !sValid(to)) return aErrParam;
    if (!from->get || !to->put) return aErrMode;
    // The end of the source counts as success, while aErrNotReady is returned like any other
    // error, with the bytes copied so far already written. Bytes go singly through put, even when
    // the target has a write callback.
    for (;;) {
        uint8_t byte;
        aErr err = sNextByte(from, &byte);
        if (err == aErrEOF) return aErrNone;
        if (err != aErrNone) return err;
        err = to->put(byte, to->transport);
        if (err != aErrNone) return err;
    }
}

// The caller's pointer is cleared before the check, so it is null even after aErrParam for an
// invalid stream. A failing delete callback does not keep the stream alive: its error is returned
// once the memory is freed.
aErr aStream_Destroy(aStream** stream) {
    if (!stream) return aErrParam;
    aStream* s = *stream;
    *stream = NULL;
    if (!sValid(s)) return aErrParam;
    aErr err = aErrNone;
    if (s->deleteProc) err = s->deleteProc(s->transport);
    free(s->pushBack);
    s->check = 0;
    free(s);
    return err;
}

/* File streams. */

namespace {

aErr sFileGet(uint8_t* byte, void* transport) {
    aFile* file = static_cast<aFile*>(transport);
    if (!file || !byte) return aErrIO;
    size_t n = 0;
    const aErr err = aFile_Read(file, byte, 1, &n);
    if (err == aErrEOF) return aErrEOF;
    if (err != aErrNone) return aErrIO;
    // A read that succeeds without yielding a byte counts as the end of the file.
    return n == 1 ? aErrNone : aErrEOF;
}

aErr sFileWrite(const uint8_t* data, size_t length, void* transport) {
    aFile* file = static_cast<aFile*>(transport);
    if (!file || !data) return aErrIO;
    size_t n = 0;
    const aErr err = aFile_Write(file, data, length, &n);
    return err == aErrNone && n == length ? aErrNone : aErrIO;
}

aErr sFilePut(uint8_t byte, void* transport) {
    return sFileWrite(&byte, 1, transport);
}

aErr sFileDelete(void* transport) {
    aFile* file = static_cast<aFile*>(transport);
    if (!file) return aErrIO;
    return aFile_Close(&file);
}

aErr sCreateFile(const char* path, int mode, aStream** stream) {
    if (!stream) return aErrParam;
    aFile* file = aFile_Open(path, mode);
    if (!file) return aErrResource;
    // The mode decides which callbacks exist, so reading an output stream or writing to an input
    // stream gives aErrMode.
    aStream* s = mode == aFileModeRead
                     ? aStream_Create(sFileGet, NULL, NULL, sFileDelete, file)
                     : aStream_Create(NULL, sFilePut, sFileWrite, sFileDelete, file);
    // A failed aStream_Create does not run the delete callback, so the file has to be closed here
    // or it would stay open.
    if (!s) {
        aFile_Close(&file);
        return aErrResource;
    }
    *stream = s;
    return aErrNone;
}

}  // namespace

aErr aStream_CreateFileInput(const char* path, aStream** stream) {
    return sCreateFile(path, aFileModeRead, stream);
}

aErr aStream_CreateFileOutput(const char* path, aStream** stream) {
    return sCreateFile(path, aFileModeWrite, stream);
}

namespace {

// The index is the baud code, so the order matters to both conversions below: code 2 is 9600 and
// code 6 is 115200.
const uint32_t kBaudRates[aSTREAM_BAUD_CODES] = {2400,  4800,  9600,   19200,
                                                 38400, 57600, 115200, 230400};

}  // namespace

uint32_t aStream_BaudRate(uint32_t baudCode) {
    return baudCode < aSTREAM_BAUD_CODES ? kBaudRates[baudCode] : 0;
}

// Only an exact rate from the table is accepted: 19200 gives 3, while 14400 gives aErrParam and
// leaves *baudCode unchanged.
aErr aStream_BaudCode(uint32_t baudRate, uint32_t* baudCode) {
    if (!baudCode) return aErrParam;
    for (uint32_t code = 0; code < aSTREAM_BAUD_CODES; ++code) {
        if (kBaudRates[code] == baudRate) {
            *baudCode = code;
            return aErrNone;
        }
    }
    return aErrParam;
}
