#pragma once
/**
 * @file aServer.h
 * @brief The link sharing server: several programs use one device link.
 *
 * Clients connect over ZeroMQ (aLink_CreateClient, or an AFLUX link of the
 * object layer). A broker thread takes the clients' requests and routes
 * each answer back to the client that asked; a worker thread puts requests
 * on the device link, at most one at a time per module address, so a
 * module that never answers holds up only requests to itself. A server is
 * used from one thread at a time; the server's own threads are the
 * library's. Addresses are IPv4 in network byte order, ports host order.
 */
#include <stdbool.h>
#include <stdint.h>

#include "aExport.h"
#include "aError.h"
#include "aLinkTypes.h"

VORLESTAN_API_BEGIN

/// Shares the device link through a new server on *interface (network byte
/// order, 0 for 127.0.0.1; localOnly serves this host only) and returns a
/// client link to it, which holds the device link from now on. A non-zero
/// *port is the port to serve on; *port and *interface then tell where the
/// server answers. A device link that another user already holds is not
/// shared, since the server would take that user's replies. 0 on any
/// failure, leaving the device link unshared.
int32_t aLink_CreateServer(int32_t deviceLinkId, uint16_t* port, uint32_t* interface, bool localOnly);
/// The same with CURVE (see aServer_SetCurve; nulls for the plain protocol).
int32_t aLink_CreateSecureServer(int32_t deviceLinkId, uint16_t* port, uint32_t* interface, bool localOnly,
                                 const char* certificatePath, const char* clientsDirectory);

/// New server for the device link, serving on interface (network byte order,
/// 0 for 127.0.0.1); null when the link is missing or of a type that cannot be
/// shared (USB, TCP/IP and serial can).
aServer* aServer_Create(int32_t deviceLinkId, uint32_t interface, bool localOnly);

/// Binds the frontend and starts the threads. aErrParam for null; aErrResource
/// when a socket, port or thread cannot be made.
aErr aServer_Start(aServer* server);

/// Stops everything and frees the server; the pointer becomes null.
aErr aServer_Destroy(aServer** server);

/// The port the server serves on (after start: the one picked when 0 was set).
aErr aServer_GetPort(aServer* server, uint16_t* port);
/// The interface the server serves on, network byte order.
aErr aServer_GetInterface(aServer* server, uint32_t* interface);
/// Tells the server the module address of the device behind its link.
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
/// Tells the server the model of the device behind its link, which its
/// discovery answers report.
aErr aServer_SetModel(aServer* server, uint8_t model);

/// Before start: the port to serve on (0 picks a free one), and the limits
/// on clients and on each client's requests waiting for the device (0 keeps
/// the default). aErrBusy once started.
aErr aServer_SetPort(aServer* server, uint16_t port);
/// Before start: the most clients served at once and the most requests of
/// one client waiting for the device (0 keeps the default: 64 and 16).
aErr aServer_SetLimits(aServer* server, uint32_t maxClients, uint32_t maxOutstanding);

/// Before start: authenticate and encrypt with CURVE. certificatePath is the
/// server's certificate (its secret in certificatePath + "_secret");
/// clientsDirectory holds the public certificates of the clients admitted.
/// Nulls keep the plain protocol (the default); there is no admit-anyone
/// setting. Start then refuses, with a diagnostic on the server debug switch:
/// aErrNotFound when the clients directory or the secret file is missing or
/// the certificate cannot be read, aErrPermission when the secret file is
/// open to group or others, aErrConfiguration when it holds no secret key.
/// Any number of CURVE servers may run in one process; the process must not
/// run an authenticator of its own beside them.
aErr aServer_SetCurve(aServer* server, const char* certificatePath, const char* clientsDirectory);

/// Clients the server now keeps state for: requests waiting, streams enabled
/// or a byte string being pooled. A client that left is dropped from it.
aErr aServer_GetClientCount(aServer* server, uint32_t* count);

/// Forgets every request in flight, so the device's next answers are taken
/// for new requests only.
aErr aServer_FlushFIFO(aServer* server);

VORLESTAN_API_END
