#pragma once
#include <cstdint>

#include "aExport.h"
#include "aError.h"
#include "aLinkTypes.h"

VORLESTAN_API_BEGIN

// The link sharing server: several clients use one device link through a
// ZeroMQ ROUTER (the frontend). A broker thread keeps the order in which
// clients asked and routes each answer back; a sync worker thread puts one
// request at a time on the device link and collects its answer, so the
// first inbound packet after a request is that request's answer.

// Sync worker to broker commands: [kind, command, count high, count low].
#define SERVER_CMD_DROPPED_PACKET 0
#define SERVER_CMD_INCOMING_PACKETS 1

// Kind byte in front of every internal sync frame from the worker, so that a
// device answer of any length is never read as a command.
#define SERVER_SYNC_KIND_COMMAND 0
#define SERVER_SYNC_KIND_ANSWER 1

// Signal byte on the broker's pipe that empties the pending list.
#define SERVER_SIGNAL_FLUSH 5

// Multi-packet byte strings from one client are pooled until complete; a
// pool expires after this many byte-string packets arrive without finishing.
#define SERVER_POOL_TTL 2000

// How long each thread waits per poll, and how long a stop waits on a
// thread's pipe (milliseconds).
#define SERVER_POLL_MS 1000
#define SERVER_STOP_TIMEOUT_MS 250
// How long the sync worker waits for each answer packet of the device.
#define SERVER_ANSWER_TIMEOUT_MS 2000

// Shares the device link through a new server on *interface (network byte
// order, 0 for 127.0.0.1; localOnly serves this host only) and returns a
// client link to it, which holds the device link from now on; *port and
// *interface tell where the server answers. 0 on any failure, leaving the
// device link unshared.
int32_t aLink_CreateServer(int32_t deviceLinkId, uint16_t* port, uint32_t* interface, bool localOnly);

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

// Makes the broker forget every client waiting for an answer: the recovery
// when the pending list may be out of step with the device.
aErr aServer_FlushFIFO(aServer* server);

VORLESTAN_API_END
