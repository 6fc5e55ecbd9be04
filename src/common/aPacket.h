#pragma once
/**
 * @file aPacket.h
 * @brief aPacket, one device packet, and the calls that make and read it.
 *
 * A packet belongs to whoever created it or was handed it (the calls that
 * return one say so); it is freed with aPacket_Destroy. A packet is not
 * locked: share one between threads only read-only.
 */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aExport.h"
#include "aError.h"

VORLESTAN_API_BEGIN

/// Marker of a valid packet record.
#define aPACKETCHECK 0xBEEF
/// Most data bytes a packet carries.
#define aMAX_PACKET_DATA 28

/// Link-level address byte of the sync request and the module address query.
#define cmdMAGIC 0xAD
/// Link-level address byte of the route request.
#define cmdFORCEROUTE 0xAF

/// One device packet: on the wire it is address, length, data.
typedef struct aPacket {
    uint16_t marker;                 ///< aPACKETCHECK while the record is valid
    uint8_t bytesAdded;              ///< bytes taken so far by aPacket_AddByte
    uint8_t address;                 ///< module address
    uint8_t dataSize;                ///< data bytes used, 0 to 28
    uint8_t data[aMAX_PACKET_DATA];  ///< the data; data[0] is the command
} aPacket;

/// True for a non-null packet that carries the packet marker.
static inline bool aVALIDPACKET(const aPacket* packet) {
    return packet != NULL && packet->marker == aPACKETCHECK;
}

/// Filter of the filtered packet queue and link operations: true for a
/// packet the caller wants. It runs with the queue locked, so it must be
/// quick and must not call the queue or the link.
typedef bool (*aPacketFifoFilterProc)(const aPacket* packet, void* reference);

/// New empty packet owned by the caller, or null when memory runs out.
aPacket* aPacket_Create(void);

/// New packet (owned by the caller) holding length bytes of data; null for null data or length
/// above 28. bytesAdded is 2 + length, so the packet counts as complete.
aPacket* aPacket_CreateWithData(uint8_t address, size_t length, const uint8_t* data);

/// New packet (owned by the caller) with the same address, length and data;
/// null for an invalid packet.
aPacket* aPacket_Copy(const aPacket* packet);

/// Frees the packet and nulls the caller's pointer.
aErr aPacket_Destroy(aPacket** packet);

/// Clears everything but the marker.
aErr aPacket_Reset(aPacket* packet);

/// Takes the next byte of a packet arriving from a byte stream. After an
/// error or a completed packet the caller resets the packet.
aErr aPacket_AddByte(aPacket* packet, uint8_t byte);

/// True when every byte announced by the length byte has been added.
bool aPacket_IsComplete(const aPacket* packet);

/// Writes the wire form; aErrOverrun when bufferSize is below dataSize + 2.
aErr aPacket_GetBytes(const aPacket* packet, uint8_t* buffer, size_t bufferSize, size_t* length);

/// data[0]; aErrPacket for an invalid packet or one without data.
aErr aPacket_GetCmd(const aPacket* packet, uint8_t* command);

/// Option code (data[1] & 0x3F); aErrPacket below 2 data bytes.
aErr aPacket_GetOption(const aPacket* packet, uint8_t* option);

/// Entity index (data[2] & 0x1F); aErrPacket below 3 data bytes.
aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index);

VORLESTAN_API_END
