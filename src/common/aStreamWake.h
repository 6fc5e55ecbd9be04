#pragma once
// Inside the library: a transport whose read may wait long for its device
// can be woken, so that a link stops without waiting that wait out.
#include "aStream.h"

// Ends the read waiting in the transport (it answers aErrNotReady at once),
// or, with none waiting, the next one's wait. Called from any thread while
// the stream exists.
typedef void (*aStreamWakeProc)(void* ref);

aErr aStream_SetWakeProc(aStream* stream, aStreamWakeProc wakeProc);

// Wakes the stream's reader; nothing for a stream without a wake procedure.
void aStream_Wake(aStream* stream);
