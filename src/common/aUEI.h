#pragma once
#include <cstddef>
#include <cstdint>

#include "aExport.h"
#include "aError.h"
#include "aPacket.h"

VORLESTAN_API_BEGIN

/// Option byte (data[1]).
#define OPTION_CODE_MASK 0x3F
#define OPTION_GET 0x40
#define OPTION_SET 0x80
#define OPTION_SET_ACK 0xC0

/// Specifier byte (data[2]).
#define SPECIFIER_INDEX_MASK 0x1F
#define SPECIFIER_REQUEST 0x20
#define SPECIFIER_STREAM 0x40
#define SPECIFIER_ERROR 0x80

/// Sequence byte that ends every byte-string packet.
#define BYTES_CONTINUE 0x80
#define BYTES_SEQUENCE_MASK 0x7F
/// Payload bytes per byte-string packet: 28 less command, option, specifier, sequence.
#define UEI_BYTES_SLICE 24

/// Value types of a uei record.
#define UEI_VOID 0
#define UEI_BYTE 1
#define UEI_SHORT 2
#define UEI_INT 4
#define UEI_BYTES 5

typedef union ueiValue {
    uint8_t byteVal;
    uint16_t shortVal;
    uint32_t intVal;
    uint8_t* bytes;
    uint64_t raw;
} ueiValue;

/// The decoded form of one UEI exchange.
typedef struct uei {
    uint8_t module;
    uint8_t command;
    uint8_t option;
    uint8_t specifier;
    ueiValue value;
    uint8_t sequence;
    uint8_t continues;
    size_t bytesLength;
    size_t* bytesReceived;
    int32_t type;
} uei;

/// Big-endian values inside packet data.
uint16_t aUEI_RetrieveShort(const uint8_t* bytes);
void aUEI_StoreShort(uint8_t* buffer, uint16_t value);
uint32_t aUEI_RetrieveInt(const uint8_t* bytes);
void aUEI_StoreInt(uint8_t* buffer, uint32_t value);

/// Converts count 32-bit words in place from big-endian to host order.
void aUEI_ModifyIntBuffer(uint32_t* words, size_t count);

/// Sequence number (bits 0-6) and continue flag (bit 7) of a byte-string
/// packet's last data byte; 0 / false for a null packet or one without data.
uint8_t aUEI_getBytesSequence(const aPacket* packet);
bool aUEI_getBytesContinue(const aPacket* packet);

/// True when the packet carries a full slice (data length 27 or 28).
bool aUEI_getBytesFullPacket(const aPacket* packet);

/// True when data[0] is a command that is not UEI-encoded; false for null.
bool aUEI_isNotUEIPayload(const aPacket* packet);
bool aUEI_isUEIPayload(const aPacket* packet);

/// True for a UEI packet with more than 4 data bytes, both option flags clear
/// and SPECIFIER_STREAM set.
bool aUEI_isStreamPacket(const aPacket* packet);

/// Fills packet with the request for a UEI_VOID, UEI_BYTE, UEI_SHORT or
/// UEI_INT record (address = module); aErrParam for any other type.
aErr aUEI_EncodeRequest(const uei* request, aPacket* packet);

/// As aUEI_EncodeRequest with a subindex byte after the specifier.
aErr aUEI_EncodeRequestSubindex(const uei* request, uint8_t subindex, aPacket* packet);

/// Number of packets a byte string of length bytes travels in (1 when empty).
size_t aUEI_BytesPacketCount(size_t length);

/// Fills packet with slice number n of a UEI_BYTES record's value.bytes of
/// bytesLength bytes; aErrParam for another type, a null buffer with a
/// non-zero length, or n past the last slice.
aErr aUEI_EncodeBytesPacket(const uei* request, size_t n, aPacket* packet);

/// True when packet answers a request for module, command, exact option byte
/// and entity index: the reply match of a UEI receive.
bool aUEI_IsReply(const aPacket* packet, uint8_t module, uint8_t command, uint8_t option,
                  uint8_t index);

/// Decodes a matched reply into record. An error reply copies the specifier
/// and puts the error code into the low byte of value; otherwise data
/// lengths 3, 4, 5 and 7 set type and value and any other length leaves them.
aErr aUEI_DecodeReply(const aPacket* packet, uei* record);

VORLESTAN_API_END
