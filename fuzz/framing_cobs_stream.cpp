// Receive side of the serial framing stream on arbitrary line bytes: every
// packet handed out is well formed and survives being framed again.

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "aStream_CobsEncoding.h"
#include "fuzz_framing_entries.h"

namespace {

struct Line {
    const uint8_t* data;
    size_t size;
    size_t at;
    std::vector<uint8_t> written;
};

aErr sGet(uint8_t* byte, void* ref) {
    Line* line = static_cast<Line*>(ref);
    if (line->at >= line->size) return aErrEOF;
    *byte = line->data[line->at++];
    return aErrNone;
}
aErr sWrite(const uint8_t* data, size_t length, void* ref) {
    Line* line = static_cast<Line*>(ref);
    line->written.insert(line->written.end(), data, data + length);
    return aErrNone;
}
aErr sPut(uint8_t byte, void* ref) {
    return sWrite(&byte, 1, ref);
}

// All packets a framing stream reads from the line, serialised.
std::vector<std::vector<uint8_t>> sReadAll(Line& line) {
    std::vector<std::vector<uint8_t>> packets;
    aStream* framed = nullptr;
    if (aStream_CreateCobsEncoding(sGet, sPut, sWrite, nullptr, &line, &framed) != aErrNone)
        abort();
    std::vector<uint8_t> current;
    // Each line byte costs at most one get, each packet byte one more.
    for (size_t budget = 3 * line.size + 8; budget > 0; --budget) {
        uint8_t byte;
        const aErr err = aStream_Read(framed, &byte, 1);
        if (err == aErrEOF) break;
        if (err != aErrNone) {
            if (err != aErrNotReady && err != aErrPacket) abort();
            continue;
        }
        current.push_back(byte);
        if (current.size() == 2 && current[1] > 28) abort();
        if (current.size() >= 2 && current.size() == 2u + current[1]) {
            packets.push_back(current);
            current.clear();
        }
    }
    if (!current.empty()) abort();  // a packet is handed out whole or not at all
    aStream_Destroy(&framed);
    return packets;
}

}  // namespace

int FuzzCobsStream(const uint8_t* data, size_t size) {
    uint8_t* copy = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (!copy) abort();
    memcpy(copy, data, size);
    Line in{copy, size, 0, {}};
    const std::vector<std::vector<uint8_t>> packets = sReadAll(in);

    // Frame them again and read them back: the same packets. Address 0 is
    // no packet's (the link engine resynchronises on it) and the send side
    // refuses it, so those are left out.
    std::vector<std::vector<uint8_t>> sendable;
    for (const auto& p : packets)
        if (p[0] != 0) sendable.push_back(p);
    Line out{nullptr, 0, 0, {}};
    aStream* framed = nullptr;
    if (aStream_CreateCobsEncoding(sGet, sPut, sWrite, nullptr, &out, &framed) != aErrNone) abort();
    for (const auto& p : sendable)
        if (aStream_Write(framed, p.data(), p.size()) != aErrNone) abort();
    aStream_Destroy(&framed);
    Line replay{out.written.data(), out.written.size(), 0, {}};
    if (sReadAll(replay) != sendable) abort();
    free(copy);
    return 0;
}
