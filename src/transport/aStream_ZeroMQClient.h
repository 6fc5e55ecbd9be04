#pragma once
#include <cstdint>

#include "aLinkInternal.h"
#include "aError.h"
#include "aStream.h"


// The stream under a client link of a sharing server: each written block
// goes to the server as one frame, and the server's frames (answers and
// stream data) are read back byte by byte. A small broker thread alone
// touches the remote socket; reader and writer use in-process pairs.

// Stream to the server at address (IPv4, network byte order) and port.
// aErrParam without a result pointer, aErrMemory when a socket cannot be
// made, aErrConnection when a connect fails, aErrResource when the stream or
// its thread cannot be made. The server need not be up yet.
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream);

// Makes client streams to the server at address and port authenticate and
// encrypt with CURVE: certificatePath is this client's certificate (its
// secret in certificatePath + "_secret"), serverKey the server's public key
// in Z85 text. Null arguments go back to the plain protocol. aErrParam for a
// key that is not 40 characters, aErrNotFound for a certificate that cannot
// be read. Streams made afterwards, also by a link's reset, use it.
aErr aStream_SetClientCurve(uint32_t address, uint16_t port, const char* certificatePath, const char* serverKey);

// Called by every ZeroMQ worker loop after each wait: when the messaging
// library caught a terminal interrupt, hands it on to the program's own
// handling, once per process.
void zSysInterruptHandler_process();

