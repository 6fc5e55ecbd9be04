#pragma once
/**
 * @file aUEI.h
 * @brief UEI encoding: the option, specifier and value bytes of entity
 * requests and replies, and the calls that encode and decode them.
 *
 * Values inside packets are big-endian. Every call works on the caller's
 * buffers only and may run on any thread.
 */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aExport.h"
#include "aError.h"
#include "aPacket.h"

VORLESTAN_API_BEGIN

/// @name Option byte (data[1])
///@{
#define OPTION_CODE_MASK 0x3F  ///< the option code's bits
#define OPTION_GET 0x40        ///< a get request
#define OPTION_SET 0x80        ///< a set request
#define OPTION_SET_ACK 0xC0    ///< a set request that wants its value back
///@}

/// @name Specifier byte (data[2])
///@{
#define SPECIFIER_INDEX_MASK 0x1F  ///< the entity index's bits
#define SPECIFIER_REQUEST 0x20     ///< set in requests
#define SPECIFIER_STREAM 0x40      ///< set in stream samples
#define SPECIFIER_ERROR 0x80       ///< set in error replies
///@}

/// Flag of a byte-string packet's last data byte: more packets follow.
#define BYTES_CONTINUE 0x80
/// Sequence number bits of a byte-string packet's last data byte.
#define BYTES_SEQUENCE_MASK 0x7F
/// Payload bytes per byte-string packet: 28 less command, option, specifier, sequence.
#define UEI_BYTES_SLICE 24

/// @name Value types of a uei record
///@{
#define UEI_VOID 0   ///< no value
#define UEI_BYTE 1   ///< 8 bits
#define UEI_SHORT 2  ///< 16 bits
#define UEI_INT 4    ///< 32 bits
#define UEI_BYTES 5  ///< a byte string
///@}

/// The value of a uei record, by its type.
typedef union ueiValue {
    uint8_t byteVal;    ///< UEI_BYTE
    uint16_t shortVal;  ///< UEI_SHORT
    uint32_t intVal;    ///< UEI_INT
    uint8_t* bytes;     ///< UEI_BYTES: the caller's buffer
    uint64_t raw;       ///< all bits
} ueiValue;

/// The decoded form of one UEI exchange.
typedef struct uei {
    uint8_t module;          ///< module address
    uint8_t command;         ///< command byte (the entity class)
    uint8_t option;          ///< option byte (code and OPTION_ flags)
    uint8_t specifier;       ///< specifier byte (index and SPECIFIER_ flags)
    ueiValue value;          ///< the value
    uint8_t sequence;        ///< byte strings: sequence number of the packet
    uint8_t continues;       ///< byte strings: more packets follow
    size_t bytesLength;      ///< byte strings: length of value.bytes
    size_t* bytesReceived;   ///< byte strings: where the received count goes
    int32_t type;            ///< UEI_VOID, UEI_BYTE, UEI_SHORT, UEI_INT or UEI_BYTES
} uei;

/// Reads a big-endian 16-bit value from packet data.
uint16_t aUEI_RetrieveShort(const uint8_t* bytes);
/// Writes a 16-bit value big-endian into packet data.
void aUEI_StoreShort(uint8_t* buffer, uint16_t value);
/// Reads a big-endian 32-bit value from packet data.
uint32_t aUEI_RetrieveInt(const uint8_t* bytes);
/// Writes a 32-bit value big-endian into packet data.
void aUEI_StoreInt(uint8_t* buffer, uint32_t value);

/// Converts count 32-bit words in place from big-endian to host order.
void aUEI_ModifyIntBuffer(uint32_t* words, size_t count);

/// Sequence number (bits 0-6) and continue flag (bit 7) of a byte-string
/// packet's last data byte; 0 / false for a null packet or one without data.
uint8_t aUEI_getBytesSequence(const aPacket* packet);
/// The continue flag of a byte-string packet (see aUEI_getBytesSequence).
bool aUEI_getBytesContinue(const aPacket* packet);

/// True when the packet carries a full slice (data length 27 or 28).
bool aUEI_getBytesFullPacket(const aPacket* packet);

/// True when data[0] is a command that is not UEI-encoded; false for null.
bool aUEI_isNotUEIPayload(const aPacket* packet);
/// True when data[0] is a UEI-encoded command; false for null.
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
