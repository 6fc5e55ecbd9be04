#include "Link.h"
#include "LinkImpl.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aDebugging.h"
#include "aLink.h"
#include "aServer.h"
#include "aStream_ZeroMQClient.h"
#include "aStreamsocket.h"
#include "unix_discovery.h"
#include "unix_streamusb.h"
#include "unix_streamserial.h"

namespace Quenmark::Vorlestan {

namespace {

// Serialises every link creation from a spec, so that two objects opening
// the same device end up sharing one engine link.
std::mutex linkCreateHelperSerializer;
// A plain USB link is shared by its serial number alone, so its creation
// need only wait for creations of the same serial number: devices on one bus
// open side by side (an open syncs, which takes a while).
constexpr size_t kUsbCreateStripes = 31;
std::mutex usbCreateSerializers[kUsbCreateStripes];

std::mutex& createSerializer(const linkSpec& spec, const aFluxConfig& config) {
    if (spec.type != USB || config.enabled) return linkCreateHelperSerializer;
    return usbCreateSerializers[spec.serialNumber % kUsbCreateStripes];
}

// A USB device that could not be opened: its own refusal of access rights,
// if that is why, else the given failure.
aErr usbFailure(uint32_t serialNumber, aErr otherwise) {
    return serialNumber && vlusb_device_access(serialNumber) == aErrPermission ? aErrPermission : otherwise;
}

constexpr size_t kMaxNameLength = 1024;
constexpr uint32_t kNoLinkStatus = 8;
constexpr uint64_t kBigPayloadTimeoutMs = 4000;
constexpr size_t kBigPayload = 1000;
constexpr uint8_t kMaxRawLength = 27;
constexpr size_t kPacketsPerPooledWrite = aLINK_POOL_BUFFER / (aMAX_PACKET_DATA + 2);

bool isEvenAddress(uint8_t address) {
    return address != 0 && (address & 1) == 0;
}

bool validType(int32_t type) {
    return type == UEI_VOID || type == UEI_BYTE || type == UEI_SHORT || type == UEI_INT || type == UEI_BYTES;
}

bool matchMagic(const aPacket* packet, void*) {
    return packet->dataSize == 0;
}

struct RawMatch {
    const uint8_t* bytes;
    uint8_t length;
};

bool matchLeading(const aPacket* packet, void* reference) {
    const RawMatch* match = static_cast<const RawMatch*>(reference);
    return packet->dataSize >= match->length && std::memcmp(packet->data, match->bytes, match->length) == 0;
}

bool sUEIFilter(const aPacket* packet, UEIMatch* match) {
    return aUEI_IsReply(packet, match->module, match->command, match->option, match->index);
}

struct FilterCall {
    UEIFilterProc filter;
    UEIMatch* match;
};

bool callFilter(const aPacket* packet, void* reference) {
    FilterCall* call = static_cast<FilterCall*>(reference);
    return call->filter(packet, call->match);
}

bool matchUEI(const aPacket* packet, void* reference) {
    return sUEIFilter(packet, static_cast<UEIMatch*>(reference));
}

}  // namespace

aErr Link::impl::waitForLink(int polls) {
    for (int i = 0;; ++i) {
        switch (aLink_GetStatus(linkId)) {
        case kLinkRunning:
            return aErrNone;
        case kLinkStopped:
        case kLinkStarting:
        case kLinkSyncing:
            if (i >= polls) return aErrConnection;
            std::this_thread::sleep_for(std::chrono::milliseconds(aLINK_POLL_MS));
            break;
        case kLinkStopping:
            return aErrBusy;
        case kLinkInvalid:
        case kLinkIOError:
        case kLinkDeliveryError:
            return aErrConnection;
        default:
            return aErrDuplicate;
        }
    }
}

aErr Link::impl::createAndWait() {
    if (!specifier) return aErrConfiguration;
    {
        const linkSpec& spec = *specifier;
        std::lock_guard<std::mutex> lock(createSerializer(spec, config));
        int32_t id = 0;
        switch (spec.type) {
        case TCPIP:
            id = aLink_CreateTCPIP(spec.serialNumber, spec.ipAddress, static_cast<uint16_t>(spec.ipPort));
            break;
        case USB: {
            // A port path in the record's name field pins the link to the
            // device plugged in there (see aLink_CreateUSBAtPort). Nothing
            // else there reads as one: a TCP port number left in the union
            // is at most two bytes, a path at least three.
            const std::string port(spec.portName, strnlen(spec.portName, sizeof spec.portName));
            id = aUSBPortPath_Parse(port.c_str(), nullptr) ? aLink_CreateUSBAtPort(spec.serialNumber, port.c_str())
                                                           : aLink_CreateUSB(spec.serialNumber);
            break;
        }
        case SERIAL: {
            // The record's name field need not be terminated.
            const std::string port(spec.portName, strnlen(spec.portName, sizeof spec.portName));
            id = aLink_CreateSerial(spec.serialNumber, port.c_str(), spec.baudRate);
            break;
        }
        case AFLUX:
        case AFLUX_USB:
        case AFLUX_TCPIP:
        case AFLUX_SERIAL:
            if (!config.enabled) {
                linkId = 0;
                return aErrConfiguration;
            }
            id = aLink_CreateClient(spec.ipAddress, static_cast<uint16_t>(spec.ipPort), linkId);
            break;
        default:
            linkId = 0;
            return aErrMode;
        }
        if (id && !isAFLUX(spec.type) && config.enabled) {
            const int32_t deviceId = id;
            uint16_t port = config.port;
            uint32_t interface = config.networkInterface;
            id = aLink_CreateServer(deviceId, &port, &interface, config.localOnly);
            // Report where the server really answers: the port it picked and
            // the interface it chose, which others then connect to.
            if (id) {
                config.port = port;
                config.networkInterface = interface;
            }
            aDebug_Printf(aDEBUG_LINK, "Sharing link %d as %d\n", deviceId, id);
            if (!id) {
                int32_t doomed = deviceId;
                aLink_Destroy(&doomed);
                aDebug_Printf(aDEBUG_LINK, "Failed to create server\n");
            }
        }
        linkId = id;
    }
    if (!linkId) return specifier->type == USB ? usbFailure(specifier->serialNumber, aErrConnection) : aErrConnection;
    return waitForLink(aLINK_START_POLLS);
}

aErr Link::impl::attempt(linkType type, uint32_t serialNumber, uint8_t model) {
    linkSpec* found = nullptr;
    if (serialNumber) {
        found = aDiscovery_FindModule(type, serialNumber, config.networkInterface);
    } else {
        linkSpec wanted{};
        wanted.model = model;
        if (aDiscovery_EnumerateModules(type, cbModelCallback, &wanted, config.networkInterface) > 0)
            found = aLinkSpec_Copy(wanted);
    }
    if (!found) return type == USB ? usbFailure(serialNumber, aErrNotFound) : aErrNotFound;
    specifier = std::make_unique<linkSpec>(*found);
    aLinkSpec_Destroy(&found);
    return owner->connect();
}

Link::Link(const char* name) : m_impl(std::make_unique<impl>()) {
    m_impl->owner = this;
    if (name) {
        m_impl->name.assign(name, strnlen(name, kMaxNameLength));
        m_impl->hasName = true;
    }
}

Link::Link(const linkSpec& spec, const char* name) : Link(name) {
    m_impl->specifier = std::make_unique<linkSpec>(spec);
}

Link::~Link() {
    // The filter and the logger go first: both work on the engine link.
    m_impl->installStreamFilter(false);
    m_impl->closePacketLog();
    if (int32_t id = m_impl->linkId.exchange(0)) aLink_Destroy(&id);
    m_impl->endWorker();
}

aErr Link::getConfig(aFluxConfig* config) const {
    if (!config) return aErrParam;
    *config = m_impl->config;
    return aErrNone;
}

aErr Link::setConfig(const aFluxConfig& config) {
    if (isConnected()) return aErrMode;
    m_impl->config = config;
    return aErrNone;
}

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
    aErr err = m_impl->attempt(type, serialNumber, model);
    const bool retryable = err == aErrNotFound || err == aErrInitialization || err == aErrConnection;
    const bool family = type == USB || type == TCPIP || isAFLUX(type);
    if (retryable && family && m_impl->config.fallback) {
        const linkType other = isAFLUX(type) ? USB : AFLUX;
        aDebug_Printf(aDEBUG_LINK, "Executing Fallback - old type: %d - new type: %d\n", type, other);
        err = m_impl->attempt(other, serialNumber, model);
    }
    return err;
}

aErr Link::connect() {
    if (m_impl->linkId) return aErrConnection;
    return m_impl->createAndWait();
}

aErr Link::connectThroughLinkModule(Link& router) {
    if (!router.m_impl->linkId) return aErrInitialization;
    // An id this link still holds (a link that failed or went away) is
    // released, not overwritten, so its use is not leaked; its filter and
    // log go with it.
    if (m_impl->linkId) disconnect();
    // The creation shares the router's engine link by its identity and takes
    // a use of it for this link; until it succeeds this link holds no id, so
    // a failed attempt can never release the router's use.
    return m_impl->createAndWait();
}

bool Link::isConnected() const {
    return m_impl->linkId != 0 && aLink_GetStatus(m_impl->linkId) == kLinkRunning;
}

uint32_t Link::getStatus() const {
    return m_impl->linkId ? aLink_GetStatus(m_impl->linkId) : kNoLinkStatus;
}

uint32_t Link::getDropCount() const {
    return m_impl->linkId ? aLink_GetDropCount(m_impl->linkId) : 0;
}

aErr Link::disconnect() {
    // A shared engine link outlives this use: it must not keep calling into
    // this object's stream table or logger.
    m_impl->installStreamFilter(false);
    m_impl->closePacketLog();
    if (int32_t id = m_impl->linkId.exchange(0)) aLink_Destroy(&id);
    return aErrNone;
}

aErr Link::reset() {
    if (m_impl->linkId) aLink_Reset(m_impl->linkId);
    return aErrNone;
}

aErr Link::getModuleAddress(uint8_t* address) {
    if (!address) return aErrParam;
    *address = 0;
    if (!isConnected()) return aErrNotReady;
    aPacket* request = aPacket_Create();
    if (!request) return aErrResource;
    request->address = cmdMAGIC;
    request->bytesAdded = 2;
    aDebug_Printf(aDEBUG_MODULE, "getModuleAddress\n");
    const aErr err = aLink_PutPacket(m_impl->linkId, request);
    aPacket_Destroy(&request);
    aDebug_Printf(aDEBUG_MODULE, "getModuleAddress wait\n");
    if (err != aErrNone) return aErrNotReady;
    aPacket* answer = aLink_AwaitFirst(m_impl->linkId, matchMagic, nullptr, aLINK_REPLY_TIMEOUT_MS);
    if (!answer) return aErrNotReady;
    *address = answer->address;
    aPacket_Destroy(&answer);
    return aErrNone;
}

namespace {

// A byte string's packets, handed over a pooled write's worth at a time so
// that a pooled link sends them in as few writes as fit and a long string
// never fills the outbound queue at once. The batch's packets are reused.
aErr putBytesPackets(int32_t linkId, const uei& request) {
    const size_t count = aUEI_BytesPacketCount(request.bytesLength);
    std::vector<OwnedPacket> batch;
    std::vector<const aPacket*> view;
    for (size_t i = 0; i < std::min(count, kPacketsPerPooledWrite); ++i) {
        batch.emplace_back(aPacket_Create());
        if (!batch.back()) return aErrResource;
    }
    for (size_t n = 0; n < count; ++n) {
        aPacket* packet = batch[view.size()].get();
        aErr err = aUEI_EncodeBytesPacket(&request, n, packet);
        if (err != aErrNone) return err;
        view.push_back(packet);
        if (view.size() == batch.size() || n + 1 == count) {
            if ((err = aLink_PutPackets(linkId, view.data(), view.size())) != aErrNone) return err;
            view.clear();
        }
    }
    return aErrNone;
}

}  // namespace

aErr Link::sendUEI(uei request) {
    if (!isConnected()) return aErrConnection;
    if (!isEvenAddress(request.module)) return aErrPacket;
    if (!validType(request.type)) return aErrParam;
    if (request.type == UEI_BYTES) return putBytesPackets(m_impl->linkId, request);
    OwnedPacket packet(aPacket_Create());
    if (!packet) return aErrResource;
    const aErr err = aUEI_EncodeRequest(&request, packet.get());
    return err == aErrNone ? aLink_PutPacket(m_impl->linkId, packet.get()) : err;
}

aErr Link::sendUEI(uei request, uint8_t subindex) {
    if (!isConnected()) return aErrConnection;
    if (!isEvenAddress(request.module)) return aErrPacket;
    if (!validType(request.type) || request.type == UEI_BYTES) return aErrParam;
    aPacket* packet = aPacket_Create();
    if (!packet) return aErrResource;
    aErr err = aUEI_EncodeRequestSubindex(&request, subindex, packet);
    if (err == aErrNone) err = aLink_PutPacket(m_impl->linkId, packet);
    aPacket_Destroy(&packet);
    return err;
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* record) {
    return receiveUEI(module, command, option, index, record, nullptr);
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* record,
                      UEIFilterProc filter) {
    if (!record) return aErrParam;
    if (!isConnected()) return aErrConnection;
    if (!isEvenAddress(module)) return aErrPacket;
    uint64_t timeout = aLINK_REPLY_TIMEOUT_MS;
    if (record->type == UEI_BYTES && record->bytesLength > kBigPayload) {
        aDebug_Printf(aDEBUG_MODULE, "receiveUEI - Expanding timeout for large payload: %lu\n",
                      static_cast<unsigned long>(record->bytesLength));
        timeout = kBigPayloadTimeoutMs;
    }
    UEIMatch match{module, command, option, index, record};
    aPacket* reply = nullptr;
    if (filter) {
        FilterCall call{filter, &match};
        reply = aLink_AwaitFirst(m_impl->linkId, callFilter, &call, timeout);
    } else {
        reply = aLink_AwaitFirst(m_impl->linkId, matchUEI, &match, timeout);
        if (reply) aUEI_DecodeReply(reply, record);
    }
    if (!reply) return aErrTimeout;
    aPacket_Destroy(&reply);
    return aErrNone;
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    if (!m_impl->linkId) return aErrConnection;
    UEIMatch match{module, command, option, index, nullptr};
    aLink_DrainPackets(m_impl->linkId, matchUEI, &match);
    return aErrNone;
}

aErr Link::sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) {
    if (!isConnected()) return aErrConnection;
    if (length > kMaxRawLength || (length && !data)) return aErrParam;
    if (!isEvenAddress(address)) return aErrPacket;
    uint8_t bytes[aMAX_PACKET_DATA];
    bytes[0] = command;
    if (length) std::memcpy(bytes + 1, data, length);
    aPacket* packet = aPacket_CreateWithData(address, length + 1u, bytes);
    if (!packet) return aErrResource;
    const aErr err = aLink_PutPacket(m_impl->linkId, packet);
    aPacket_Destroy(&packet);
    return err;
}

aErr Link::receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* buffer) {
    if (!isConnected()) return aErrConnection;
    if (!isEvenAddress(address)) return aErrPacket;
    if (!length || !buffer || (*length && !match) || *length > aMAX_PACKET_DATA) return aErrParam;
    RawMatch wanted{match, *length};
    aPacket* reply = aLink_AwaitFirst(m_impl->linkId, matchLeading, &wanted, aLINK_REPLY_TIMEOUT_MS);
    if (!reply) return aErrTimeout;
    *length = reply->dataSize;
    std::memcpy(buffer, reply->data, reply->dataSize);
    aPacket_Destroy(&reply);
    return aErrNone;
}

const char* Link::getName() const {
    return m_impl->hasName ? m_impl->name.c_str() : nullptr;
}

aErr Link::getLinkSpecifier(linkSpec* spec) const {
    if (!spec) return aErrParam;
    if (!m_impl->specifier) return aErrNotFound;
    *spec = *m_impl->specifier;
    return aErrNone;
}

aErr Link::setLinkSpecifier(const linkSpec& spec) {
    if (isConnected()) return aErrBusy;
    m_impl->specifier = std::make_unique<linkSpec>(spec);
    return aErrNone;
}

aErr Link::enablePooledPackets(bool enable) {
    return aLink_EnablePooledPackets(m_impl->linkId, enable);
}

}  // namespace Quenmark::Vorlestan
