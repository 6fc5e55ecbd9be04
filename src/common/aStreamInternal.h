#pragma once
// Stream procedures the link engine uses but that are not part of the
// library's interface.
#include "aStream.h"

// Wakes a read that waits in the transport, from another thread, so that a
// stopping link does not wait out the read's whole wait; the read then
// answers aErrNotReady. Called with the stream's procRef.
typedef void (*aStreamWakeProc)(void* ref);

// Sets the transport's wake procedure; aErrParam for an invalid stream.
aErr aStream_SetWakeProc(aStream* stream, aStreamWakeProc wakeProc);

// Wakes the stream's waiting read, if its transport can; safe from any thread
// while the stream exists.
void aStream_Wake(aStream* stream);
