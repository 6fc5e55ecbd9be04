/*
 * Computes the CRC-8 by lookup in a table built at compile time; crc8_create folds crc8_update
 * over the bytes from 0, and crc8_check compares the result with crc.
 */
#include "crc8.h"

#include <array>

namespace {

// 0x8C is the polynomial 0x31 bit-reversed, for the reflected form.
constexpr std::array<uint8_t, 256> makeTable() {
    std::array<uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint8_t crc = static_cast<uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : crc >> 1;
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint8_t, 256> kTable = makeTable();

}  // namespace

uint8_t crc8_update(uint8_t crc, uint8_t byte) {
    // An eight-bit register lets one lookup on crc XOR byte do all eight shift steps.
    return kTable[crc ^ byte];
}

uint8_t crc8_create(const uint8_t* bytes, size_t length) {
    uint8_t crc = 0;
    if (!bytes) return crc;
    for (size_t i = 0; i < length; ++i) crc = crc8_update(crc, bytes[i]);
    return crc;
}

bool crc8_check(const uint8_t* bytes, size_t length, uint8_t crc) {
    return crc8_create(bytes, length) == crc;
}
