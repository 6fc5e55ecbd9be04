/*
 * Finds devices through sharing servers, answers such searches on the server side, and allocates
 * and matches linkSpec records. aDiscovery_EnumerateModules hands USB and TCPIP to other code and
 * the aFlux types to aDiscovery_Enumerate_aFluxModules. That function either probes numbered
 * multicast slots on loopback or, for a named interface, trades zbeacon broadcasts; each reply is
 * a raw 128-byte linkSpec passed to the caller's callback. The Find functions run an enumeration
 * with a ready-made callback that copies the match into a caller-owned spec and stops.
 * aMulticastResponder and aBeaconResponder are the answering ends: a server creates one, waits on
 * its descriptor or actor, then calls Serve or Handle with its own spec.
 */
#include "discover.h"
#include "discoverInternal.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "aDebugging.h"
#include "aMulticast.h"
#include "unix_discovery.h"
#include "zBeaconInterface.h"
#include "zPlumbing.h"

namespace {

// Network byte order, so it compares directly with linkSpec.ipAddress, which also holds the
// address in network order.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
// Excludes the literal's terminating NUL, so beacons carry the text without it and are matched on
// exactly this many bytes.
constexpr size_t kBeaconTextLength = sizeof(aDISCOVERY_BEACON_TEXT) - 1;

// Lays out DISCOVERY_MAGIC low byte first, so requester and responder build the same four bytes
// whatever the host's byte order.
void magicBytes(uint8_t out[4]) {
    const uint32_t magic = DISCOVERY_MAGIC;
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(magic >> (8 * i));
}

// The specs found so far in one run, to drop the same server answering twice.
class FoundList {
  public:
    // Two specs count as the same server only when serial number, address, port and type all
    // match; the scan is linear over everything found so far.
    bool isNew(const linkSpec& spec) const {
        for (const linkSpec& seen : found_) {
            if (seen.serialNumber == spec.serialNumber && seen.ipAddress == spec.ipAddress &&
                seen.ipPort == spec.ipPort && seen.type == spec.type)
                return false;
        }
        return true;
    }
    void add(const linkSpec& spec) { found_.push_back(spec); }

  private:
    std::vector<linkSpec> found_;
};

// Counts a success and reports whether the callback wants more.
bool report(aDiscoveryModuleFoundProc callback, void* ref, const linkSpec& spec, uint8_t* count) {
    // The flag starts false, so the count rises only when the callback sets it; the return value
    // alone decides whether the search goes on.
    bool success = false;
    const bool more = callback(&spec, &success, ref);
    if (success) ++*count;
    return more;
}

uint8_t findLinkSpecsMulticast(aDiscoveryModuleFoundProc callback, void* ref, bool localOnly) {
    uint8_t count = 0;
    FoundList found;
    bool more = true;
    // Each slot is a request/reply port pair offset by the slot index; the loop ends early once a
    // callback asks to stop.
    for (int slot = 0; slot < aDISCOVERY_MULTICAST_SLOTS && more; ++slot) {
        const uint16_t requestPort = static_cast<uint16_t>(aDISCOVERY_MULTICAST_REQUEST_PORT + slot);
        // Opens the request port the way a responder does; if that succeeds, nothing else is bound
        // there.
        aMulticast* probe = aMulticast_Create(kLoopback, aDISCOVERY_MULTICAST_GROUP, requestPort, false);
        if (probe) {
            // The port was free, so no server holds this slot.
            aMulticast_Destroy(&probe);
            continue;
        }
        aMulticast* replies = aMulticast_Create(
            kLoopback, aDISCOVERY_MULTICAST_GROUP, static_cast<uint16_t>(aDISCOVERY_MULTICAST_REPLY_PORT + slot), false);
        aMulticast* request = aMulticast_Create(kLoopback, aDISCOVERY_MULTICAST_GROUP, requestPort, true);
        if (replies && request) {
            uint8_t magic[4];
            magicBytes(magic);
            linkSpec spec;
            // One 4-byte request and at most one full-sized reply per slot; a short or failed
            // receive skips the slot silently.
            if (aMulticast_Send(request, magic, sizeof(magic)) == 4 &&
                aMulticast_Receive(replies, reinterpret_cast<uint8_t*>(&spec), sizeof(spec)) ==
                    static_cast<int>(sizeof(spec))) {
                // In local-only mode a reply naming any address other than loopback is dropped,
                // even on a loopback slot.
                if (found.isNew(spec) && (!localOnly || spec.ipAddress == kLoopback)) {
                    found.add(spec);
                    more = report(callback, ref, spec, &count);
                } else {
                    aDebug_Printf(aDEBUG_DISCOVERY, "multicast discovery: slot %d reply ignored\n", slot);
                }
            }
        }
        // Both handles are released on every path, including when one of them failed to open.
        aMulticast_Destroy(&request);
        aMulticast_Destroy(&replies);
    }
    return count;
}

uint8_t findLinkSpecsBeacon(aDiscoveryModuleFoundProc callback, void* ref, bool localOnly) {
    uint8_t count = 0;
    // CONFIGURE answers with the chosen interface's address as text; an empty or unparsable answer
    // means no interface could be used.
    zSys_Init();
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (!beacon) return 0;
    zsock_send(beacon, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
    char* hostText = zstr_recv(beacon);
    in_addr host{};
    if (!hostText || !*hostText || inet_pton(AF_INET, hostText, &host) != 1) {
        aDebug_Printf(aDEBUG_DISCOVERY, "beacon discovery: no usable interface\n");
        zstr_free(&hostText);
        zactor_destroy(&beacon);
        return 0;
    }
    zstr_free(&hostText);
    // Keeps broadcasting the request text every interval while replies are collected.
    zsock_send(beacon, "sbi", "PUBLISH", aDISCOVERY_BEACON_TEXT, kBeaconTextLength, aDISCOVERY_BEACON_INTERVAL_MS);
    // An empty filter subscribes to every beacon; frames that are not a full linkSpec are skipped
    // below.
    zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
    // Each receive waits at most one interval, so aDISCOVERY_BEACON_ATTEMPTS bounds the run at
    // that many intervals.
    zsock_set_rcvtimeo(beacon, aDISCOVERY_BEACON_INTERVAL_MS);

    FoundList found;
    bool more = true;
    for (int attempt = 0; attempt < aDISCOVERY_BEACON_ATTEMPTS && more; ++attempt) {
        // A beacon arrives as two frames: the sender's address text, then the payload; the address
        // is read only to get past it.
        char* sender = zstr_recv(beacon);
        if (!sender) continue;
        zstr_free(&sender);
        zframe_t* payload = zframe_recv(beacon);
        if (!payload) continue;
        if (zframe_size(payload) == sizeof(linkSpec)) {
            linkSpec spec;
            std::memcpy(&spec, zframe_data(payload), sizeof(spec));
            // Counts as local when the spec names loopback or the address CONFIGURE reported for
            // this host.
            const bool local = spec.ipAddress == kLoopback || spec.ipAddress == host.s_addr;
            if (found.isNew(spec) && (!localOnly || local)) {
                found.add(spec);
                more = report(callback, ref, spec, &count);
            }
        }
        zframe_destroy(&payload);
    }
    // Stops the broadcast and the subscription before the actor is destroyed.
    zstr_sendx(beacon, "SILENCE", nullptr);
    zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
    zactor_destroy(&beacon);
    return count;
}

uint8_t findLinkSpecsBeaconHelper(aDiscoveryModuleFoundProc callback, void* ref, const char* interfaceText,
                                  bool localOnly) {
    // Swaps the process-wide beacon interface setting for this one under a lock and puts the old
    // one back afterwards; if the swap fails, nothing is searched.
    if (!zBeaconInterface_backupSetAndLock(interfaceText)) return 0;
    const uint8_t count = findLinkSpecsBeacon(callback, ref, localOnly);
    zBeaconInterface_restoreAndUnlock();
    return count;
}

// Overwrites all 128 bytes of ref with the found spec and returns false, so the first match ends
// the enumeration.
bool copyAndStop(const linkSpec* spec, bool* success, void* ref) {
    std::memcpy(ref, spec, sizeof(linkSpec));
    *success = true;
    return false;
}

// On success the filled wanted spec goes to the caller; otherwise it is freed here and null
// returned, so the caller never frees it on failure.
linkSpec* findWith(linkType type, aDiscoveryModuleFoundProc callback, linkSpec* wanted, uint32_t networkInterface) {
    if (aDiscovery_EnumerateModules(type, callback, wanted, networkInterface) > 0) return wanted;
    aLinkSpec_Destroy(&wanted);
    return nullptr;
}

}  // namespace

linkSpec* aLinkSpec_Create(linkType type) {
    // calloc zeroes every field, so only type is meaningful until the caller fills the rest.
    auto* spec = static_cast<linkSpec*>(std::calloc(1, sizeof(linkSpec)));
    if (spec) spec->type = type;
    return spec;
}

linkSpec* aLinkSpec_Copy(linkSpec spec) {
    auto* copy = static_cast<linkSpec*>(std::malloc(sizeof(linkSpec)));
    if (copy) std::memcpy(copy, &spec, sizeof(linkSpec));
    return copy;
}

aErr aLinkSpec_Destroy(linkSpec** spec) {
    if (!spec || !*spec) return aErrParam;
    std::free(*spec);
    *spec = nullptr;
    return aErrNone;
}

// Missing arguments return false, which stops the enumeration rather than going on blind.
bool cbSNCallback(const linkSpec* spec, bool* success, void* ref) {
    if (!spec || !success || !ref) return false;
    // Non-matching devices return true so the search continues to the next one.
    if (spec->serialNumber != static_cast<linkSpec*>(ref)->serialNumber) return true;
    return copyAndStop(spec, success, ref);
}

bool cbFirstCallback(const linkSpec* spec, bool* success, void* ref) {
    if (!spec || !success || !ref) return false;
    // Devices reporting serial number 0 are skipped.
    if (spec->serialNumber == 0) return true;
    return copyAndStop(spec, success, ref);
}

bool cbModelCallback(const linkSpec* spec, bool* success, void* ref) {
    if (!spec || !success || !ref) return false;
    const uint32_t model = static_cast<linkSpec*>(ref)->model;
    // A model of 0 in ref accepts the first device of any model.
    if (model != 0 && spec->model != model) return true;
    return copyAndStop(spec, success, ref);
}

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* ref,
                                    uint32_t networkInterface) {
    if (!callback) return 0;
    // SERIAL and any unlisted value fall to the default and find nothing.
    switch (type) {
        case USB:
            return aDiscovery_EnumerateUSB(callback, ref);
        case TCPIP:
            return aDiscovery_EnumerateTCPIP(callback, ref, networkInterface);
        case AFLUX:
        case AFLUX_USB:
        case AFLUX_TCPIP:
        case AFLUX_SERIAL:
            return aDiscovery_Enumerate_aFluxModules(callback, ref, networkInterface);
        default:
            return 0;
    }
}

uint8_t aDiscovery_Enumerate_aFluxModules(aDiscoveryModuleFoundProc callback, void* ref, uint32_t networkInterface) {
    if (!callback) return 0;
    // Interface 0 or loopback means no particular interface, handled on the local multicast path.
    const bool local = networkInterface == 0 || networkInterface == kLoopback;
    uint32_t interfaces[aDISCOVERY_MAX_INTERFACES];
    const uint32_t listed = aDiscovery_GetIPv4Interfaces(interfaces, aDISCOVERY_MAX_INTERFACES);
    // The multicast path always runs local-only, so only servers naming loopback are reported.
    if (local || listed == 0) return findLinkSpecsMulticast(callback, ref, true);
    char text[INET_ADDRSTRLEN];
    // A failed conversion ends the search with no devices.
    if (aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof(text)) == 0) return 0;
    return findLinkSpecsBeaconHelper(callback, ref, text, false);
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
    linkSpec* wanted = aLinkSpec_Create(type);
    if (!wanted) return nullptr;
    wanted->serialNumber = serialNumber;
    return findWith(type, cbSNCallback, wanted, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
    linkSpec* wanted = aLinkSpec_Create(type);
    if (!wanted) return nullptr;
    return findWith(type, cbFirstCallback, wanted, networkInterface);
}

// requests is opened the same way the probe above tests ports, on the slot's request port; replies
// sends on the slot's reply port; slot is the index both ports were offset by.
struct aMulticastResponder {
    aMulticast* requests;
    aMulticast* replies;
    int slot;
};

aMulticastResponder* aMulticastResponder_Create() {
    auto* responder = static_cast<aMulticastResponder*>(std::calloc(1, sizeof(aMulticastResponder)));
    if (!responder) return nullptr;
    // Takes the first slot whose request port can be claimed and whose reply sender opens; a slot
    // whose reply side fails is released and the next is tried.
    for (int slot = 0; slot < aDISCOVERY_MULTICAST_SLOTS; ++slot) {
        responder->requests = aMulticast_Create(kLoopback, aDISCOVERY_MULTICAST_GROUP,
                                                static_cast<uint16_t>(aDISCOVERY_MULTICAST_REQUEST_PORT + slot), false);
        if (!responder->requests) continue;
        responder->replies = aMulticast_Create(kLoopback, aDISCOVERY_MULTICAST_GROUP,
                                               static_cast<uint16_t>(aDISCOVERY_MULTICAST_REPLY_PORT + slot), true);
        if (responder->replies) {
            responder->slot = slot;
            aDebug_Printf(aDEBUG_SERVER, "multicast responder on slot %d\n", slot);
            return responder;
        }
        aMulticast_Destroy(&responder->requests);
    }
    // Every slot taken or failing: nothing is left open and null is returned.
    std::free(responder);
    return nullptr;
}

int aMulticastResponder_Slot(const aMulticastResponder* responder) {
    return responder ? responder->slot : -1;
}

aErr aMulticastResponder_Serve(aMulticastResponder* responder, const linkSpec* spec) {
    if (!responder || !spec) return aErrParam;
    uint8_t request[4];
    // One receive per call; a negative result is reported as a timeout, leaving the caller to call
    // again.
    const int got = aMulticast_Receive(responder->requests, request, sizeof(request));
    if (got < 0) return aErrTimeout;
    uint8_t magic[4];
    magicBytes(magic);
    // Anything but exactly the four magic bytes is rejected as a bad packet.
    if (got != 4 || std::memcmp(request, magic, 4) != 0) return aErrPacket;
    // A spec with no model set is never announced.
    if (spec->model == 0) {
        aDebug_Printf(aDEBUG_SERVER, "Discovery not allowed (Multicast), model not set.\n");
        return aErrPermission;
    }
    // Sends the whole 128-byte spec; anything shorter counts as an I/O error.
    const int sent = aMulticast_Send(responder->replies, reinterpret_cast<const uint8_t*>(spec), sizeof(linkSpec));
    return sent == static_cast<int>(sizeof(linkSpec)) ? aErrNone : aErrIO;
}

int aMulticastResponder_Descriptor(const aMulticastResponder* responder) {
    // The request socket's descriptor, so a server can wait for a request before calling Serve; -1
    // for a null responder.
    return responder ? aMulticast_Descriptor(responder->requests) : -1;
}

aErr aMulticastResponder_Destroy(aMulticastResponder** responder) {
    if (!responder || !*responder) return aErrParam;
    aMulticast_Destroy(&(*responder)->requests);
    aMulticast_Destroy(&(*responder)->replies);
    std::free(*responder);
    *responder = nullptr;
    return aErrNone;
}

// host is the interface address from CONFIGURE in network order; published and publishedAt track
// the single broadcast of the spec that Tick later stops.
struct aBeaconResponder {
    zactor_t* beacon;
    uint32_t host;
    bool localOnly;
    bool published;
    int64_t publishedAt;
};

aBeaconResponder* aBeaconResponder_Create(const char* interfaceText, bool localOnly) {
    if (!interfaceText) return nullptr;
    auto* responder = static_cast<aBeaconResponder*>(std::calloc(1, sizeof(aBeaconResponder)));
    if (!responder) return nullptr;
    responder->localOnly = localOnly;
    // Fails without allocating the actor when the interface setting cannot be taken.
    if (!zBeaconInterface_setAndLock(interfaceText)) {
        std::free(responder);
        return nullptr;
    }
    // The actor reads the process-wide interface setting while it configures,
    // so the guard is held until the configuration has been answered.
    zSys_Init();
    responder->beacon = zactor_new(zbeacon, nullptr);
    char* hostText = nullptr;
    if (responder->beacon) {
        zsock_send(responder->beacon, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
        hostText = zstr_recv(responder->beacon);
    }
    // Unlocked on both the success and failure paths before the answer is checked.
    zBeaconInterface_unlock();
    in_addr host{};
    if (!hostText || inet_pton(AF_INET, hostText, &host) != 1) {
        zstr_free(&hostText);
        zactor_destroy(&responder->beacon);
        std::free(responder);
        return nullptr;
    }
    zstr_free(&hostText);
    responder->host = host.s_addr;
    // Filters on the request text, so only requesters' beacons reach Handle.
    zsock_send(responder->beacon, "sb", "SUBSCRIBE", aDISCOVERY_BEACON_TEXT, kBeaconTextLength);
    zsock_set_rcvtimeo(responder->beacon, aDISCOVERY_BEACON_INTERVAL_MS);
    return responder;
}

void* aBeaconResponder_Actor(aBeaconResponder* responder) {
    return responder ? responder->beacon : nullptr;
}

uint32_t aBeaconResponder_Host(const aBeaconResponder* responder) {
    return responder ? responder->host : 0;
}

// Call when the actor is readable; it reads the sender frame and the payload frame of one beacon.
aErr aBeaconResponder_Handle(aBeaconResponder* responder, const linkSpec* spec) {
    if (!responder || !spec) return aErrParam;
    char* senderText = zstr_recv(responder->beacon);
    if (!senderText) return aErrTimeout;
    in_addr sender{};
    const bool senderKnown = inet_pton(AF_INET, senderText, &sender) == 1;
    zstr_free(&senderText);
    zframe_t* payload = zframe_recv(responder->beacon);
    // The payload must be exactly the request text, no more and no fewer bytes.
    const bool isRequest = payload && zframe_size(payload) == kBeaconTextLength &&
                           std::memcmp(zframe_data(payload), aDISCOVERY_BEACON_TEXT, kBeaconTextLength) == 0;
    zframe_destroy(&payload);
    if (!isRequest) return aErrPacket;
    // An unparsable sender address is refused in local-only mode, as is any address other than
    // this host's or loopback.
    if (responder->localOnly && (!senderKnown || (sender.s_addr != responder->host && sender.s_addr != kLoopback))) {
        aDebug_Printf(aDEBUG_SERVER, "beacon from another host refused\n");
        return aErrPermission;
    }
    if (spec->model == 0) {
        aDebug_Printf(aDEBUG_SERVER, "Discovery not allowed (beacon), model not set.\n");
        return aErrPermission;
    }
    // Only the first request starts the broadcast; later ones while it runs do not restart the
    // timer, so it stops a fixed time after it began.
    if (!responder->published) {
        zsock_send(responder->beacon, "sbi", "PUBLISH", reinterpret_cast<const char*>(spec), sizeof(linkSpec),
                   aDISCOVERY_BEACON_INTERVAL_MS);
        responder->published = true;
        responder->publishedAt = zclock_mono();
    }
    return aErrNone;
}

void aBeaconResponder_Tick(aBeaconResponder* responder) {
    if (!responder || !responder->published) return;
    // Must be called periodically; once more than aDISCOVERY_BEACON_SILENCE_MS has passed since
    // publishing, the broadcast stops and the next request restarts it.
    if (zclock_mono() - responder->publishedAt > aDISCOVERY_BEACON_SILENCE_MS) {
        zstr_sendx(responder->beacon, "SILENCE", nullptr);
        responder->published = false;
    }
}

bool aBeaconResponder_Publishing(const aBeaconResponder* responder) {
    return responder && responder->published;
}

aErr aBeaconResponder_Destroy(aBeaconResponder** responder) {
    if (!responder || !*responder) return aErrParam;
    // Stops an active broadcast before the actor goes away.
    if ((*responder)->published) zstr_sendx((*responder)->beacon, "SILENCE", nullptr);
    zactor_destroy(&(*responder)->beacon);
    std::free(*responder);
    *responder = nullptr;
    return aErrNone;
}
