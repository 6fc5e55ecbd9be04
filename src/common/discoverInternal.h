#pragma once
// The discovery's wire constants and the responding side that a sharing
// server runs; the calls a program makes are in discover.h.
#include <stddef.h>
#include <stdint.h>

#include "discover.h"

/// Ports, groups and texts of the discovery datagrams.
#define aDISCOVERY_TCPIP_GROUP "232.2.2.2"
#define aDISCOVERY_TCPIP_REQUEST_PORT 9888
#define aDISCOVERY_TCPIP_REPLY_PORT 9889
#define aDISCOVERY_TCPIP_DATAGRAM 16
#define aDISCOVERY_MULTICAST_GROUP "224.0.0.7"
#define aDISCOVERY_MULTICAST_REQUEST_PORT 9850
#define aDISCOVERY_MULTICAST_REPLY_PORT 9950
#define aDISCOVERY_MULTICAST_SLOTS 50
#define DISCOVERY_MAGIC 0xABCDDCBAu
#define aDISCOVERY_BEACON_PORT 8585
#define aDISCOVERY_BEACON_TEXT "Vorlestan2-Discovery"
#define aDISCOVERY_BEACON_INTERVAL_MS 100
#define aDISCOVERY_BEACON_ATTEMPTS 22
#define aDISCOVERY_BEACON_SILENCE_MS 2000
#define aDISCOVERY_MAX_INTERFACES 50

/// Turns a TCP/IP discovery reply from source (network order) into spec.
/// False for a datagram too short to hold a serial number.
bool aDiscovery_ParseTCPIPReply(const uint8_t* data, size_t length, uint32_t source, linkSpec* spec);

/// The responding side of the loopback multicast discovery, for a sharing
/// server: it holds the first free slot's request receiver and reply sender.
typedef struct aMulticastResponder aMulticastResponder;

/// Takes the first free slot; null when none can be had.
aMulticastResponder* aMulticastResponder_Create();

/// The slot held, or -1 for a null responder.
int aMulticastResponder_Slot(const aMulticastResponder* responder);

/// Waits up to 1 s for one request and answers DISCOVERY_MAGIC with spec.
/// aErrNone answered, aErrTimeout nothing came, aErrPacket not a request,
/// aErrPermission spec's model is not set, aErrIO the reply could not be sent.
aErr aMulticastResponder_Serve(aMulticastResponder* responder, const linkSpec* spec);

/// The request socket, readable when a request waits; -1 for null.
int aMulticastResponder_Descriptor(const aMulticastResponder* responder);

/// Releases the slot and nulls the caller's pointer.
aErr aMulticastResponder_Destroy(aMulticastResponder** responder);

/// The responding side of the beacon discovery, for a sharing server that
/// polls the beacon actor with its own sockets.
typedef struct aBeaconResponder aBeaconResponder;

/// Starts a beacon actor on the interface text, subscribed to discovery
/// requests; null when the text is invalid or the actor cannot be made.
aBeaconResponder* aBeaconResponder_Create(const char* interfaceText, bool localOnly);

/// The actor to poll (a zactor_t*), null for a null responder.
void* aBeaconResponder_Actor(aBeaconResponder* responder);

/// The host address (network order) that the actor reported.
uint32_t aBeaconResponder_Host(const aBeaconResponder* responder);

/// Handles one message from the actor: a request is answered by publishing
/// spec every 100 ms unless already publishing. aErrPermission when refused
/// (model not set, or an outside request while local only), aErrPacket for
/// anything else, aErrTimeout when nothing was waiting.
aErr aBeaconResponder_Handle(aBeaconResponder* responder, const linkSpec* spec);

/// Call after every wait: ends a publication that has run 2000 ms.
void aBeaconResponder_Tick(aBeaconResponder* responder);

/// True while a reply is being published.
bool aBeaconResponder_Publishing(const aBeaconResponder* responder);

/// Stops publishing, destroys the actor and nulls the caller's pointer.
aErr aBeaconResponder_Destroy(aBeaconResponder** responder);
