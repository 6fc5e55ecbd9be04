#pragma once
#include <cstddef>
#include <cstdint>

#include "aExport.h"
#include "aError.h"

VORLESTAN_API_BEGIN

/// How a device is reached.
typedef enum linkType : uint32_t {
    USB = 1,
    TCPIP = 2,
    SERIAL = 3,
    AFLUX = 4,
    AFLUX_USB = 5,
    AFLUX_TCPIP = 6,
    AFLUX_SERIAL = 7,
} linkType;

inline bool isAFLUX(uint32_t type) {
    return type >= AFLUX && type <= AFLUX_SERIAL;
}

/// The 128-byte record that says how to reach one device. It is copied byte
/// for byte into callers' buffers and onto the network, so its layout is
/// fixed: 32-bit host-order numbers, little-endian on the wire.
typedef struct linkSpec {
    linkType type;
    uint32_t serialNumber;
    uint32_t module;
    uint32_t router;
    uint32_t routerSerialNumber;
    uint32_t model;
    union {
        uint32_t usbId;
        uint32_t ipAddress;  // four bytes in network order
        uint32_t baudRate;
    };
    union {
        uint32_t ipPort;
        char portName[100];
    };
} linkSpec;

static_assert(sizeof(linkSpec) == 128, "linkSpec travels as 128 bytes");
static_assert(offsetof(linkSpec, type) == 0);
static_assert(offsetof(linkSpec, serialNumber) == 4);
static_assert(offsetof(linkSpec, module) == 8);
static_assert(offsetof(linkSpec, router) == 12);
static_assert(offsetof(linkSpec, routerSerialNumber) == 16);
static_assert(offsetof(linkSpec, model) == 20);
static_assert(offsetof(linkSpec, usbId) == 24 && offsetof(linkSpec, ipAddress) == 24 &&
              offsetof(linkSpec, baudRate) == 24);
static_assert(offsetof(linkSpec, ipPort) == 28 && offsetof(linkSpec, portName) == 28);

/// Called once per device found. The linkSpec is valid only during the call;
/// success was set to false before it. Return false to stop the enumeration.
typedef bool (*aDiscoveryModuleFoundProc)(const linkSpec* spec, bool* success, void* ref);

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

/// Runs the discovery of one link type; returns how many callbacks set their
/// success flag. SERIAL and unknown types find nothing. An interface of 0 or
/// the loopback address means no particular interface.
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* ref,
                                    uint32_t networkInterface);

/// Finds aFlux servers: the loopback multicast probe when local (interface 0
/// or loopback, or no interface listed), else beacons on that interface.
uint8_t aDiscovery_Enumerate_aFluxModules(aDiscoveryModuleFoundProc callback, void* ref,
                                          uint32_t networkInterface);

/// A new spec of the device with that serial number, or null; destroy it.
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);

/// A new spec of the first device found with a non-zero serial number, or null.
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

/// Fills list with up to maximum IPv4 addresses (network order) of the host's
/// interfaces; returns the count, 0 for a null list.
uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* list, uint32_t maximum);

/// Dotted text of a network-order address; returns its length. 0 when size is
/// below 16 (buffer untouched) or the conversion fails (buffer zeroed).
uint32_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, uint32_t size);

/// Turns a TCP/IP discovery reply from source (network order) into spec.
/// False for a datagram too short to hold a serial number.
bool aDiscovery_ParseTCPIPReply(const uint8_t* data, size_t length, uint32_t source, linkSpec* spec);

/// A new zero-filled spec with only type set; null when memory runs out.
linkSpec* aLinkSpec_Create(linkType type);

/// A new spec holding a copy of the 128 bytes of spec.
linkSpec* aLinkSpec_Copy(linkSpec spec);

/// Frees the linkSpec and nulls the caller's pointer; aErrParam when it holds null.
aErr aLinkSpec_Destroy(linkSpec** spec);

/// Ready-made callbacks. cbSNCallback: ref is a spec whose serialNumber is
/// wanted. cbFirstCallback: the first non-zero serial number. cbModelCallback:
/// ref's model, 0 for any. Each copies the found spec into ref and stops.
bool cbSNCallback(const linkSpec* spec, bool* success, void* ref);
bool cbFirstCallback(const linkSpec* spec, bool* success, void* ref);
bool cbModelCallback(const linkSpec* spec, bool* success, void* ref);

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

VORLESTAN_API_END
