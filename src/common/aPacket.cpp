/*
 * Allocates, fills, parses and reads device packets held in fixed records of address, length byte
 * and up to 28 data bytes. Every record starts as a copy of kTemplate, so it carries the marker
 * that aVALIDPACKET checks. A packet is either built whole by CreateWithData or fed one byte at a
 * time by AddByte, whose bytesAdded count IsComplete compares with the length byte. GetBytes
 * writes the wire form back out.
 */
#include "aPacket.h"

#include <cstdlib>
#include <cstring>

namespace {

// Marker set and every other field zero: an empty packet waiting for its address byte.
constexpr aPacket kTemplate = {aPACKETCHECK, 0, 0, 0, {0}};

// Most bytes a packet can take from a stream: address, length and 28 data bytes.
constexpr unsigned kMaxWireBytes = aMAX_PACKET_DATA + 2;

aPacket* allocate() {
    auto* packet = static_cast<aPacket*>(std::malloc(sizeof(aPacket)));
    if (packet) *packet = kTemplate;
    return packet;
}

}  // namespace

aPacket* aPacket_Create() {
    return allocate();
}

aPacket* aPacket_CreateWithData(uint8_t address, size_t length, const uint8_t* data) {
    if (!data || length > aMAX_PACKET_DATA) return nullptr;
    aPacket* packet = allocate();
    if (!packet) return nullptr;
    packet->address = address;
    packet->dataSize = static_cast<uint8_t>(length);
    // Counts the address and length bytes too: length 3 gives 5, equal to dataSize + 2, so
    // IsComplete holds at once.
    packet->bytesAdded = static_cast<uint8_t>(length + 2);
    std::memcpy(packet->data, data, length);
    return packet;
}

aPacket* aPacket_Copy(const aPacket* packet) {
    if (!aVALIDPACKET(packet)) return nullptr;
    aPacket* copy = allocate();
    if (!copy) return nullptr;
    *copy = *packet;
    return copy;
}

aErr aPacket_Destroy(aPacket** packet) {
    if (!packet || !aVALIDPACKET(*packet)) return aErrParam;
    (*packet)->marker = 0;
    std::free(*packet);
    *packet = nullptr;
    return aErrNone;
}

aErr aPacket_Reset(aPacket* packet) {
    if (!aVALIDPACKET(packet)) return aErrParam;
    *packet = kTemplate;
    return aErrNone;
}

aErr aPacket_AddByte(aPacket* packet, uint8_t byte) {
    if (!aVALIDPACKET(packet)) return aErrParam;
    // Saturate rather than wrap: a wrapped count would index before data[].
    if (packet->bytesAdded < UINT8_MAX) packet->bytesAdded++;
    if (packet->bytesAdded > kMaxWireBytes) return aErrOverrun;
    // Trace for 6, 3, 3, 0x48, 0x20: bytesAdded 1 takes address 6, 2 takes length 3, and 3 to 5
    // fill data[0] to data[2]. A sixth byte makes 6 > 5 and gives aErrPacket. An address byte of 0
    // is refused because address 0 means not yet taken.
    if (packet->address == 0) {
        if (byte == 0) return aErrPacket;
        packet->address = byte;
        return aErrNone;
    }
    if (packet->dataSize == 0) {
        // A length above 28 is stored but reported as aErrPacket, and GetBytes later refuses it.
        packet->dataSize = byte;
        return byte > aMAX_PACKET_DATA ? aErrPacket : aErrNone;
    }
    if (packet->bytesAdded > packet->dataSize + 2) return aErrPacket;
    packet->data[packet->bytesAdded - 3] = byte;
    return aErrNone;
}

bool aPacket_IsComplete(const aPacket* packet) {
    return aVALIDPACKET(packet) && packet->bytesAdded == packet->dataSize + 2;
}

aErr aPacket_GetBytes(const aPacket* packet, uint8_t* buffer, size_t bufferSize, size_t* length) {
    if (!aVALIDPACKET(packet) || !buffer) return aErrParam;
    // A length byte above 28 taken from a stream was refused; never read past data[].
    if (packet->dataSize > aMAX_PACKET_DATA) return aErrPacket;
    const size_t wire = packet->dataSize + 2u;
    if (bufferSize < wire) return aErrOverrun;
    buffer[0] = packet->address;
    buffer[1] = packet->dataSize;
    std::memcpy(buffer + 2, packet->data, packet->dataSize);
    if (length) *length = wire;
    return aErrNone;
}

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* command) {
    if (!command) return aErrParam;
    // An invalid packet gives aErrPacket here; only a null out pointer gives aErrParam.
    if (!aVALIDPACKET(packet) || packet->dataSize < 1) return aErrPacket;
    *command = packet->data[0];
    return aErrNone;
}

aErr aPacket_GetOption(const aPacket* packet, uint8_t* option) {
    if (!option) return aErrParam;
    if (!aVALIDPACKET(packet) || packet->dataSize < 2) return aErrPacket;
    *option = packet->data[1] & 0x3F;
    return aErrNone;
}

aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index) {
    if (!index) return aErrParam;
    if (!aVALIDPACKET(packet) || packet->dataSize < 3) return aErrPacket;
    *index = packet->data[2] & 0x1F;
    return aErrNone;
}
