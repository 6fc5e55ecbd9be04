/*
 * Keeps a bounded byte ring of records (direction byte, length byte, bytes) and hangs one off a
 * link. head sits at the oldest record and tail at the next free byte, and the ring never fills,
 * so head equal to tail always means empty. Put drops whole records from the head to make room.
 * The link calls reach the ring only under the link's logMutex through LogLock, while the atomic
 * log pointer lets Record skip the lock when there is no ring. A ring is made on the first Enable
 * with the size set before it; Release frees it and forgets the size.
 */
#include "aPacketDebug.h"

#include <new>

#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "unix_mutex.h"

namespace {

// A ring needs room for one record header and never fills completely.
constexpr uint32_t kMinSize = 3;

// Bytes held from head to tail, across the wrap: size 64, head 60, tail 4 gives (4 + 64 - 60) % 64
// = 8.
uint32_t used(const aPacketLog* log) {
    return (log->tail + log->size - log->head) % log->size;
}

uint8_t byteAt(const aPacketLog* log, uint32_t offset) {
    return log->ring[(log->head + offset) % log->size];
}

// Relies on head sitting at a record start, so the byte after it is that record's length; the
// record spans 2 + length bytes.
void dropOldest(aPacketLog* log) {
    const uint32_t length = byteAt(log, 1);
    log->head = (log->head + 2 + length) % log->size;
}

void putByte(aPacketLog* log, uint8_t byte) {
    log->ring[log->tail] = byte;
    log->tail = (log->tail + 1) % log->size;
}

}  // namespace

aPacketLog* aPacketLog_Create(uint32_t size) {
    // 3 is the smallest size that keeps an empty record's 2 bytes strictly below the free space.
    if (size < kMinSize || size > aPACKETLOG_MAX_SIZE) return nullptr;
    auto* log = new (std::nothrow) aPacketLog{};
    if (!log) return nullptr;
    log->ring = new (std::nothrow) uint8_t[size];
    if (!log->ring) {
        delete log;
        return nullptr;
    }
    log->size = size;
    return log;
}

aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, uint8_t length, const uint8_t* bytes) {
    if (!log || !log->ring || (length && !bytes)) return aErrParam;
    const uint32_t needed = length + 2u;
    // Strictly smaller than the free space, so that the ring never fills.
    while (needed >= log->size - used(log) && needed < log->size && used(log) > 0) dropOldest(log);
    // Also reached for a record of size or more bytes, which leaves the ring untouched.
    if (needed >= log->size - used(log)) return aErrOverrun;
    putByte(log, direction);
    putByte(log, length);
    for (uint8_t i = 0; i < length; ++i) putByte(log, bytes[i]);
    return aErrNone;
}

aErr aPacketLog_Get(aPacketLog* log, uint8_t* direction, uint32_t* length, uint8_t* buffer) {
    if (!log || !log->ring || !direction || !length || (*length && !buffer)) return aErrParam;
    if (used(log) == 0) return aErrNotFound;
    *direction = byteAt(log, 0);
    const uint32_t recordLength = byteAt(log, 1);
    const uint32_t capacity = *length;
    *length = recordLength;
    // *length already holds the record's length, so the caller can retry with a larger buffer;
    // head has not moved.
    if (recordLength > capacity) return aErrOverrun;
    for (uint32_t i = 0; i < recordLength; ++i) buffer[i] = byteAt(log, 2 + i);
    log->head = (log->head + 2 + recordLength) % log->size;
    return aErrNone;
}

aErr aPacketLog_PutPacket(aPacketLog* log, uint8_t direction, const aPacket* packet) {
    // Room for the largest wire form: 28 data bytes plus address and length.
    uint8_t bytes[aMAX_PACKET_DATA + 2];
    size_t length = 0;
    const aErr err = aPacket_GetBytes(packet, bytes, sizeof bytes, &length);
    if (err != aErrNone) return err;
    return aPacketLog_Put(log, direction, static_cast<uint8_t>(length), bytes);
}

bool aPacketLog_IsEmpty(const aPacketLog* log) {
    return !log || used(log) == 0;
}

aErr aPacketLog_Destroy(aPacketLog** log) {
    if (!log || !*log) return aErrNone;
    delete[] (*log)->ring;
    delete *log;
    *log = nullptr;
    return aErrNone;
}

namespace {

// Holds a link's log mutex for one ring operation.
class LogLock {
public:
    explicit LogLock(aLink* link) : m_mutex(link->logMutex) {
        if (m_mutex) aMutex_Lock(m_mutex);
    }
    ~LogLock() {
        if (m_mutex) aMutex_Unlock(m_mutex);
    }
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;
    bool held() const { return m_mutex != nullptr; }

private:
    aMutex* m_mutex;
};

}  // namespace

aErr aPacketDebug_SetLogSize(aLink* link, int32_t size) {
    if (!link) return aErrParam;
    if (size > static_cast<int32_t>(aPACKETLOG_MAX_SIZE)) return aErrParam;
    LogLock lock(link);
    // Size can change only while no ring exists; once one does, Release must come first.
    if (link->log.load()) return aErrBusy;
    link->logSize = size < 0 ? 0 : static_cast<uint32_t>(size);
    return aErrNone;
}

aErr aPacketDebug_Enable(aLink* link) {
    if (!link) return aErrParam;
    LogLock lock(link);
    if (!lock.held()) return aErrResource;
    // Size 0, whether never set or stored from a negative value, means the 65536-byte default.
    if (link->logSize == 0) link->logSize = aPACKETLOG_DEFAULT_SIZE;
    aPacketLog* log = link->log.load();
    if (!log) {
        log = aPacketLog_Create(link->logSize);
        if (!log) return aErrResource;
        log->enabled = true;
        // The release store publishes the fully made ring to Record's unlocked acquire load.
        link->log.store(log, std::memory_order_release);
    }
    log->enabled = true;
    return aErrNone;
}

aErr aPacketDebug_Disable(aLink* link) {
    if (!link) return aErrParam;
    LogLock lock(link);
    aPacketLog* log = link->log.load();
    if (!log) return aErrNotReady;
    log->enabled = false;
    return aErrNone;
}

aErr aPacketDebug_Read(aLink* link, uint8_t* direction, uint32_t* length, uint8_t* buffer) {
    if (!link) return aErrParam;
    LogLock lock(link);
    aPacketLog* log = link->log.load();
    return log ? aPacketLog_Get(log, direction, length, buffer) : aErrNotReady;
}

aErr aPacketDebug_Write(aLink* link, uint8_t direction, uint8_t length, const uint8_t* bytes) {
    if (!link) return aErrParam;
    LogLock lock(link);
    aPacketLog* log = link->log.load();
    return log ? aPacketLog_Put(log, direction, length, bytes) : aErrNotReady;
}

void aPacketDebug_Record(aLink* link, uint8_t direction, const aPacket* packet) {
    // The unlocked check means a link without a ring pays no lock. The pointer is read again under
    // the lock because Release may have taken the ring in between.
    if (!link->log.load(std::memory_order_acquire)) return;
    LogLock lock(link);
    aPacketLog* log = link->log.load();
    if (log && log->enabled) aPacketLog_PutPacket(log, direction, packet);
}

void aPacketDebug_Release(aLink* link) {
    LogLock lock(link);
    // Taken out of the link under the lock, so no Record or Read can still be using the ring when
    // it is freed.
    aPacketLog* log = link->log.exchange(nullptr);
    aPacketLog_Destroy(&log);
    // Cleared so that the next Enable makes a ring of the default size.
    link->logSize = 0;
}

// The link's packet-log operations: each holds the link's record for its call.

aErr aLink_PacketDebug_SetLogSize(int32_t id, int32_t size) {
    LinkHold hold(id);
    // A null from valid() means the id names no usable link, which gives aErrParam.
    aLink* link = hold.valid();
    return link ? aPacketDebug_SetLogSize(link, size) : aErrParam;
}

aErr aLink_PacketDebug_Enable(int32_t id) {
    LinkHold hold(id);
    aLink* link = hold.valid();
    return link ? aPacketDebug_Enable(link) : aErrParam;
}

aErr aLink_PacketDebug_Disable(int32_t id) {
    LinkHold hold(id);
    aLink* link = hold.valid();
    return link ? aPacketDebug_Disable(link) : aErrParam;
}

aErr aLink_PacketDebug_Read(int32_t id, uint8_t* direction, uint32_t* length, uint8_t* buffer) {
    LinkHold hold(id);
    aLink* link = hold.valid();
    return link ? aPacketDebug_Read(link, direction, length, buffer) : aErrParam;
}

aErr aLink_PacketDebug_Write(int32_t id, uint8_t direction, uint8_t length, const uint8_t* bytes) {
    LinkHold hold(id);
    aLink* link = hold.valid();
    return link ? aPacketDebug_Write(link, direction, length, bytes) : aErrParam;
}
