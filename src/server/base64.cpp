/*
 * Converts bytes to standard base64 with '=' padding and back again, each time into a freshly
 * allocated buffer that ends in a zero byte. Encoding takes three input bytes at a time as a
 * 24-bit group and emits four six-bit characters. Decoding reverses this through a 256-entry table
 * built at compile time from the alphabet.
 */
#include "base64.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> makeDecodeTable() {
    // The value-initialized table leaves every byte not in the alphabet, '=' among them, decoding
    // as 0.
    std::array<uint8_t, 256> table{};
    for (uint8_t i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}

constexpr std::array<uint8_t, 256> kDecode = makeDecodeTable();

}  // namespace

std::unique_ptr<char[]> base64_encode(const unsigned char* data, size_t length, size_t* out_length) {
    // Every started three-byte group becomes four characters, e.g. 4 bytes give 4 * 2 = 8.
    size_t n = 4 * ((length + 2) / 3);
    auto out = std::make_unique<char[]>(n + 1);
    size_t o = 0;
    for (size_t i = 0; i < length; i += 3) {
        uint32_t group = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < length)
            group |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < length)
            group |= data[i + 2];
        out[o++] = kAlphabet[(group >> 18) & 0x3F];
        out[o++] = kAlphabet[(group >> 12) & 0x3F];
        // A last group of one byte has two pads and one of two bytes has one, e.g. "f" gives
        // "Zg==".
        out[o++] = i + 1 < length ? kAlphabet[(group >> 6) & 0x3F] : '=';
        out[o++] = i + 2 < length ? kAlphabet[group & 0x3F] : '=';
    }
    out[n] = '\0';
    if (out_length)
        *out_length = n;
    return out;
}

std::unique_ptr<unsigned char[]> base64_decode(const char* data, size_t length, size_t* out_length) {
    if (length % 4 != 0)
        return nullptr;
    // Each trailing '=' removes one byte: "Zg==" gives 3 - 2 = 1.
    size_t n = length / 4 * 3;
    // An empty input has no last character to look at.
    if (length >= 4) {
        if (data[length - 1] == '=')
            --n;
        if (data[length - 2] == '=')
            --n;
    }
    auto out = std::make_unique<unsigned char[]>(n + 1);
    size_t o = 0;
    // o < n keeps the padding bits of the last group from being written past the real bytes.
    for (size_t i = 0; i < length && o < n; i += 4) {
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k)
            group = (group << 6) | kDecode[static_cast<unsigned char>(data[i + k])];
        for (int shift = 16; shift >= 0 && o < n; shift -= 8)
            out[o++] = static_cast<unsigned char>(group >> shift);
    }
    out[n] = 0;
    if (out_length)
        *out_length = n;
    return out;
}
