#include "aLinkPipes.h"

#include <algorithm>
#include <mutex>

#include "aDebugging.h"
#include "aDefs.h"
#include "aPacketDebug.h"
#include "unix_time.h"

namespace {

// Largest pooled write; a buffer that holds more than this takes no further
// packet, so a write never exceeds aLINK_POOL_BUFFER.
constexpr size_t kPoolFillLimit = aLINK_POOL_BUFFER - (aMAX_PACKET_DATA + 2);

void sStartSync(aLink* link) {
    link->status = kLinkSyncing;
    link->syncState = kSyncStateStart;
    aPacket_Reset(link->packet);
    aErr err = aErrNone;
    for (int i = 0; i < aLINK_SYNC_REQUESTS; ++i) err = aLinkPipes::putOutbound(link, cmdMAGIC, 0, nullptr);
    link->syncSentMs = aTime_GetMSTicks();
    if (err == aErrNone) link->syncState = kSyncStateByte1;
}

void sSyncByte(aLink* link, uint8_t byte) {
    switch (link->syncState.load()) {
    case kSyncStateByte1:
        if (byte != 0 && (byte & 1) == 0) {
            link->syncAddress = byte;
            link->syncState = kSyncStateByte2;
        } else if (aTime_GetMSTicks() - link->syncSentMs >= aLINK_SYNC_RESEND_MS) {
            // Each answer of a device out of step would otherwise send six more
            // requests, and the traffic would grow without bound.
            sStartSync(link);
        }
        break;
    case kSyncStateByte2:
        link->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
        break;
    case kSyncStateByte3:
        link->syncState = byte == link->syncAddress ? kSyncStateByte4 : kSyncStateStart;
        break;
    case kSyncStateByte4:
        if (byte == 0) {
            // A sync begun by another thread left what the reader had assembled.
            aPacket_Reset(link->packet);
            link->syncState = kSyncStateIdle;
            link->status = kLinkRunning;
        } else {
            link->syncState = kSyncStateStart;
        }
        break;
    default:
        sStartSync(link);
        break;
    }
}

aErr sHandleHBBackChannel(aLink* link, const aPacket* packet) {
    if (packet->dataSize != 2 || packet->data[0] != cmdHEARTBEAT || link->hbState >= kHBStateUp)
        return aErrNotFound;
    const uint8_t v = packet->data[1];
    if (v == 0 || v == 1) {
        link->hbState = v == 0 ? kHBStateUp : kHBStateDown;
        aDebug_Printf(aDEBUG_PACKETS, " sHandleHBBackChannel(%d) %s\n", link->id,
                      v == 0 ? "sending HB UP" : "sending HB DOWN");
    }
    const uint8_t answer[2] = {cmdHEARTBEAT, static_cast<uint8_t>(v + 2)};
    aLinkPipes::putOutbound(link, packet->address, 2, answer);
    link->hbState = kHBStateNone;
    return aErrNone;
}

// Works the assembled packet, if complete: the user filter, the heartbeat
// answer, or the inbound FIFO. Sets *handled when a packet was complete.
aErr sHandlePacket(aLink* link, bool* handled) {
    aPacket* packet = link->packet;
    if (!aPacket_IsComplete(packet)) return aErrNone;
    *handled = true;
    aPacketDebug_Record(link, aPACKETLOG_RECEIVED, packet);
    bool consumed = false;
    aMutex_Lock(link->userFilterSema);
    if (link->userFilter) consumed = link->userFilter(packet, link->userFilterRef);
    aMutex_Unlock(link->userFilterSema);
    aErr err = aErrNone;
    if (!consumed && sHandleHBBackChannel(link, packet) == aErrNotFound) {
        aDebug_Printf(aDEBUG_PACKETS, " sHandlePacket(%d) ADDR:%02X, LEN:%02X, [%02X %02X %02X ...]\n",
                      link->id, packet->address, packet->dataSize, packet->data[0], packet->data[1],
                      packet->data[2]);
        err = aPacketFifo_Put(link->inFifo.load(), packet);
    }
    aPacket_Reset(packet);
    return err;
}

// One byte from the stream through framing, sync and packet handling; the
// caller holds readLock. Returns the stream's failure, aErrNotReady when
// nothing came, else aErrNone; *handled is set when a packet was complete.
aErr sReadStep(aLink* link, bool* handled) {
    uint8_t byte = 0;
    const aErr err = aStream_Read(link->stream, &byte, 1);
    // A transport's own reconnect is seen at the first read after it that
    // brings no byte; looking only then keeps it off the path of the bytes.
    if (err != aErrNone) {
        const uint32_t reconnects = aStream_GetReconnects(link->stream);
        if (reconnects != link->streamReconnects) {
            link->streamReconnects = reconnects;
            link->drops.fetch_add(1);
        }
    }
    if (err == aErrNotReady) {
        const uint32_t status = link->status;
        if (status == kLinkSyncing || status == kLinkIOError) sStartSync(link);
        return err;
    }
    if (err != aErrNone) {
        aDebug_Printf(aDEBUG_LINK, " sInPipeProcess(%d) IO_ERROR [aStream_Read()==>%d]\n", link->id, err);
        if (link->status.exchange(kLinkIOError) != kLinkIOError) link->drops.fetch_add(1);
        return err;
    }
    if (link->status == kLinkSyncing) {
        sSyncByte(link, byte);
        return aErrNone;
    }
    if (aPacket_AddByte(link->packet, byte) != aErrNone || (link->packet->address & 1)) {
        aDebug_Printf(aDEBUG_LINK, "Out of sync\n");
        sStartSync(link);
        return aErrNone;
    }
    if (sHandlePacket(link, handled) != aErrNone) link->status = kLinkDeliveryError;
    return aErrNone;
}

// Only a link in step has callers reading their own replies: in any other
// state (syncing, I/O error) the reader thread is the one that must read.
bool sCallerReading(const aLink* link) {
    if (link->status != kLinkRunning) return false;
    return link->awaiting.load() > 0 || aTime_GetMSTicks() - link->awaitEndMs.load() < aLINK_ASSIST_GRACE_MS;
}

// Reads on the caller's thread until a packet is complete, nothing comes
// within the stream's own wait, or the link leaves the running state. The
// caller holds readLock.
void sReadForCaller(aLink* link) {
    while (link->running && link->status == kLinkRunning) {
        bool handled = false;
        if (sReadStep(link, &handled) != aErrNone || handled) return;
    }
}

// Gathers packets into writes of at most aLINK_POOL_BUFFER bytes.
class PooledWrite {
public:
    explicit PooledWrite(aLink* link) : m_link(link) {}
    ~PooledWrite() { flush(); }

    // Adds the packet's bytes; false once the buffer holds enough that
    // another packet might not fit, after which the caller flushes.
    bool add(const aPacket* packet) {
        size_t length = 0;
        if (aPacket_GetBytes(packet, m_buffer + m_total, aLINK_POOL_BUFFER - m_total, &length) == aErrNone) {
            // Every pooled packet is recorded, not only a write's first, so
            // that the log shows all the traffic whatever the pooling.
            aPacketDebug_Record(m_link, aPACKETLOG_SENT, packet);
            m_total += length;
        }
        return m_total <= kPoolFillLimit;
    }

    void flush() {
        if (m_total == 0) return;
        const aErr err = aStream_Write(m_link->stream, m_buffer, m_total);
        if (err != aErrNone) aDebug_Printf(aDEBUG_LINK, "sOutPipeProcess error writing pooled: %d\n", err);
        m_total = 0;
    }

private:
    aLink* m_link;
    uint8_t m_buffer[aLINK_POOL_BUFFER];
    size_t m_total = 0;
};

// The writer's pooled write: the first packet and whatever else is queued
// that fits.
void writePooled(aLink* link, const aPacket* first) {
    PooledWrite out(link);
    bool room = out.add(first);
    while (room) {
        aPacket* next = aPacketFifo_Get(link->outFifo.load());
        if (!next) break;
        room = out.add(next);
        aPacket_Destroy(&next);
    }
}

}  // namespace

namespace aLinkPipes {

aErr putOutbound(aLink* link, uint8_t address, uint8_t length, const uint8_t* data) {
    static const uint8_t kNoData[1] = {0};
    aPacket* packet = aPacket_CreateWithData(address, length, length ? data : kNoData);
    if (!packet) return aErrMemory;
    const aErr err = aPacketFifo_Put(link->outFifo.load(), packet);
    aPacket_Destroy(&packet);
    return err;
}

void beginSync(aLink* link) {
    if (link->status != kLinkRunning) {
        link->status = kLinkSyncing;
        return;
    }
    // The state is set before the status, so the reader, once it sees the
    // link syncing, takes the answers to these requests.
    link->syncSentMs = aTime_GetMSTicks();
    link->syncState = kSyncStateByte1;
    link->status = kLinkSyncing;
    for (int i = 0; i < aLINK_SYNC_REQUESTS; ++i) putOutbound(link, cmdMAGIC, 0, nullptr);
}

void writePacket(aLink* link, const aPacket* packet) {
    uint8_t bytes[aMAX_PACKET_DATA + 2];
    size_t length = 0;
    if (aPacket_GetBytes(packet, bytes, sizeof bytes, &length) != aErrNone) return;
    aPacketDebug_Record(link, aPACKETLOG_SENT, packet);
    const aErr err = aStream_Write(link->stream, bytes, length);
    if (err != aErrNone) aDebug_Printf(aDEBUG_LINK, "sOutPipeProcess error writing: %d\n", err);
}

void writeBatch(aLink* link, const aPacket* const* packets, size_t count) {
    if (!link->pooled) {
        for (size_t i = 0; i < count; ++i) writePacket(link, packets[i]);
        return;
    }
    PooledWrite out(link);
    for (size_t i = 0; i < count; ++i)
        if (!out.add(packets[i])) out.flush();
}

void* sInPipeProcess(void* argument) {
    auto* link = static_cast<aLink*>(argument);
    link->hbState = kHBStateNone;
    link->syncState = kSyncStateIdle;
    link->inAlive = true;
    link->status = kLinkRunning;
    while (link->running) {
        // A caller awaiting a reply reads the stream itself, so the reply
        // wakes the thread that wants it and not this one first. Between a
        // run of such exchanges this thread takes over again.
        if (sCallerReading(link)) {
            aTime_MSSleep(aLINK_ASSIST_PAUSE_MS);
            continue;
        }
        aErr err;
        {
            std::lock_guard<std::mutex> hold(link->readLock);
            bool handled = false;
            err = sReadStep(link, &handled);
        }
        if (err != aErrNone && err != aErrNotReady) aTime_MSSleep(aLINK_IO_ERROR_PAUSE_MS);
    }
    aDebug_Printf(aDEBUG_LINK, " sInPipeProcess(%d) terminating\n", link->id);
    return nullptr;
}

void* sOutPipeProcess(void* argument) {
    auto* link = static_cast<aLink*>(argument);
    link->outAlive = true;
    while (link->running) {
        const uint64_t fifo = link->outFifo.load();
        if (fifo == 0) {
            // A failed reset leaves no FIFO; an await on it would return at once.
            aTime_MSSleep(aLINK_POLL_MS);
            continue;
        }
        if (!aPacketFifo_AwaitNotEmpty(fifo, aLINK_WRITER_SLICE_MS)) continue;
        std::lock_guard<std::mutex> hold(link->writeLock);
        aPacket* packet = aPacketFifo_Get(fifo);
        if (!packet) continue;
        if (link->pooled)
            writePooled(link, packet);
        else
            writePacket(link, packet);
        aPacket_Destroy(&packet);
    }
    // Whatever was queued before the stop still goes out, the route-off packet included.
    for (;;) {
        std::lock_guard<std::mutex> hold(link->writeLock);
        aPacket* packet = aPacketFifo_Get(link->outFifo.load());
        if (!packet) break;
        writePacket(link, packet);
        aPacket_Destroy(&packet);
    }
    aDebug_Printf(aDEBUG_LINK, " sOutPipeProcess(%d) terminating\n", link->id);
    return nullptr;
}

aPacket* awaitFirst(aLink* link, aPacketFifoFilterProc proc, void* reference, uint64_t timeout) {
    const uint64_t start = aTime_GetMSTicks();
    uint64_t fifo = link->inFifo.load();
    int64_t examined = aPACKETFIFO_NONE_EXAMINED;
    aPacket* packet = nullptr;
    // Counted among the waiters only once actually waiting on a link in
    // step, and marks the reader's grace only after reading itself: a caller
    // that merely polls must never keep the reader thread aside.
    bool waiting = false;
    bool readHere = false;
    while (link->running && link->status == kLinkRunning) {
        // A reset brings a new FIFO whose ids start again.
        const uint64_t current = link->inFifo.load();
        if (current != fifo) examined = aPACKETFIFO_NONE_EXAMINED;
        fifo = current;
        packet = aPacketFifo_AwaitFirstAfter(fifo, proc, reference, 0, &examined);
        const uint64_t elapsed = aTime_GetMSTicks() - start;
        const uint64_t remaining = elapsed >= timeout ? 0 : timeout - elapsed;
        if (packet || remaining == 0) break;
        if (!waiting) {
            link->awaiting.fetch_add(1);
            waiting = true;
        }
        // Whoever holds the read side delivers what arrives; the first
        // waiter to find it free reads for itself. The stream's own wait
        // bounds how far this may pass the time-out.
        std::unique_lock<std::mutex> reading(link->readLock, std::try_to_lock);
        if (reading.owns_lock()) {
            sReadForCaller(link);
            readHere = true;
            continue;
        }
        packet = aPacketFifo_AwaitFirstAfter(fifo, proc, reference, std::min<uint64_t>(remaining, aLINK_ASSIST_RETRY_MS),
                                             &examined);
        if (packet) break;
    }
    if (readHere) link->awaitEndMs = aTime_GetMSTicks();
    if (waiting) link->awaiting.fetch_sub(1);
    return packet;
}

}  // namespace aLinkPipes
