// Link: the packet log. The link engine records every packet sent and
// received in the link's in-memory log; a logger thread drains it into a
// file, one line per record: "<size> > 0x2 0x3 ..." for a packet sent, "<"
// for one received, and text notes ("6 < START") as characters.
#include <stdio.h>

#include "Link.h"
#include "LinkImpl.h"
#include "aPacketDebug.h"
#include "aTime.h"

namespace {

constexpr size_t kRecordBytes = 64;
constexpr uint32_t kIdleMs = 5;
const uint8_t kStartNote[] = "START";  // written with its terminating zero

aErr sLogReader(aFile* file, uint32_t linkId) {
    uint8_t direction = 0;
    uint8_t bytes[kRecordBytes];
    uint8_t length = sizeof bytes;
    if (aLink_PacketDebug_Read(linkId, &direction, &length, bytes) != aErrNone) {
        aTime_MSSleep(kIdleMs);
        return aErrNone;
    }
    char line[16 + kRecordBytes * 5 + 2];
    int used =
        snprintf(line, sizeof line, "%u %c ", length, direction == aPACKETLOG_SENT ? '>' : '<');
    for (uint8_t i = 0; i < length; ++i) {
        if (direction == aPACKETLOG_NOTE)
            line[used++] = static_cast<char>(bytes[i]);
        else
            used += snprintf(line + used, sizeof line - used, "0x%X ", bytes[i]);
    }
    line[used++] = '\r';
    line[used++] = '\n';
    return aFile_Write(file, line, static_cast<size_t>(used), nullptr);
}

}  // namespace

void Link::impl::dropLogger() {
    if (packetLogger) aLogger_Destroy(&packetLogger);
}

aErr Link::enablePacketLog(const char* path) {
    if (!m_impl->linkId) return aErrConfiguration;
    if (!path) return aErrParam;
    aErr err = aLink_PacketDebug_Enable(m_impl->linkId);
    if (err != aErrNone) return err;
    if (!m_impl->packetLogger) {
        m_impl->packetLogger = aLogger_Create(m_impl->linkId, sLogReader, path);
        if (!m_impl->packetLogger) return aErrIO;
    }
    err = aLogger_Enable(m_impl->packetLogger);
    if (err != aErrNone) return err;
    return aLink_PacketDebug_Write(m_impl->linkId, aPACKETLOG_NOTE, sizeof kStartNote, kStartNote);
}

aErr Link::disablePacketLog() {
    if (!m_impl->linkId) return aErrConfiguration;
    const aErr err = aLink_PacketDebug_Disable(m_impl->linkId);
    if (m_impl->packetLogger) aLogger_Disable(m_impl->packetLogger);
    return err;
}
