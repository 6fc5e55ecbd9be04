#pragma once
/**
 * @file discover.h
 * @brief Finding devices, and linkSpec, the record that says how to reach one.
 *
 * How long discovery takes, per link type: USB answers at once (the bus is
 * read, a few milliseconds); TCPIP sends one request per IPv4 interface and
 * takes replies until none has come for 2 s, so it lasts at least 2 s; the
 * aFlux types probe the local sharing servers for about 2 s (on another
 * interface, 22 beacons 100 ms apart). A program bounds it by returning
 * false from its callback, which ends the enumeration at once, or by using
 * aDiscovery_FindModule / aDiscovery_FindFirstModule, which stop at the
 * first match. Discovery may run on several threads at once; each run
 * calls its callback on the calling thread only.
 */
#include <assert.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aExport.h"
#include "aError.h"

VORLESTAN_API_BEGIN

/// How a device is reached. 32 bits wide in linkSpec, in C as in C++.
typedef enum linkType
#ifdef __cplusplus
    : uint32_t
#endif
{
    USB = 1,           ///< USB, by serial number
    TCPIP = 2,         ///< TCP/IP, by address and port
    SERIAL = 3,        ///< a serial port, by device path and baud rate
    AFLUX = 4,         ///< through a sharing server (aServer.h)
    AFLUX_USB = 5,     ///< a USB device through a sharing server
    AFLUX_TCPIP = 6,   ///< a TCP/IP device through a sharing server
    AFLUX_SERIAL = 7,  ///< a serial device through a sharing server
} linkType;

/// True for the link types that go through a sharing server.
static inline bool isAFLUX(uint32_t type) {
    return type >= AFLUX && type <= AFLUX_SERIAL;
}

/// The 128-byte record that says how to reach one device. It is copied byte
/// for byte into callers' buffers and onto the network, so its layout is
/// fixed. Every number is held in host byte order except ipAddress, whose
/// four bytes are the address in network byte order (as in struct in_addr);
/// ipPort is a host-order port number. On the network the record travels
/// little-endian.
typedef struct linkSpec {
    linkType type;                ///< how the device is reached
    uint32_t serialNumber;        ///< the device's serial number
    uint32_t module;              ///< its module address
    uint32_t router;              ///< the module address of the routing device in front of it, if any
    uint32_t routerSerialNumber;  ///< that routing device's serial number
    uint32_t model;               ///< the device's model number
    union {
        uint32_t usbId;      ///< USB: the bus identifier
        uint32_t ipAddress;  ///< TCP/IP: IPv4 address, network byte order
        uint32_t baudRate;   ///< serial: the line speed in bits per second
    };
    union {
        uint32_t ipPort;      ///< TCP/IP: port number, host byte order
        char portName[100];   ///< serial: the device path, NUL-terminated
    };
} linkSpec;

static_assert(sizeof(linkSpec) == 128, "linkSpec travels as 128 bytes");
static_assert(offsetof(linkSpec, type) == 0, "linkSpec layout");
static_assert(offsetof(linkSpec, serialNumber) == 4, "linkSpec layout");
static_assert(offsetof(linkSpec, module) == 8, "linkSpec layout");
static_assert(offsetof(linkSpec, router) == 12, "linkSpec layout");
static_assert(offsetof(linkSpec, routerSerialNumber) == 16, "linkSpec layout");
static_assert(offsetof(linkSpec, model) == 20, "linkSpec layout");
static_assert(offsetof(linkSpec, usbId) == 24 && offsetof(linkSpec, ipAddress) == 24 &&
                  offsetof(linkSpec, baudRate) == 24,
              "linkSpec layout");
static_assert(offsetof(linkSpec, ipPort) == 28 && offsetof(linkSpec, portName) == 28, "linkSpec layout");

/// Called once per device found, on the thread that runs the discovery. The
/// linkSpec is the library's and valid only during the call (copy it to keep
/// it); success was set to false before the call: set it to count the device.
/// Return false to stop the enumeration at once.
typedef bool (*aDiscoveryModuleFoundProc)(const linkSpec* spec, bool* success, void* ref);

/// Runs the discovery of one link type (how long: see the top of this file);
/// returns how many callbacks set their success flag. SERIAL and unknown
/// types find nothing. networkInterface is an IPv4 address in network byte
/// order; 0 or the loopback address means no particular interface.
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* ref,
                                    uint32_t networkInterface);

/// Finds aFlux servers: the loopback multicast probe when local (interface 0
/// or loopback, or no interface listed), else beacons on that interface.
uint8_t aDiscovery_Enumerate_aFluxModules(aDiscoveryModuleFoundProc callback, void* ref,
                                          uint32_t networkInterface);

/// A new spec of the device with that serial number, or null. The caller
/// owns it and frees it with aLinkSpec_Destroy.
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);

/// A new spec of the first device found with a non-zero serial number, or
/// null; the caller owns it and frees it with aLinkSpec_Destroy.
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

/// Fills list with up to maximum IPv4 addresses (network order) of the host's
/// interfaces; returns the count, 0 for a null list.
uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* list, uint32_t maximum);

/// Dotted text of a network-order address; returns its length. 0 when size is
/// below 16 (buffer untouched) or the conversion fails (buffer zeroed).
uint32_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, uint32_t size);

/// A new zero-filled spec with only type set, owned by the caller (free it
/// with aLinkSpec_Destroy); null when memory runs out.
linkSpec* aLinkSpec_Create(linkType type);

/// A new spec holding a copy of the 128 bytes of spec, owned by the caller
/// (free it with aLinkSpec_Destroy); null when memory runs out.
linkSpec* aLinkSpec_Copy(linkSpec spec);

/// Frees a linkSpec that the library handed out (aLinkSpec_Create,
/// aLinkSpec_Copy, aDiscovery_FindModule, aDiscovery_FindFirstModule) and
/// nulls the caller's pointer; aErrParam when it holds null. Never pass a
/// linkSpec of your own.
aErr aLinkSpec_Destroy(linkSpec** spec);

/// Ready-made callback: ref is a linkSpec whose serialNumber is wanted; the
/// device with that number is copied into it and the enumeration stops.
bool cbSNCallback(const linkSpec* spec, bool* success, void* ref);
/// Ready-made callback: the first device with a non-zero serial number is
/// copied into ref (a linkSpec) and the enumeration stops.
bool cbFirstCallback(const linkSpec* spec, bool* success, void* ref);
/// Ready-made callback: the first device of ref's model (0: any) is copied
/// into ref (a linkSpec) and the enumeration stops.
bool cbModelCallback(const linkSpec* spec, bool* success, void* ref);

VORLESTAN_API_END
