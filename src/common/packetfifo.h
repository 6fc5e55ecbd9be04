#pragma once
#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aPacket.h"

// A thread-safe packet queue addressed by id, so a stale id held by another
// thread after destruction finds nothing instead of freed memory. Packets
// cross by copy: puts store a copy, removals hand the caller a packet it
// releases with aPacket_Destroy.

/// A put that makes the queue longer than this empties it.
#define aPACKETFIFO_MAX_LENGTH 1000

/// Id of a new empty FIFO, or 0 when it cannot be made.
uint64_t aPacketFifo_Create();

/// Unregisters and empties the FIFO and wakes every waiter; the caller's id
/// becomes 0. aErrNotFound for an unregistered id.
aErr aPacketFifo_Destroy(uint64_t* id);

/// Number of queued packets; 0 for an unregistered id.
size_t aPacketFifo_GetLength(uint64_t id);

/// Oldest packet, or null when empty or unregistered. Never waits.
aPacket* aPacketFifo_Get(uint64_t id);

/// Waits up to timeout ms (monotonic) for a packet and returns the oldest;
/// null on time-out, unregistered id or destruction during the wait.
aPacket* aPacketFifo_Await(uint64_t id, uint64_t timeout);

/// Waits up to timeout ms until the FIFO holds a packet and removes nothing,
/// so that a taker can first lock what the packet is for. False on time-out,
/// unregistered id or destruction.
bool aPacketFifo_AwaitNotEmpty(uint64_t id, uint64_t timeout);

/// Oldest packet that proc accepts, or null. Never waits.
aPacket* aPacketFifo_GetFirst(uint64_t id, aPacketFifoFilterProc proc, void* reference);

/// Waits up to timeout ms for a packet that proc accepts, queued already or
/// arriving; each packet is offered to proc at most once per call.
aPacket* aPacketFifo_AwaitFirst(uint64_t id, aPacketFifoFilterProc proc, void* reference,
                                uint64_t timeout);

/// As aPacketFifo_AwaitFirst, for a caller that waits in several calls: the
/// newest id already offered to proc is kept in *examined between them, so a
/// packet is still offered at most once. Start with *examined set to
/// aPACKETFIFO_NONE_EXAMINED.
#define aPACKETFIFO_NONE_EXAMINED INT64_MIN
aPacket* aPacketFifo_AwaitFirstAfter(uint64_t id, aPacketFifoFilterProc proc, void* reference,
                                     uint64_t timeout, int64_t* examined);

/// Removes and destroys every packet that proc accepts, keeping the others in
/// order; returns how many were removed.
size_t aPacketFifo_DrainPackets(uint64_t id, aPacketFifoFilterProc proc, void* reference);

/// Appends a copy of packet. aErrParam for an unregistered id, an invalid
/// packet or a failed copy; aErrResource when the queue cannot grow.
aErr aPacketFifo_Put(uint64_t id, const aPacket* packet);

/// Appends copies of count packets in order under one lock, waking waiters
/// once; the overflow rule applies after each. Nothing is appended when any
/// packet is invalid or a copy fails.
aErr aPacketFifo_PutMany(uint64_t id, const aPacket* const* packets, size_t count);
