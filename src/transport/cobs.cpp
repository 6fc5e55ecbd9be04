#include "cobs.h"

#include <cstring>

namespace {

constexpr uint8_t kFullRun = 0xFF;

// Forward encoding; safe in place as long as the input starts far enough
// behind the output (see cobs_encode_inplace).
size_t encode(const uint8_t* source, size_t length, uint8_t* destination) {
    size_t code = 0;
    size_t out = 1;
    uint8_t count = 1;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t byte = source[i];
        if (byte != 0) {
            destination[out++] = byte;
            ++count;
        }
        if (byte == 0 || count == kFullRun) {
            destination[code] = count;
            code = out++;
            count = 1;
        }
    }
    destination[code] = count;
    return out;
}

// Forward decoding; the output never overtakes the input, so it also works
// in place.
size_t decode(const uint8_t* source, size_t length, uint8_t* destination) {
    size_t in = 0;
    size_t out = 0;
    while (in < length) {
        const uint8_t code = source[in];
        if (code == 0 || in + code > length) return 0;
        ++in;
        for (uint8_t i = 1; i < code; ++i) {
            if (source[in] == 0) return 0;
            destination[out++] = source[in++];
        }
        if (code != kFullRun && in < length) destination[out++] = 0;
    }
    return out;
}

}  // namespace

size_t cobs_encode(const uint8_t* source, size_t length, uint8_t* destination) {
    if (!destination || (!source && length)) return 0;
    return encode(source, length, destination);
}

size_t cobs_encode_inplace(uint8_t* buffer, size_t length) {
    if (!buffer) return 0;
    // The output runs ahead of the input by one code byte plus one per full
    // run of 254 bytes; moving the input up by that much first means every
    // byte is read before its place is written.
    const size_t lead = cobs_max_encoded(length) - length;
    std::memmove(buffer + lead, buffer, length);
    return encode(buffer + lead, length, buffer);
}

size_t cobs_decode(const uint8_t* source, size_t length, uint8_t* destination) {
    if (!source || !destination) return 0;
    return decode(source, length, destination);
}

size_t cobs_decode_inplace(uint8_t* buffer, size_t length) {
    return cobs_decode(buffer, length, buffer);
}
