#pragma once
#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aPacket.h"

// A link's packet log: a byte ring of bounded size holding records of
// direction, length and bytes, the oldest giving way to new ones. The ring
// itself takes no lock: the link serialises every put and get on it with its
// log mutex.

#define aPACKETLOG_DEFAULT_SIZE 65536u
#define aPACKETLOG_MAX_SIZE 0x4000000u

/// Record directions.
#define aPACKETLOG_SENT 1
#define aPACKETLOG_RECEIVED 2
#define aPACKETLOG_TEXT 3

typedef struct aPacketLog {
    bool enabled;
    uint32_t size;
    uint32_t head;
    uint32_t tail;
    uint8_t* ring;
} aPacketLog;

/// A ring of size bytes (at least 3, at most aPACKETLOG_MAX_SIZE), not yet
/// enabled; null for another size or when memory runs out.
aPacketLog* aPacketLog_Create(uint32_t size);

/// Adds a record of length bytes, dropping the oldest records until it fits.
/// aErrOverrun (nothing written) when it cannot fit even into the empty ring;
/// aErrParam for a null log, or null bytes with a non-zero length.
aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, uint8_t length, const uint8_t* bytes);

/// Takes the oldest record: its direction, and its length in *length, which
/// holds the buffer's capacity on entry. aErrNotFound when the ring is empty;
/// aErrOverrun (the record stays, *length is its length) when it does not fit.
aErr aPacketLog_Get(aPacketLog* log, uint8_t* direction, uint32_t* length, uint8_t* buffer);

/// Records a packet's wire bytes (address, length, data).
aErr aPacketLog_PutPacket(aPacketLog* log, uint8_t direction, const aPacket* packet);

/// True when the ring holds no record.
bool aPacketLog_IsEmpty(const aPacketLog* log);

/// Frees the ring and nulls the caller's pointer; a null ring is ignored.
aErr aPacketLog_Destroy(aPacketLog** log);

/// The link-facing side, for the engine, which holds the link record for the
/// call. Every ring access runs under the link's logMutex.
typedef struct aLink aLink;

/// aErrParam above aPACKETLOG_MAX_SIZE, aErrBusy once the ring exists; a
/// negative size is stored as 0 (the default).
aErr aPacketDebug_SetLogSize(aLink* link, int32_t size);
/// Makes the ring when there is none and enables recording; aErrResource
/// when it cannot be made.
aErr aPacketDebug_Enable(aLink* link);
/// Pauses recording; aErrNotReady without a ring.
aErr aPacketDebug_Disable(aLink* link);
/// aPacketLog_Get and aPacketLog_Put on the link's ring; aErrNotReady without one.
aErr aPacketDebug_Read(aLink* link, uint8_t* direction, uint32_t* length, uint8_t* buffer);
aErr aPacketDebug_Write(aLink* link, uint8_t direction, uint8_t length, const uint8_t* bytes);
/// Records a packet the link wrote or read while its log is enabled; costs
/// one atomic load when there is no ring.
void aPacketDebug_Record(aLink* link, uint8_t direction, const aPacket* packet);
/// Frees the ring (a reset or a destroy); the next enable makes a new one.
void aPacketDebug_Release(aLink* link);
