#pragma once
/**
 * @file aLink.h
 * @brief The link engine's procedural interface: links to devices by id.
 *
 * One reader and one writer thread per link meet the calls below through the
 * link's inbound and outbound packet queues; a caller waiting for a reply or
 * putting packets on an idle link does that thread's work itself. Links are
 * addressed by a signed 32-bit id; 0 means no link, and ids are never
 * reused. Every call may be made from any thread, on any id, at any time:
 * an id whose link another thread destroyed gives a not-found result (0,
 * null, aErrParam or kLinkInvalid as each call says), never a crash.
 * Time-outs are milliseconds.
 */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aExport.h"
#include "aLinkTypes.h"
#include "aPacket.h"
#include "aStream.h"

VORLESTAN_API_BEGIN

/// Link over a stream the caller supplies (owned by the link from now on,
/// also when the call fails), started without a sync exchange. Returns the
/// id, or 0.
int32_t aLink_Create(aStream* stream);

/// Creates, or shares with an earlier creator (the use count goes up), a link
/// of type USB to the device with that serial number, and runs the sync
/// exchange. A link that a sharing server serves is refused. Returns the
/// link id, or 0. Each successful creation needs one aLink_Destroy.
int32_t aLink_CreateUSB(uint32_t serialNumber);

/// Creates, or shares with an earlier creator of the same serial number,
/// address and port, a link of type TCPIP. address is an IPv4 address in
/// network byte order, port a host-order port number (linkSpec's ipAddress
/// and ipPort as they are). Returns the link id, or 0.
int32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port);

/// Creates, or shares with an earlier creator of the same serial number, a
/// link of type SERIAL on the device path portName at baudRate bits per
/// second (2400, 4800, 9600, 19200, 38400, 57600, 115200 or 230400; any
/// other makes no link). Returns the link id, or 0.
int32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate);

/// Link to the sharing server at address (network byte order) and port (host
/// order; aServer.h). ref 0 makes a new link; a non-zero ref adds a use to
/// that existing link. Returns the id, or 0.
int32_t aLink_CreateClient(uint32_t address, uint16_t port, int32_t ref);

/// Starts the reader and writer and asks the device to route to this host.
/// aErrNone at once when running; aErrResource when a thread cannot start;
/// aErrIndexRange when the link is not running within 2 s.
aErr aLink_Start(int32_t id);

/// Drops one use of the link; the last one stops and frees it, its attached
/// server and the device link behind a sharing server's client link. The
/// caller's id becomes 0. Blocks until the link's threads have ended.
aErr aLink_Destroy(int32_t* id);

/// Stops the link, makes a new stream of the same kind and starts again;
/// blocks for up to 2 s per attempt, 20 attempts.
aErr aLink_Reset(int32_t id);

/// Runs the sync exchange; aErrNotReady when not in step within 2 s. Stale
/// packets of the exchange are drained from both queues either way.
aErr aLink_Sync(int32_t id);

/// Queues the route packet 0xAF with flag (1: route to this host, 0: stop).
/// aErrNotFound without a link.
aErr aLink_ForceRoute(int32_t id, uint8_t flag);

/// The link's status (kLinkRunning and the other kLink values of
/// aLinkTypes.h); kLinkInvalid for an id without a link.
uint32_t aLink_GetStatus(int32_t id);

/// How many times the link's connection was found broken or was replaced,
/// counted from the link's creation; 0 for an unknown id. A transport that
/// reconnects by itself can leave the status running throughout, so a caller
/// that waits for a device to go away compares this count instead.
uint32_t aLink_GetDropCount(int32_t id);

/// Installs (or with a null proc removes) the filter that sees every complete
/// inbound packet first, on whichever thread reads the link. The filter must
/// not call this function.
aErr aLink_InstallUserPacketFilter(int32_t id, aLinkPacketFilterProc proc, void* reference);

/// With pooling on, the writer batches queued packets into writes of at most
/// 4096 bytes.
aErr aLink_EnablePooledPackets(int32_t id, bool enable);

/// Sends a copy of packet (the caller keeps its own): written at once when
/// nothing is queued before it, else queued for the writer. aErrParam
/// without a link.
aErr aLink_PutPacket(int32_t id, const aPacket* packet);

/// As aLink_PutPacket for count packets in order, so that a pooled link can
/// send them in as few writes as fit. aErrParam without a link, for count 0
/// or for any invalid packet.
aErr aLink_PutPackets(int32_t id, const aPacket* const* packets, size_t count);

/// Takes the oldest inbound packet without waiting; null when there is none
/// or no link. The packet is the caller's: free it with aPacket_Destroy.
aPacket* aLink_GetPacket(int32_t id);
/// Waits up to timeout ms for an inbound packet and takes it; null on
/// time-out or without a link. The caller frees it with aPacket_Destroy.
aPacket* aLink_AwaitPacket(int32_t id, uint64_t timeout);
/// Takes the oldest inbound packet that proc accepts, without waiting; null
/// when none does. The caller frees it with aPacket_Destroy.
aPacket* aLink_GetFirst(int32_t id, aPacketFifoFilterProc proc, void* reference);
/// Waits up to timeout ms for an inbound packet that proc accepts and takes
/// it (the caller frees it with aPacket_Destroy). Waits only while the link
/// is running and in step: any other status returns null at once. While it
/// waits the caller reads the stream itself when no other thread is reading
/// it, so that a reply costs no hand-over between threads; a read in
/// progress may carry it past the time-out by up to 50 ms.
aPacket* aLink_AwaitFirst(int32_t id, aPacketFifoFilterProc proc, void* reference,
                          uint64_t timeout);
/// Removes and frees every inbound packet that proc accepts; returns how
/// many, 0 without a link.
size_t aLink_DrainPackets(int32_t id, aPacketFifoFilterProc proc, void* reference);

/// Sets the size of the link's packet log (bytes, at most 64 MiB; 0 or
/// negative for the default 65536), only before the first enable (aErrBusy
/// after). Each packet log call gives aErrParam for an id without a link.
aErr aLink_PacketDebug_SetLogSize(int32_t id, int32_t size);
/// Makes the log's ring when needed and records every packet the link writes
/// or reads, on whichever thread does it, until disabled.
aErr aLink_PacketDebug_Enable(int32_t id);
/// Pauses recording; the ring and its records stay. aErrNotReady without a ring.
aErr aLink_PacketDebug_Disable(int32_t id);
/// Takes the oldest record: its direction (1 sent, 2 received, 3 text) and
/// its bytes into buffer, whose capacity *length holds on entry and the
/// record's length on return. aErrNotFound when the log is empty, aErrOverrun
/// (the record stays) when it does not fit, aErrNotReady without a ring.
aErr aLink_PacketDebug_Read(int32_t id, uint8_t* direction, uint32_t* length, uint8_t* buffer);
/// Adds a record (a text marker, direction 3), dropping the oldest records
/// until it fits; aErrNotReady without a ring.
aErr aLink_PacketDebug_Write(int32_t id, uint8_t direction, uint8_t length, const uint8_t* bytes);

VORLESTAN_API_END
