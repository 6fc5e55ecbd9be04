#include "aLink.h"
#include "aStreamInternal.h"
#include "aLinkManagerInternal.h"
#include "aLinkPipes.h"

#include <cstdio>
#include <mutex>

#include "aDebugging.h"
#include "aDefs.h"
#include "aPacketDebug.h"
#include "unix_time.h"

namespace {

constexpr int kFactoryTypes = kLinkTypeAFluxLast + 1;
std::atomic<aLinkStreamFactoryProc> sStreamFactories[kFactoryTypes];

std::mutex sServerOpsMutex;
aLinkServerOps sServerOps{};

aLinkServerOps serverOps() {
    std::lock_guard<std::mutex> lock(sServerOpsMutex);
    return sServerOps;
}

bool validLink(const aLink* link) {
    return link != nullptr && link->check == aLINKCHECK;
}

bool acceptAll(const aPacket*, void*) {
    return true;
}

// Works on the record, so the route-off packet still goes out when the
// entry was already taken out of the table by aLink_Destroy.
aErr sForceRoute(aLink* link, uint8_t flag) {
    return aLinkPipes::putOutbound(link, cmdFORCEROUTE, 1, &flag);
}

// Frees both FIFOs (which wakes their waiters) and the stream of a stopped
// link. The stream goes under both stream locks, after any caller still
// finishing a read or a write with it.
void destroyRecordResources(aLink* link) {
    uint64_t in = link->inFifo.exchange(0);
    uint64_t out = link->outFifo.exchange(0);
    if (in) aPacketFifo_Destroy(&in);
    if (out) aPacketFifo_Destroy(&out);
    std::scoped_lock quiet(link->readLock, link->writeLock);
    if (link->stream) aStream_Destroy(&link->stream);
}

// A stop, a destroy or a reset ends every poll for a status.
bool sPollGoesOn(const aLink* link) {
    return !link->closing.load();
}

// Polls every aLINK_POLL_MS, at most aLINK_START_POLLS times, until done()
// holds; false when it never did or the link is closing.
template <typename Done>
bool sPollFor(const aLink* link, Done done) {
    for (int i = 0; i < aLINK_START_POLLS; ++i) {
        if (done()) return true;
        if (!sPollGoesOn(link)) return false;
        aTime_MSSleep(aLINK_POLL_MS);
    }
    return done();
}

// How long a destroyer waits between looks at the calls still holding the record.
constexpr uint32_t kHoldsPollMs = 1;

}  // namespace

aErr aLink_RegisterStreamFactory(int32_t type, aLinkStreamFactoryProc proc) {
    if (type < 0 || type >= kFactoryTypes) return aErrParam;
    sStreamFactories[type] = proc;
    return aErrNone;
}

void aLink_RegisterServerOps(const aLinkServerOps* ops) {
    std::lock_guard<std::mutex> lock(sServerOpsMutex);
    sServerOps = ops ? *ops : aLinkServerOps{};
}

int32_t aLink_Init(int32_t id, aStream* stream) {
    LinkHold hold(id);
    aLink* link = hold.record();
    if (!link) return 0;
    {
        // A reset initialises a record again: release what the last Init made.
        std::lock_guard<std::mutex> quiet(link->readLock);
        if (link->packet) aPacket_Destroy(&link->packet);
        link->packet = aPacket_Create();
    }
    // The log mutex, like the filter's, outlives a reset: the threads that
    // record find it without a lock. A reset drops the ring.
    if (!link->logMutex) {
        char name[64];
        std::snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(link));
        link->logMutex = aMutex_Create(name);
    }
    aPacketDebug_Release(link);
    // The filter's mutex outlives a reset, since a call may be using it.
    if (!link->userFilterSema) {
        char name[64];
        std::snprintf(name, sizeof name, "aLink(%p)->userFilterSema", static_cast<void*>(link));
        link->userFilterSema = aMutex_Create(name);
    }
    if (link->userFilterSema) {
        aMutex_Lock(link->userFilterSema);
        link->userFilter = nullptr;
        link->userFilterRef = nullptr;
        aMutex_Unlock(link->userFilterSema);
    }
    link->check = aLINKCHECK;
    link->id = id;
    link->running = false;
    link->closing = false;
    link->stream = stream;
    link->streamReconnects = aStream_GetReconnects(stream);
    link->status = stream ? kLinkStopped : kLinkInvalid;
    link->inFifo = aPacketFifo_Create();
    link->outFifo = aPacketFifo_Create();
    link->inProc = aLinkPipes::sInPipeProcess;
    link->outProc = aLinkPipes::sOutPipeProcess;
    link->inThread = nullptr;
    link->outThread = nullptr;
    link->inAlive = false;
    link->outAlive = false;
    link->hbState = kHBStateNone;
    link->syncState = kSyncStateIdle;
    link->pooled = false;
    if (!link->inFifo || !link->outFifo || !link->packet || !link->userFilterSema || !link->logMutex) return 0;
    return id;
}

int32_t aLink_Create(aStream* stream) {
    if (!stream) return 0;
    int32_t id = sCreate(-1, 0, kLinkTypeStream);
    if (!id) {
        aStream_Destroy(&stream);
        return 0;
    }
    if (aLink_Init(id, stream) != id || aLink_Start(id) != aErrNone || sChangeUseCountById(id, 1) != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}

namespace {

aErr sStart(aLink* link) {
    if (link->running) return aErrNone;
    link->running = true;
    link->status = kLinkStarting;
    link->hbState = kHBStateNone;
    link->inAlive = false;
    link->outAlive = false;
    link->inThread = aThread_Create(link->inProc, link);
    if (!link->inThread) {
        link->running = false;
        link->status = kLinkStopped;
        return aErrResource;
    }
    link->outThread = aThread_Create(link->outProc, link);
    if (!link->outThread) {
        // The lone reader must not outlive the record, and the status it set
        // on starting must not read as connected.
        link->running = false;
        aThread_Destroy(&link->inThread);
        link->inAlive = false;
        link->status = kLinkStopped;
        return aErrResource;
    }
    const bool up = sPollFor(link, [link] {
        return link->inAlive && link->outAlive && link->status == kLinkRunning;
    });
    if (!up) return aErrIndexRange;
    return sForceRoute(link, 1);
}

}  // namespace

aErr aLink_Start(int32_t id) {
    LinkHold hold(id);
    aLink* link = hold.valid();
    return link ? sStart(link) : aErrParam;
}

aErr aLink_Stop(aLink* link) {
    if (!validLink(link)) return aErrParam;
    const uint32_t status = link->status;
    if (status == kLinkStopping || status == kLinkStopped) return aErrNone;
    link->status = kLinkStopping;
    if (!link->inThread || !link->outThread) return aErrNone;
    // The threads are told to end before the route-off packet is queued:
    // its put then wakes a waiting writer into its final drain, which sends
    // it, instead of the writer sending it and waiting out another slice.
    link->running = false;
    aErr result = sForceRoute(link, 0);
    // The reader (or a caller reading its own reply) may be waiting on the
    // device: woken, it sees the stop at once. The stream goes only after
    // the stop.
    aStream_Wake(link->stream);
    if (aThread_Destroy(&link->inThread) != 0) result = aErrUnknown;
    if (aThread_Destroy(&link->outThread) != 0) result = aErrUnknown;
    link->inAlive = false;
    link->outAlive = false;
    // A caller reading its own reply finishes its step before the stream can go.
    std::lock_guard<std::mutex> quiet(link->readLock);
    aPacket_Reset(link->packet);
    link->status = kLinkStopped;
    link->hbState = kHBStateNone;
    return result;
}

aErr aLink_Destroy(int32_t* id) {
    if (!id) return aErrParam;
    const int32_t wanted = *id;
    *id = 0;
    aLinkEntry* entry = nullptr;
    // One table operation takes the use and, for the last one, the entry out
    // of the table: from then on no call can find the link.
    if (sDropUse(wanted, &entry) != aErrNone) return aErrParam;
    if (!entry) return aErrNone;
    aLink* link = entry->link;
    if (validLink(link)) {
        link->closing = true;
        if (link->userFilterSema) {
            aMutex_Lock(link->userFilterSema);
            link->userFilter = nullptr;
            link->userFilterRef = nullptr;
            aMutex_Unlock(link->userFilterSema);
        }
        aLink_Stop(link);
    }
    if (entry->server) {
        const aLinkServerOps ops = serverOps();
        if (ops.destroy) ops.destroy(&entry->server);
    }
    if (entry->linkedId) {
        int32_t linked = entry->linkedId;
        aLink_Destroy(&linked);
    }
    aErr result = aErrUnknown;
    if (link) {
        uint64_t in = link->inFifo.exchange(0);
        uint64_t out = link->outFifo.exchange(0);
        aPacketFifo_Destroy(&in);
        result = aPacketFifo_Destroy(&out);
        // Calls that found the record before it left the table see it
        // closing, stopped and without FIFOs, and leave soon.
        while (link->holds.load() > 0) aTime_MSSleep(kHoldsPollMs);
        if (link->packet) aPacket_Destroy(&link->packet);
        aPacketDebug_Release(link);
        if (link->logMutex) aMutex_Destroy(&link->logMutex);
        if (link->userFilterSema) aMutex_Destroy(&link->userFilterSema);
        if (link->stream) aStream_Destroy(&link->stream);
        link->check = 0;
    }
    sFreeEntry(&entry);
    return result;
}

aErr aLink_Reset(int32_t id) {
    LinkHold hold(id);
    aLink* link = hold.valid();
    aLinkEntry* entry = sLookupEntryByID(id);
    if (!link || !entry) return aErrParam;
    // The identity never changes while the entry is in the table.
    const int32_t type = entry->type, ident0 = entry->ident0, ident1 = entry->ident1, ident2 = entry->ident2;
    link->closing = true;
    aLink_Stop(link);
    destroyRecordResources(link);

    aStream* stream = nullptr;
    aErr err = aErrParam;
    const aLinkStreamFactoryProc factory =
        type >= 0 && type < kFactoryTypes ? sStreamFactories[type].load() : nullptr;
    if (!factory) {
        aDebug_Printf(aDEBUG_LINK, "recreate invalid stream type\n");
    } else {
        for (int attempt = 0; attempt < aLINK_RESET_ATTEMPTS; ++attempt) {
            if (attempt > 0) aTime_MSSleep(aLINK_RESET_RETRY_MS);
            err = factory(ident0, ident1, ident2, &stream);
            if (err == aErrNone && stream) break;
            stream = nullptr;
            if (err == aErrNone) err = aErrResource;
        }
    }
    if (!stream) {
        // Without a stream the link stays stopped and says so, with fresh
        // FIFOs for API calls, rather than running threads over nothing.
        aLink_Init(id, nullptr);
        return err;
    }
    if (aLink_Init(id, stream) != id) return aErrResource;
    // The connection was replaced, as by a reconnect of the transport.
    link->drops.fetch_add(1);
    return sStart(link);
}

aErr aLink_Sync(int32_t id) {
    LinkHold hold(id);
    aLink* link = hold.valid();
    if (!link) return aErrParam;
    aLinkPipes::beginSync(link);
    const aErr result = sPollFor(link, [link] { return link->status == kLinkRunning; }) ? aErrNone : aErrNotReady;
    aPacketFifo_DrainPackets(link->outFifo.load(), acceptAll, nullptr);
    if (sPollGoesOn(link)) aTime_MSSleep(100);
    aPacketFifo_DrainPackets(link->inFifo.load(), acceptAll, nullptr);
    return result;
}

aErr aLink_ForceRoute(int32_t id, uint8_t flag) {
    LinkHold hold(id);
    if (!hold.record()) return aErrNotFound;
    aLink* link = hold.valid();
    return link ? sForceRoute(link, flag) : aErrParam;
}

uint32_t aLink_GetStatus(int32_t id) {
    LinkHold hold(id);
    aLink* link = hold.valid();
    return link ? link->status.load() : kLinkInvalid;
}

uint32_t aLink_GetDropCount(int32_t id) {
    LinkHold hold(id);
    aLink* link = hold.valid();
    return link ? link->drops.load() : 0;
}

aErr aLink_InstallUserPacketFilter(int32_t id, aLinkPacketFilterProc proc, void* reference) {
    LinkHold hold(id);
    aLink* link = hold.valid();
    if (!link || !link->userFilterSema) return aErrParam;
    aMutex_Lock(link->userFilterSema);
    link->userFilter = proc;
    link->userFilterRef = proc ? reference : nullptr;
    aMutex_Unlock(link->userFilterSema);
    return aErrNone;
}

aErr aLink_EnablePooledPackets(int32_t id, bool enable) {
    LinkHold hold(id);
    aLink* link = hold.valid();
    if (!link) return aErrParam;
    link->pooled = enable;
    return aErrNone;
}

aErr aLink_PutPacket(int32_t id, const aPacket* packet) {
    return aLink_PutPackets(id, &packet, 1);
}

aErr aLink_PutPackets(int32_t id, const aPacket* const* packets, size_t count) {
    LinkHold hold(id);
    aLink* link = hold.valid();
    if (!link || !packets || count == 0) return aErrParam;
    for (size_t i = 0; i < count; ++i)
        if (!aVALIDPACKET(packets[i])) return aErrParam;
    const uint64_t fifo = link->outFifo.load();
    // With nothing queued, a running link's writer would only be woken to
    // write these packets: write them here instead, under the writer's lock
    // so that nothing queued earlier can still be on its way. A writer busy
    // with the lock takes them from the queue on its next turn, pooled with
    // whatever else is queued by then. The state is read under the lock: a
    // stop lets the writer drain the queue under it, so a put that finds the
    // link still running finishes its write before the stop can release the
    // stream. A pooled link sends single packets through its writer, which
    // gathers what queues up meanwhile into one transfer; only whole batches
    // are written here.
    const bool direct = !link->pooled || count > 1;
    if (fifo != 0 && direct) {
        std::unique_lock<std::mutex> writing(link->writeLock, std::try_to_lock);
        if (writing.owns_lock() && link->running && link->outAlive && link->outFifo.load() == fifo &&
            aPacketFifo_GetLength(fifo) == 0) {
            aLinkPipes::writeBatch(link, packets, count);
            return aErrNone;
        }
    }
    return aPacketFifo_PutMany(fifo, packets, count);
}

aPacket* aLink_GetPacket(int32_t id) {
    LinkHold hold(id);
    aLink* link = hold.valid();
    return link ? aPacketFifo_Get(link->inFifo.load()) : nullptr;
}

aPacket* aLink_AwaitPacket(int32_t id, uint64_t timeout) {
    LinkHold hold(id);
    aLink* link = hold.valid();
    return link ? aPacketFifo_Await(link->inFifo.load(), timeout) : nullptr;
}

aPacket* aLink_GetFirst(int32_t id, aPacketFifoFilterProc proc, void* reference) {
    LinkHold hold(id);
    aLink* link = hold.valid();
    return link ? aPacketFifo_GetFirst(link->inFifo.load(), proc, reference) : nullptr;
}

aPacket* aLink_AwaitFirst(int32_t id, aPacketFifoFilterProc proc, void* reference, uint64_t timeout) {
    LinkHold hold(id);
    aLink* link = hold.valid();
    if (!link) return nullptr;
    return aLinkPipes::awaitFirst(link, proc, reference, timeout);
}

size_t aLink_DrainPackets(int32_t id, aPacketFifoFilterProc proc, void* reference) {
    LinkHold hold(id);
    aLink* link = hold.valid();
    return link ? aPacketFifo_DrainPackets(link->inFifo.load(), proc, reference) : 0;
}

aErr _aLink_GetModuleAddress(int32_t id, uint8_t* address) {
    LinkHold hold(id);
    aLink* link = hold.valid();
    if (!link || !address) return aErrParam;
    const aErr err = aLinkPipes::putOutbound(link, cmdMAGIC, 0, nullptr);
    if (err != aErrNone) return err;
    aPacket* answer = aPacketFifo_Await(link->inFifo.load(), aLINK_REPLY_TIMEOUT_MS);
    if (!answer) return aErrTimeout;
    const bool ok = answer->dataSize == 0 && answer->address != 0;
    if (ok) *address = answer->address;
    aPacket_Destroy(&answer);
    return ok ? aErrNone : aErrIO;
}

aErr _aLink_GetModel(int32_t id, uint8_t moduleAddress, uint8_t* model) {
    LinkHold hold(id);
    aLink* link = hold.valid();
    if (!link || !model) return aErrParam;
    // System entity, option 8 (model) with OPTION_GET, index 0 with SPECIFIER_REQUEST.
    const uint8_t query[3] = {cmdSYSTEM, 0x48, 0x20};
    const aErr err = aLinkPipes::putOutbound(link, moduleAddress, sizeof query, query);
    if (err != aErrNone) return err;
    aPacket* answer = aPacketFifo_Await(link->inFifo.load(), aLINK_REPLY_TIMEOUT_MS);
    if (!answer) return aErrTimeout;
    const bool ok = answer->dataSize == 4 && answer->address == moduleAddress && answer->data[0] == cmdSYSTEM;
    if (ok) *model = answer->data[3];
    aPacket_Destroy(&answer);
    return ok ? aErrNone : aErrIO;
}

aErr _aLink_ConfigureServerDetails(int32_t id, aServer* server) {
    if (!server) return aErrParam;
    const aLinkServerOps ops = serverOps();
    uint8_t address = 0;
    aErr first = _aLink_GetModuleAddress(id, &address);
    if (ops.setModuleAddress) ops.setModuleAddress(server, address);
    if (first == aErrNone) {
        uint8_t model = 0;
        first = _aLink_GetModel(id, address, &model);
        if (first == aErrNone && ops.setModel) ops.setModel(server, model);
    }
    if (first != aErrNone && ops.flushFifo) ops.flushFifo(server);
    return first;
}
