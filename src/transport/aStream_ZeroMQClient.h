#pragma once
#include <cstdint>

#include "aLinkInternal.h"
#include "aError.h"
#include "aStream.h"

typedef struct _zsock_t zsock_t;
typedef struct _zactor_t zactor_t;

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

// Binds bound to a fresh in-process endpoint and connects connected to it,
// making a pair for two threads of this process; false on failure.
bool zPair_Connect(zsock_t* bound, zsock_t* connected);

// Ends an actor, waiting at most timeoutMs on its pipe each way, and
// destroys it; false when it did not confirm its stop (it may still run).
// record is what the actor worked on: once the stop is confirmed, all the
// actor did to it is ordered before what the caller does next.
bool zActor_Stop(zactor_t** actor, int timeoutMs, const void* record);

// The last call of an actor function that works on record, for the order
// zActor_Stop gives. The confirmation travels through the messaging
// library's pipes, which ThreadSanitizer cannot see into; this tells it.
void zActor_Finished(const void* record);

// Binds a sharing server's frontend also to a fresh in-process endpoint,
// which client streams of this process created for address (network order)
// and port then connect to instead. Unregister before the frontend goes.
bool zInproc_Serve(zsock_t* frontend, uint32_t address, uint16_t port);
void zInproc_Unregister(uint32_t address, uint16_t port);
