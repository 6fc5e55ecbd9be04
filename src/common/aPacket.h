#pragma once
#include <cstddef>
#include <cstdint>

#include "aExport.h"
#include "aError.h"

VORLESTAN_API_BEGIN

#define aPACKETCHECK 0xBEEF
#define aMAX_PACKET_DATA 28

/// Link-level first bytes that address no module.
#define cmdMAGIC 0xAD
#define cmdFORCEROUTE 0xAF

/// One device packet: on the wire it is address, length, data.
typedef struct aPacket {
    uint16_t marker;
    uint8_t bytesAdded;
    uint8_t address;
    uint8_t dataSize;
    uint8_t data[aMAX_PACKET_DATA];
} aPacket;

/// True for a non-null packet that carries the packet marker.
inline bool aVALIDPACKET(const aPacket* packet) {
    return packet != nullptr && packet->marker == aPACKETCHECK;
}

/// New empty packet, or null when memory runs out.
aPacket* aPacket_Create();

/// New packet holding length bytes of data; null for null data or length
/// above 28. bytesAdded is 2 + length, so the packet counts as complete.
aPacket* aPacket_CreateWithData(uint8_t address, size_t length, const uint8_t* data);

/// New packet with the same address, length and data; null for an invalid packet.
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
