#pragma once
#include <cstddef>
#include <cstdint>


// Consistent-overhead byte stuffing: the encoded form holds no 0x00 byte, so
// a 0x00 can delimit frames. Each code byte k (1 to 255) is followed by k - 1
// data bytes and stands for a 0x00 after them, except when k is 255 or its
// block ends the body.

/// Room the encoding of length bytes can take: one code byte per started run
/// of 254 bytes, plus one.
inline size_t cobs_max_encoded(size_t length) {
    return length + length / 254 + 1;
}

/// Encodes length bytes from source into destination (room for
/// cobs_max_encoded(length) bytes); returns the encoded length. The two must
/// not overlap: use cobs_encode_inplace for that.
size_t cobs_encode(const uint8_t* source, size_t length, uint8_t* destination);

/// Encodes the first length bytes of buffer within it; buffer must have room
/// for cobs_max_encoded(length) bytes. Returns the encoded length.
size_t cobs_encode_inplace(uint8_t* buffer, size_t length);

/// Decodes a body (without its delimiter) into destination (room for length
/// bytes); returns the decoded length, 0 for a malformed body: a 0x00 byte in
/// it, or a block that runs past its end.
size_t cobs_decode(const uint8_t* source, size_t length, uint8_t* destination);

/// Decodes within buffer; the decoded form is never longer than the body.
size_t cobs_decode_inplace(uint8_t* buffer, size_t length);
