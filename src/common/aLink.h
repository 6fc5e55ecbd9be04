#pragma once
#include <cstddef>
#include <cstdint>

#include "aExport.h"
#include "aLinkTypes.h"
#include "aPacket.h"
#include "aStream.h"
#include "packetfifo.h"

VORLESTAN_API_BEGIN

// The link engine: one reader and one writer thread per link, meeting the
// API through the link's inbound and outbound packet FIFOs; callers waiting
// for a reply and putting packets on an idle link do that thread's work
// themselves. Links are
// addressed by id; 0 means no link. Time-outs are milliseconds.

#define aLINK_START_POLLS 200
#define aLINK_POLL_MS 10
#define aLINK_WRITER_SLICE_MS 1000
#define aLINK_IO_ERROR_PAUSE_MS 100
#define aLINK_REPLY_TIMEOUT_MS 1000
#define aLINK_POOL_BUFFER 4096
#define aLINK_SYNC_REQUESTS 6
/// While answers to a batch of sync requests may still be on their way, a
/// stray byte does not send another batch sooner than this.
#define aLINK_SYNC_RESEND_MS 50
#define aLINK_RESET_ATTEMPTS 20
#define aLINK_RESET_RETRY_MS 100
/// After the last caller that read its own reply, the reader thread waits
/// this long before it reads again, checking every aLINK_ASSIST_PAUSE_MS.
#define aLINK_ASSIST_GRACE_MS 10
#define aLINK_ASSIST_PAUSE_MS 10
/// A caller that finds another one reading looks again this often.
#define aLINK_ASSIST_RETRY_MS 1

/// Makes a fresh stream for a reset from the entry's identity; registered by
/// each transport for its link type.
typedef aErr (*aLinkStreamFactoryProc)(int32_t ident0, int32_t ident1, int32_t ident2,
                                       aStream** stream);

/// Registers the stream maker that aLink_Reset uses for type; a null proc
/// removes it. aErrParam for a type outside 0 to 7.
aErr aLink_RegisterStreamFactory(int32_t type, aLinkStreamFactoryProc proc);

/// What the engine asks of an attached sharing server; filled in by the
/// server module.
typedef struct aLinkServerOps {
    aErr (*setModuleAddress)(aServer* server, uint8_t address);
    aErr (*setModel)(aServer* server, uint8_t model);
    aErr (*flushFifo)(aServer* server);
    aErr (*destroy)(aServer** server);
} aLinkServerOps;

/// Installs the server operations (copied); null clears them.
void aLink_RegisterServerOps(const aLinkServerOps* ops);

/// Link over a stream the caller supplies (owned by the link from now on),
/// started without a sync exchange. Returns the id, or 0; on 0 the stream is
/// destroyed too.
int32_t aLink_Create(aStream* stream);

/// Initialises the record of an existing entry with stream (none: status
/// kLinkInvalid). Returns id, or 0 when the entry is missing.
int32_t aLink_Init(int32_t id, aStream* stream);

/// Starts the reader and writer and asks the device to route to this host.
/// aErrNone at once when running; aErrResource when a thread cannot start;
/// aErrIndexRange when the link is not running within 2 s.
aErr aLink_Start(int32_t id);

/// Stops the threads after queuing the route-off packet, which the writer
/// still sends. aErrNone at once when stopped or stopping.
aErr aLink_Stop(aLink* link);

/// Drops one use of the link; the last one stops and frees it, its attached
/// server and its linkedId link. The caller's id becomes 0.
aErr aLink_Destroy(int32_t* id);

/// Stops the link, makes a new stream of the entry's type and starts again.
aErr aLink_Reset(int32_t id);

/// Runs the sync exchange; aErrNotReady when not in step within 2 s. Stale
/// packets of the exchange are drained from both FIFOs either way.
aErr aLink_Sync(int32_t id);

/// Queues the route packet 0xAF with flag. aErrNotFound without an entry.
aErr aLink_ForceRoute(int32_t id, uint8_t flag);

/// The link's status; kLinkInvalid for an id without a record.
uint32_t aLink_GetStatus(int32_t id);

/// How many times the link's connection was found broken or was replaced,
/// counted from the link's creation; 0 for an unknown id. A transport that
/// reconnects by itself can leave the status running throughout, so a caller
/// that waits for a device to go away compares this count instead.
uint32_t aLink_GetDropCount(int32_t id);

/// Installs (or with a null proc removes) the filter that sees every complete
/// inbound packet first. The filter must not call this function.
aErr aLink_InstallUserPacketFilter(int32_t id, aLinkPacketFilterProc proc, void* reference);

/// With pooling on, the writer batches queued packets into writes of at most
/// 4096 bytes.
aErr aLink_EnablePooledPackets(int32_t id, bool enable);

/// Sends a copy of packet: written at once when nothing is queued before it,
/// else queued for the writer. aErrParam without a link.
aErr aLink_PutPacket(int32_t id, const aPacket* packet);

/// As aLink_PutPacket for count packets in order, so that a pooled link can
/// send them in as few writes as fit. aErrParam without a link, for count 0
/// or for any invalid packet.
aErr aLink_PutPackets(int32_t id, const aPacket* const* packets, size_t count);

/// Inbound FIFO operations; null or 0 without a link. Packets returned are
/// the caller's to destroy.
aPacket* aLink_GetPacket(int32_t id);
aPacket* aLink_AwaitPacket(int32_t id, uint64_t timeout);
aPacket* aLink_GetFirst(int32_t id, aPacketFifoFilterProc proc, void* reference);
/// Waits only while the link is running and in step: any other status
/// returns null at once. While it waits the caller reads the stream itself
/// when no other thread is reading it, so that a reply costs no hand-over
/// between threads; a read in progress may carry it past the time-out by up
/// to the stream's own wait.
aPacket* aLink_AwaitFirst(int32_t id, aPacketFifoFilterProc proc, void* reference,
                          uint64_t timeout);
size_t aLink_DrainPackets(int32_t id, aPacketFifoFilterProc proc, void* reference);

/// Asks the device for its module address (0xAD, length 0).
aErr _aLink_GetModuleAddress(int32_t id, uint8_t* address);

/// Asks the module for its model (system entity option 8).
aErr _aLink_GetModel(int32_t id, uint8_t moduleAddress, uint8_t* model);

/// Tells server the module address and model of the device behind link id;
/// on a failure the server flushes its pending queue. The first error is returned.
aErr _aLink_ConfigureServerDetails(int32_t id, aServer* server);

/// The link's packet log (aPacketDebug.h); each gives aErrParam for an id
/// without a link. The size (bytes, at most 64 MiB; 0 or negative for the
/// default 65536) can be set only before the first enable (aErrBusy after).
aErr aLink_PacketDebug_SetLogSize(int32_t id, int32_t size);
/// Makes the ring when needed and records every packet the link writes or
/// reads, on whichever thread does it, until disabled.
aErr aLink_PacketDebug_Enable(int32_t id);
/// Pauses recording; the ring and its records stay. aErrNotReady without a ring.
aErr aLink_PacketDebug_Disable(int32_t id);
/// Takes the oldest record (aPacketLog_Get); aErrNotReady without a ring.
aErr aLink_PacketDebug_Read(int32_t id, uint8_t* direction, uint32_t* length, uint8_t* buffer);
/// Adds a record, for text markers (aPacketLog_Put); aErrNotReady without a ring.
aErr aLink_PacketDebug_Write(int32_t id, uint8_t direction, uint8_t length, const uint8_t* bytes);

VORLESTAN_API_END
