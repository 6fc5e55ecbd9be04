#pragma once
#include <cstddef>
#include <cstdint>

#include "aLink.h"
#include "aLinkManagerInternal.h"

// A link's byte traffic: the reader and writer threads, the reads and
// writes a caller does on their behalf, and the waits between them. The
// control calls of aLink.cpp start and stop these.
namespace aLinkPipes {

// Queues a packet of length bytes for the writer.
aErr putOutbound(aLink* link, uint8_t address, uint8_t length, const uint8_t* data);

// Puts a link in step again. A running link's requests go out at once:
// left to the reader, they would wait for its next byte or empty read,
// which on a USB link is up to a whole read time-out away.
void beginSync(aLink* link);

// One packet's bytes to the stream; the caller holds writeLock.
void writePacket(aLink* link, const aPacket* packet);

// Writes the packets in order on the caller's thread, the caller holding
// writeLock: pooled when the link pools, else one write each.
void writeBatch(aLink* link, const aPacket* const* packets, size_t count);

// The reader and writer thread bodies; the argument is the link record.
void* sInPipeProcess(void* argument);
void* sOutPipeProcess(void* argument);

// Waits up to timeout ms for the first inbound packet proc accepts, reading
// the stream on the caller's thread while no other thread reads it.
aPacket* awaitFirst(aLink* link, aPacketFifoFilterProc proc, void* reference, uint64_t timeout);

}  // namespace aLinkPipes
