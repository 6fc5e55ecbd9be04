// Feeds arbitrary bytes to the packet assembler the way the link reader
// does (reset after an error or a completed packet), and also without any
// reset, and checks that every completed packet has a sound wire form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "aPacket.h"
#include "aUEI.h"

namespace {

// Without resets, refused bytes still count, so only the reader's packets
// are sure to carry an address.
void checkComplete(const aPacket* packet, bool fromReader) {
    uint8_t wire[aMAX_PACKET_DATA + 2];
    size_t length = 0;
    if (aPacket_GetBytes(packet, wire, sizeof wire, &length) != aErrNone) std::abort();
    if (length != packet->dataSize + 2u || wire[0] != packet->address) std::abort();
    if (fromReader && wire[0] == 0) std::abort();
    aPacket* copy = aPacket_Copy(packet);
    if (!copy || copy->dataSize != packet->dataSize) std::abort();
    aPacket_Destroy(&copy);
    (void)aUEI_isStreamPacket(packet);
    (void)aUEI_getBytesSequence(packet);
    uei record{};
    (void)aUEI_DecodeReply(packet, &record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    aPacket* reader = aPacket_Create();
    aPacket* raw = aPacket_Create();
    if (!reader || !raw) std::abort();
    for (size_t i = 0; i < size; ++i) {
        const aErr err = aPacket_AddByte(reader, data[i]);
        if (err != aErrNone && err != aErrPacket && err != aErrOverrun) std::abort();
        if (err != aErrNone) {
            aPacket_Reset(reader);
        } else if (aPacket_IsComplete(reader)) {
            checkComplete(reader, true);
            aPacket_Reset(reader);
        }
        (void)aPacket_AddByte(raw, data[i]);
        if (aPacket_IsComplete(raw) && raw->dataSize <= aMAX_PACKET_DATA) checkComplete(raw, false);
        uint8_t wire[aMAX_PACKET_DATA + 2];
        (void)aPacket_GetBytes(raw, wire, sizeof wire, nullptr);
    }
    aPacket_Destroy(&reader);
    aPacket_Destroy(&raw);
    return 0;
}
