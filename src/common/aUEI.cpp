/*
 * Encodes and decodes UEI packets. Big-endian helpers pack the values, storeValue appends a
 * record's value after the header, and fill resets a packet and copies the built data into it.
 * Each request encoder builds command, option and specifier (and optionally a subindex) in a stack
 * buffer, then calls fill once. Byte strings are cut into UEI_BYTES_SLICE-byte slices, each closed
 * by a sequence byte. The inspection helpers read the header or the last data byte of a received
 * packet, and DecodeReply chooses the value type from the data length.
 */
#include "aUEI.h"

#include <cstring>

#include "aDefs.h"

namespace {

// Header bytes of every UEI request: command, option, specifier.
constexpr size_t kHeader = 3;

// UEI_BYTES is not accepted here; byte strings go through aUEI_EncodeBytesPacket instead.
bool validRequestType(int32_t type) {
    return type == UEI_VOID || type == UEI_BYTE || type == UEI_SHORT || type == UEI_INT;
}

// Appends the value of a non-string record at data[at]; returns the new length.
size_t storeValue(const uei* request, uint8_t* data, size_t at) {
    // UEI_VOID falls to the default and adds nothing, so a void request is three header bytes, or
    // four with a subindex.
    switch (request->type) {
        case UEI_BYTE:
            data[at] = request->value.byteVal;
            return at + 1;
        case UEI_SHORT:
            aUEI_StoreShort(data + at, request->value.shortVal);
            return at + 2;
        case UEI_INT:
            aUEI_StoreInt(data + at, request->value.intVal);
            return at + 4;
        default:
            return at;
    }
}

void fill(aPacket* packet, uint8_t address, const uint8_t* data, size_t length) {
    aPacket_Reset(packet);
    packet->address = address;
    packet->dataSize = static_cast<uint8_t>(length);
    packet->bytesAdded = static_cast<uint8_t>(length + 2);
    std::memcpy(packet->data, data, length);
}

}  // namespace

uint16_t aUEI_RetrieveShort(const uint8_t* bytes) {
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

void aUEI_StoreShort(uint8_t* buffer, uint16_t value) {
    buffer[0] = static_cast<uint8_t>(value >> 8);
    buffer[1] = static_cast<uint8_t>(value);
}

uint32_t aUEI_RetrieveInt(const uint8_t* bytes) {
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

void aUEI_StoreInt(uint8_t* buffer, uint32_t value) {
    buffer[0] = static_cast<uint8_t>(value >> 24);
    buffer[1] = static_cast<uint8_t>(value >> 16);
    buffer[2] = static_cast<uint8_t>(value >> 8);
    buffer[3] = static_cast<uint8_t>(value);
}

// Each word's bytes are taken as they lie in memory and reread big-endian. On a little-endian
// host, the bytes {0,0,1,2} become 0x0102. A null buffer is ignored.
void aUEI_ModifyIntBuffer(uint32_t* words, size_t count) {
    if (!words) return;
    for (size_t i = 0; i < count; ++i) {
        uint8_t bytes[4];
        std::memcpy(bytes, &words[i], sizeof bytes);
        words[i] = aUEI_RetrieveInt(bytes);
    }
}

// A packet without data (or with a refused length) has no sequence byte to read.
static const uint8_t* lastDataByte(const aPacket* packet) {
    if (!aVALIDPACKET(packet) || packet->dataSize == 0 || packet->dataSize > aMAX_PACKET_DATA)
        return nullptr;
    return &packet->data[packet->dataSize - 1];
}

uint8_t aUEI_getBytesSequence(const aPacket* packet) {
    const uint8_t* last = lastDataByte(packet);
    return last ? (*last & BYTES_SEQUENCE_MASK) : 0;
}

bool aUEI_getBytesContinue(const aPacket* packet) {
    const uint8_t* last = lastDataByte(packet);
    return last && (*last & BYTES_CONTINUE) != 0;
}

bool aUEI_getBytesFullPacket(const aPacket* packet) {
    // Data lengths 27 and 28 are the only ones taken as a full slice. A 28-byte packet is three
    // header bytes, UEI_BYTES_SLICE payload bytes and the sequence byte.
    return aVALIDPACKET(packet) && (packet->dataSize == 27 || packet->dataSize == 28);
}

bool aUEI_isNotUEIPayload(const aPacket* packet) {
    if (!aVALIDPACKET(packet)) return false;
    // Only data[0] is looked at, so any command not listed here counts as UEI-encoded.
    switch (packet->data[0]) {
        case cmdHEARTBEAT: case 1: case 2: case cmdSLOT: case cmdI2C: case 9: case cmdDEBUG:
        case 24: case cmdINFO: case cmdFACTORY: case cmdUPGRADE: case cmdMAGIC: case cmdFORCEROUTE:
            return true;
        default:
            return false;
    }
}

bool aUEI_isUEIPayload(const aPacket* packet) {
    return !aUEI_isNotUEIPayload(packet);
}

bool aUEI_isStreamPacket(const aPacket* packet) {
    // OPTION_SET_ACK covers both the get bit and the set bit, so this passes only when neither is
    // set. More than four data bytes are also required.
    return aVALIDPACKET(packet) && packet->dataSize > 4 && aUEI_isUEIPayload(packet) &&
           (packet->data[1] & OPTION_SET_ACK) == 0 && (packet->data[2] & SPECIFIER_STREAM) != 0;
}

aErr aUEI_EncodeRequest(const uei* request, aPacket* packet) {
    if (!request || !aVALIDPACKET(packet) || !validRequestType(request->type)) return aErrParam;
    // Bytes past the header stay zero. storeValue returns the length, for example 5 for UEI_SHORT
    // (3 header bytes plus 2 value bytes).
    uint8_t data[aMAX_PACKET_DATA] = {request->command, request->option, request->specifier};
    fill(packet, request->module, data, storeValue(request, data, kHeader));
    return aErrNone;
}

aErr aUEI_EncodeRequestSubindex(const uei* request, uint8_t subindex, aPacket* packet) {
    if (!request || !aVALIDPACKET(packet) || !validRequestType(request->type)) return aErrParam;
    uint8_t data[aMAX_PACKET_DATA] = {request->command, request->option, request->specifier,
                                      subindex};
    fill(packet, request->module, data, storeValue(request, data, kHeader + 1));
    return aErrNone;
}

size_t aUEI_BytesPacketCount(size_t length) {
    // Rounds up, so 3125 bytes give (3125 + 23) / 24 = 131 packets. An empty string still needs
    // one packet to carry its header and sequence byte.
    return length == 0 ? 1 : (length + UEI_BYTES_SLICE - 1) / UEI_BYTES_SLICE;
}

aErr aUEI_EncodeBytesPacket(const uei* request, size_t n, aPacket* packet) {
    if (!request || !aVALIDPACKET(packet) || request->type != UEI_BYTES) return aErrParam;
    const size_t length = request->bytesLength;
    if (length > 0 && !request->value.bytes) return aErrParam;
    const size_t count = aUEI_BytesPacketCount(length);
    if (n >= count) return aErrParam;
    const size_t offset = n * UEI_BYTES_SLICE;
    // The last slice may be short: for 3125 bytes, packet 130 starts at offset 3120 and carries 5
    // bytes.
    const size_t slice = length - offset < UEI_BYTES_SLICE ? length - offset : UEI_BYTES_SLICE;
    uint8_t data[aMAX_PACKET_DATA] = {request->command, request->option, request->specifier};
    if (slice) std::memcpy(data + kHeader, request->value.bytes + offset, slice);
    // Sequence numbers wrap every 128 packets, so packet 130 sends 2. Every packet except the last
    // also sets BYTES_CONTINUE.
    uint8_t sequence = static_cast<uint8_t>(n & BYTES_SEQUENCE_MASK);
    if (n + 1 < count) sequence |= BYTES_CONTINUE;
    data[kHeader + slice] = sequence;
    // The data length is the header plus the slice plus the sequence byte: 9 for that last slice
    // and 4 for an empty string.
    fill(packet, request->module, data, kHeader + slice + 1);
    return aErrNone;
}

bool aUEI_IsReply(const aPacket* packet, uint8_t module, uint8_t command, uint8_t option,
                  uint8_t index) {
    // The option byte must match exactly, but only the index bits of the specifier count. An error
    // reply with specifier 0x82 therefore still matches index 2.
    return aVALIDPACKET(packet) && packet->address == module && packet->dataSize > 2 &&
           packet->data[0] == command && packet->data[1] == option &&
           (packet->data[2] & SPECIFIER_INDEX_MASK) == index;
}

aErr aUEI_DecodeReply(const aPacket* packet, uei* record) {
    if (!aVALIDPACKET(packet) || !record || packet->dataSize < kHeader) return aErrParam;
    const uint8_t* data = packet->data;
    // An error reply keeps the record's type and copies the specifier so that the caller sees
    // SPECIFIER_ERROR. When the code byte is missing, it stores aErrUnknown so that the reply
    // never reads as a zero code.
    if (data[2] & SPECIFIER_ERROR) {
        record->specifier = data[2];
        record->value.byteVal = packet->dataSize > kHeader ? data[3] : static_cast<uint8_t>(aErrUnknown);
        return aErrNone;
    }
    // Lengths 3, 4, 5 and 7 carry no value, one byte, two bytes and four bytes after the header.
    // Any other length, such as 6, leaves type and value as they were.
    switch (packet->dataSize) {
        case 3:
            record->type = UEI_VOID;
            break;
        case 4:
            record->type = UEI_BYTE;
            record->value.byteVal = data[3];
            break;
        case 5:
            record->type = UEI_SHORT;
            record->value.shortVal = aUEI_RetrieveShort(data + 3);
            break;
        case 7:
            record->type = UEI_INT;
            record->value.intVal = aUEI_RetrieveInt(data + 3);
            break;
        default:
            break;
    }
    return aErrNone;
}
