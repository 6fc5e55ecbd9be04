#pragma once
#include <cstdint>

#include "aExport.h"
#include "aError.h"
#include "aLinkTypes.h"

VORLESTAN_API_BEGIN

// The link sharing server: several clients use one device link through a
// ZeroMQ ROUTER (the frontend). A broker thread takes the clients' requests
// and routes each answer back to the client that asked; a sync worker thread
// puts requests on the device link, at most one at a time per module
// address, so the first answer from an address after a request to it is
// that request's answer, and a module that never answers holds up only
// requests to itself.

// Signal byte on the broker's pipe that forgets every request in flight.
#define SERVER_SIGNAL_FLUSH 5

// A byte string pooled for the device holds at most this many packets;
// longer ones are dropped rather than held without end.
#define SERVER_POOL_MAX_PACKETS 4096

// Network connections served at once (a connection beyond is closed at
// once, so those already connected keep being served), and requests one
// client may have waiting for the device (beyond, its requests are dropped
// and time out on its side).
#define SERVER_DEFAULT_MAX_CLIENTS 64
#define SERVER_DEFAULT_MAX_OUTSTANDING 16

// Largest frame a client may send: far above a packet, and room for the
// CURVE handshake's commands, which pass through the same limit.
#define SERVER_MAX_FRAME 1024
// A connection that has not finished its handshake within this is closed.
#define SERVER_HANDSHAKE_MS 2000
// Clients that neither talk nor answer heartbeats are taken as gone.
#define SERVER_HEARTBEAT_MS 1000
#define SERVER_HEARTBEAT_TIMEOUT_MS 3000

// How long each thread waits per poll, and how long a stop waits on a
// thread's pipe (milliseconds).
#define SERVER_POLL_MS 1000
#define SERVER_STOP_TIMEOUT_MS 250
// How long the sync worker waits for each answer packet of the device; a
// request left unanswered costs only requests to the same module address.
#define SERVER_ANSWER_TIMEOUT_MS 2000

// Shares the device link through a new server on *interface (network byte
// order, 0 for 127.0.0.1; localOnly serves this host only) and returns a
// client link to it, which holds the device link from now on. A non-zero
// *port is the port to serve on; *port and *interface then tell where the
// server answers. A device link that another user already holds is not
// shared, since the server would take that user's replies. 0 on any
// failure, leaving the device link unshared.
int32_t aLink_CreateServer(int32_t deviceLinkId, uint16_t* port, uint32_t* interface, bool localOnly);
// The same with CURVE (see aServer_SetCurve; nulls for the plain protocol).
int32_t aLink_CreateSecureServer(int32_t deviceLinkId, uint16_t* port, uint32_t* interface, bool localOnly,
                                 const char* certificatePath, const char* clientsDirectory);

// New server for the device link, serving on interface (network byte order,
// 0 for 127.0.0.1); null when the link is missing or of a type that cannot be
// shared (USB, TCP/IP and serial can).
aServer* aServer_Create(int32_t deviceLinkId, uint32_t interface, bool localOnly);

// Binds the frontend and starts the threads. aErrParam for null; aErrResource
// when a socket, port or thread cannot be made.
aErr aServer_Start(aServer* server);

// Stops everything and frees the server; the pointer becomes null.
aErr aServer_Destroy(aServer** server);

aErr aServer_GetPort(aServer* server, uint16_t* port);
aErr aServer_GetInterface(aServer* server, uint32_t* interface);
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
aErr aServer_SetModel(aServer* server, uint8_t model);

// Before start: the port to serve on (0 picks a free one), and the limits
// on clients and on each client's requests waiting for the device (0 keeps
// the default). aErrBusy once started.
aErr aServer_SetPort(aServer* server, uint16_t port);
aErr aServer_SetLimits(aServer* server, uint32_t maxClients, uint32_t maxOutstanding);

// Before start: authenticate and encrypt with CURVE. certificatePath is the
// server's certificate (its secret in certificatePath + "_secret");
// clientsDirectory holds the public certificates of the clients admitted.
// Nulls keep the plain protocol (the default); there is no admit-anyone
// setting. Start then refuses, with a diagnostic on the server debug switch:
// aErrNotFound when the clients directory or the secret file is missing or
// the certificate cannot be read, aErrPermission when the secret file is
// open to group or others, aErrConfiguration when it holds no secret key.
// Any number of CURVE servers may run in one process; the process must not
// run an authenticator of its own beside them.
aErr aServer_SetCurve(aServer* server, const char* certificatePath, const char* clientsDirectory);

// Clients the server now keeps state for: requests waiting, streams enabled
// or a byte string being pooled. A client that left is dropped from it.
aErr aServer_GetClientCount(aServer* server, uint32_t* count);

// Forgets every request in flight, so the device's next answers are taken
// for new requests only.
aErr aServer_FlushFIFO(aServer* server);

VORLESTAN_API_END
