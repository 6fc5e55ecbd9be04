#include "aStream_CobsEncoding.h"

#include <new>

#include "aPacket.h"
#include "cobs.h"
#include "crc8.h"

namespace {

constexpr uint8_t kDelimiter = 0x00;
// Address, length and CRC around the data.
constexpr size_t kFrameOverhead = 3;
// Wrapped-stream bytes one read may take while it has them, so a frame that
// is already waiting comes out in one call and a flood still lets the caller
// look up between calls.
constexpr size_t kBytesPerRead = aCOBS_FRAME_MAX + 1;

// The reader side (frame buffer, ready packet) and the writer side
// (assembler, send buffer) are used by one thread each and share nothing.
struct CobsStream {
    aStreamGetProc get = nullptr;
    aStreamPutProc put = nullptr;
    aStreamWriteProc write = nullptr;
    aStreamDeleteProc del = nullptr;
    void* reference = nullptr;
    uint16_t check = 0;

    uint8_t frame[aCOBS_FRAME_MAX] = {};
    size_t fill = 0;
    // Bytes past the buffer's room were dropped: the frame cannot be whole.
    bool overlong = false;
    bool frameReady = false;
    size_t packetLength = 0;
    size_t index = 0;

    aPacket* assembler = nullptr;
    uint8_t send[aCOBS_FRAME_MAX + 1] = {};
    size_t sendLength = 0;
};

bool aVALIDSS(const CobsStream* cs) {
    return cs && cs->check == aCOBS_STREAM_CHECK;
}

// Decodes the buffered body; true when it holds a whole packet whose CRC
// matches, which is then ready to hand out.
bool takeFrame(CobsStream* cs) {
    const bool overlong = cs->overlong;
    const size_t m = cobs_decode_inplace(cs->frame, cs->fill);
    cs->fill = 0;
    cs->overlong = false;
    if (overlong || m <= 2 || m != cs->frame[1] + kFrameOverhead || !crc8_check(cs->frame, m - 1, cs->frame[m - 1]))
        return false;
    cs->packetLength = m - 1;
    cs->index = 0;
    cs->frameReady = true;
    return true;
}

aErr handOut(CobsStream* cs, uint8_t* byte) {
    *byte = cs->frame[cs->index++];
    if (cs->index == cs->packetLength) {
        cs->frameReady = false;
        cs->packetLength = 0;
        cs->index = 0;
    }
    return aErrNone;
}

aErr sCobsGet(uint8_t* byte, void* ref) {
    auto* cs = static_cast<CobsStream*>(ref);
    if (!aVALIDSS(cs) || !byte) return aErrParam;
    if (cs->frameReady) return handOut(cs, byte);
    if (!cs->get) return aErrNotReady;
    for (size_t taken = 0; taken < kBytesPerRead; ++taken) {
        uint8_t next = 0;
        // The wrapped stream's failures read as "nothing yet": the link
        // reader keeps polling, and a port that recovers is picked up again.
        if (cs->get(&next, cs->reference) != aErrNone) return aErrNotReady;
        if (next != kDelimiter) {
            if (cs->fill < aCOBS_FRAME_MAX)
                cs->frame[cs->fill++] = next;
            else
                cs->overlong = true;
            continue;
        }
        if (cs->fill == 0 && !cs->overlong) continue;
        if (!takeFrame(cs)) return aErrPacket;
        return handOut(cs, byte);
    }
    return aErrNotReady;
}

// Frames the assembled packet and writes it with one block write.
aErr sendFrame(CobsStream* cs) {
    size_t length = 0;
    const aErr got = aPacket_GetBytes(cs->assembler, cs->send, sizeof cs->send, &length);
    aPacket_Reset(cs->assembler);
    if (got != aErrNone) return got;
    cs->send[length] = crc8_create(cs->send, length);
    cs->sendLength = cobs_encode_inplace(cs->send, length + 1);
    cs->send[cs->sendLength++] = kDelimiter;
    return cs->write ? cs->write(cs->send, cs->sendLength, cs->reference) : aErrMode;
}

aErr sCobsWrite(const uint8_t* data, size_t length, void* ref) {
    auto* cs = static_cast<CobsStream*>(ref);
    if (!aVALIDSS(cs) || (!data && length)) return aErrParam;
    aErr result = aErrNone;
    for (size_t i = 0; i < length; ++i) {
        // A refused byte is dropped and the assembler starts over, so the
        // next byte can begin a packet again.
        if (aPacket_AddByte(cs->assembler, data[i]) != aErrNone) {
            aPacket_Reset(cs->assembler);
            continue;
        }
        if (!aPacket_IsComplete(cs->assembler)) continue;
        const aErr err = sendFrame(cs);
        if (err != aErrNone) result = err;
    }
    return result;
}

// The link engine writes whole packets through sCobsWrite; a single byte
// passes unframed.
aErr sCobsPut(const uint8_t* byte, void* ref) {
    auto* cs = static_cast<CobsStream*>(ref);
    if (!aVALIDSS(cs) || !byte) return aErrParam;
    if (cs->put) return cs->put(byte, cs->reference);
    return cs->write ? cs->write(byte, 1, cs->reference) : aErrMode;
}

aErr sCobsDelete(void* ref) {
    auto* cs = static_cast<CobsStream*>(ref);
    if (!aVALIDSS(cs)) return aErrParam;
    const aErr result = cs->del ? cs->del(cs->reference) : aErrNone;
    aPacket_Destroy(&cs->assembler);
    cs->check = 0;
    delete cs;
    return result;
}

}  // namespace

aErr aStream_CreateCobsEncoding(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                                aStreamDeleteProc del, void* reference, aStream** stream) {
    if (!stream) return aErrParam;
    *stream = nullptr;
    auto* cs = new (std::nothrow) CobsStream;
    if (!cs) return aErrMemory;
    cs->assembler = aPacket_Create();
    if (!cs->assembler) {
        delete cs;
        return aErrMemory;
    }
    cs->get = get;
    cs->put = put;
    cs->write = write;
    cs->del = del;
    cs->reference = reference;
    cs->check = aCOBS_STREAM_CHECK;
    *stream = aStream_Create(sCobsGet, sCobsPut, sCobsWrite, sCobsDelete, cs);
    if (!*stream) {
        // The caller keeps its reference when no stream was made.
        aPacket_Destroy(&cs->assembler);
        cs->check = 0;
        delete cs;
        return aErrResource;
    }
    return aErrNone;
}
