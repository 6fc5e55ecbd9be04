#pragma once
#include <cstdint>

#include "aStream.h"

#define aCOBS_STREAM_CHECK 0xC0B5
/// Longest encoded frame body: address, length, 28 data bytes and the CRC-8,
/// plus one code byte.
#define aCOBS_FRAME_MAX 32

/// Wraps a stream's procedures (here those of a serial port) in the packet
/// framing: every packet the link writes leaves as one frame, the COBS
/// encoding of address, length, data and their CRC-8, then a 0x00 delimiter.
/// Reads hand out the bytes of each valid frame; a corrupted frame gives one
/// aErrPacket and is dropped, and the next delimiter starts afresh. The new
/// stream owns reference: its delete calls del. No result pointer: aErrParam;
/// no memory: aErrMemory; no stream record: aErrResource.
aErr aStream_CreateCobsEncoding(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                                aStreamDeleteProc del, void* reference, aStream** stream);
