// Feeds arbitrary line bytes to the serial framing stream's receiver, cut
// into reads at points the input chooses (the wrapped stream answers "not
// ready" there), and checks that exactly the frames a plain reading of the
// line finds valid come out, whole and in order. Also checks the COBS codec
// on the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aStream_CobsEncoding.h"
#include "cobs.h"
#include "crc8.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Line {
    const uint8_t* bytes;
    size_t length;
    size_t position;
    uint32_t split;  // pseudo-random state for the read cuts
    bool pause;
};

aErr lineGet(uint8_t* byte, void* ref) {
    auto* line = static_cast<Line*>(ref);
    line->split = line->split * 1103515245u + 12345u;
    if (!line->pause && (line->split >> 28) == 0) {
        line->pause = true;
        return aErrNotReady;
    }
    line->pause = false;
    if (line->position == line->length) return aErrNotReady;
    *byte = line->bytes[line->position++];
    return aErrNone;
}

// The packets a receiver must deliver: every delimited body of at most 32
// bytes that decodes to address, length, data and a matching CRC-8.
std::vector<Bytes> expectedPackets(const uint8_t* data, size_t size) {
    std::vector<Bytes> packets;
    size_t start = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != 0) continue;
        const size_t length = i - start;
        if (length > 0 && length <= aCOBS_FRAME_MAX) {
            uint8_t decoded[aCOBS_FRAME_MAX];
            const size_t m = cobs_decode(data + start, length, decoded);
            if (m > 2 && m == decoded[1] + 3u && crc8_check(decoded, m - 1, decoded[m - 1]))
                packets.emplace_back(decoded, decoded + m - 1);
        }
        start = i + 1;
    }
    return packets;
}

void checkCodec(const uint8_t* data, size_t size) {
    Bytes decoded(size + 1);
    const size_t m = cobs_decode(data, size, decoded.data());
    if (m > size) std::abort();
    Bytes inplace(data, data + size);
    if (cobs_decode_inplace(inplace.data(), size) != m) std::abort();
    if (std::memcmp(inplace.data(), decoded.data(), m) != 0) std::abort();

    Bytes encoded(cobs_max_encoded(size));
    const size_t e = cobs_encode(data, size, encoded.data());
    if (e > encoded.size()) std::abort();
    for (size_t i = 0; i < e; ++i)
        if (encoded[i] == 0) std::abort();
    Bytes back(e);
    if (cobs_decode(encoded.data(), e, back.data()) != size && size != 0) std::abort();
    if (size && std::memcmp(back.data(), data, size) != 0) std::abort();
    Bytes encodedInPlace(data, data + size);
    encodedInPlace.resize(cobs_max_encoded(size));
    if (cobs_encode_inplace(encodedInPlace.data(), size) != e) std::abort();
    if (std::memcmp(encodedInPlace.data(), encoded.data(), e) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkCodec(data, size);

    Line line{data, size, 0, static_cast<uint32_t>(size), false};
    if (size >= 4) std::memcpy(&line.split, data, 4);
    aStream* stream = nullptr;
    if (aStream_CreateCobsEncoding(lineGet, nullptr, nullptr, nullptr, &line, &stream) != aErrNone) std::abort();

    std::vector<Bytes> delivered;
    Bytes current;
    size_t want = 2;
    // Every call either takes a line byte, hands out a packet byte or
    // reports a pause, so this many calls drain the line.
    for (size_t calls = 0; calls < 4 * size + 64; ++calls) {
        uint8_t byte = 0;
        const aErr err = aStream_Read(stream, &byte, 1);
        if (err == aErrNone) {
            current.push_back(byte);
            if (current.size() == 2) want = 2u + byte;
            if (current.size() == want) {
                delivered.push_back(current);
                current.clear();
                want = 2;
            }
        } else if (err != aErrNotReady && err != aErrPacket) {
            std::abort();
        } else if (!current.empty()) {
            std::abort();  // a packet is handed out without a break
        }
    }
    if (line.position != size || !current.empty()) std::abort();
    if (delivered != expectedPackets(data, size)) std::abort();
    aStream_Destroy(&stream);
    return 0;
}
