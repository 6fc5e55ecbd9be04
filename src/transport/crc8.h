#pragma once
#include <cstddef>
#include <cstdint>


// The 1-Wire CRC-8 (polynomial x^8 + x^5 + x^4 + 1, reflected, initial value
// 0, no final XOR) that guards each serial frame.

/// CRC-8 of length bytes; 0 for none.
uint8_t crc8_create(const uint8_t* bytes, size_t length);

/// crc advanced by one byte.
uint8_t crc8_update(uint8_t crc, uint8_t byte);

/// True when the CRC-8 of the bytes equals crc.
bool crc8_check(const uint8_t* bytes, size_t length, uint8_t crc);
