#pragma once
// ZeroMQ plumbing shared by the sharing server and its client streams: the
// messaging library's start-up, in-process socket pairs, actor stops, and the
// in-process endpoints by which clients reach a server of their own process.
// Internal to the library: no installed header declares these, and none is
// exported.
#include <cstdint>
#include <string>

typedef struct _zsock_t zsock_t;
typedef struct _zactor_t zactor_t;

// Starts the messaging library once per process, from whichever thread
// comes first, before any socket is made; its own SIGINT and SIGTERM
// handlers are never installed, so a terminal interrupt stays the program's.
void zSys_Init();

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
// The in-process endpoint of the server at address and port; empty when
// that server is not in this process.
std::string zInproc_Endpoint(uint32_t address, uint16_t port);
