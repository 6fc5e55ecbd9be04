// The link's packet log: the engine records, a logger thread writes lines.
#include <cstring>

#include "LinkImpl.h"
#include "aLink.h"
#include "aPacketDebug.h"
#include "unix_time.h"

namespace Quenmark::Vorlestan {

namespace {

constexpr uint32_t kEmptyRingSleepMs = 5;
// How long a disable waits for the logger to write what was recorded.
constexpr uint32_t kDrainPolls = 200;
constexpr uint32_t kDrainPollMs = 5;
const uint8_t kStartMarker[] = "START";

// One record, one line: "LENGTH > 0xAD 0x0 " for a sent packet, "<" for a
// received one, and the text itself for a marker. A marker's terminating
// NUL is not written, so that the file stays text.
void sPacketLogWriter(aFile* file, uint32_t ref) {
    // Records hold at most 255 bytes: any record fits, so none can block the ring.
    uint8_t buffer[255];
    uint8_t direction = 0;
    uint32_t length = sizeof buffer;
    if (aLink_PacketDebug_Read(static_cast<int32_t>(ref), &direction, &length, buffer) != aErrNone) {
        aTime_MSSleep(kEmptyRingSleepMs);
        return;
    }
    aFile_Printf(file, "%u %s ", length, direction == aPACKETLOG_SENT ? ">" : "<");
    for (uint32_t i = 0; i < length; ++i) {
        if (direction != aPACKETLOG_TEXT)
            aFile_Printf(file, "0x%X ", buffer[i]);
        else if (buffer[i] != 0)
            aFile_Printf(file, "%c", buffer[i]);
    }
    aFile_Printf(file, "\r\n");
}

bool ringEmpty(int32_t id) {
    uint8_t direction = 0;
    uint32_t length = 0;
    return aLink_PacketDebug_Read(id, &direction, &length, nullptr) != aErrOverrun;
}

}  // namespace

aErr Link::enablePacketLog(const char* path) {
    if (!m_impl->linkId) return aErrConfiguration;
    if (!path && !m_impl->logger) return aErrParam;
    aErr err = aLink_PacketDebug_Enable(m_impl->linkId);
    if (err != aErrNone) return err;
    if (!m_impl->logger) {
        m_impl->logger = aLogger_Create(static_cast<uint32_t>(m_impl->linkId), sPacketLogWriter, path);
        if (!m_impl->logger) {
            aLink_PacketDebug_Disable(m_impl->linkId);
            return aErrIO;
        }
    }
    err = aLogger_Enable(m_impl->logger);
    if (err == aErrNone)
        aLink_PacketDebug_Write(m_impl->linkId, aPACKETLOG_TEXT, sizeof kStartMarker, kStartMarker);
    return err;
}

aErr Link::disablePacketLog() {
    if (!m_impl->linkId) return aErrConfiguration;
    aLink_PacketDebug_Disable(m_impl->linkId);
    if (!m_impl->logger) return aErrNone;
    if (m_impl->logger->enabled.load())
        for (uint32_t i = 0; i < kDrainPolls && !ringEmpty(m_impl->linkId); ++i) aTime_MSSleep(kDrainPollMs);
    return aLogger_Disable(m_impl->logger);
}

void Link::impl::closePacketLog() {
    if (!logger) return;
    if (linkId) owner->disablePacketLog();
    aLogger_Destroy(&logger);
}

}  // namespace Quenmark::Vorlestan
