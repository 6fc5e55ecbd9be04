#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "aError.h"
#include "aFluxConfig.h"
#include "aPacket.h"
#include "aUEI.h"
#include "discover.h"

namespace Quenmark::Vorlestan {

// What a UEI match procedure is given with each inbound packet: the reply
// wanted and the record to decode it into.
struct UEIMatch {
    uint8_t module;
    uint8_t command;
    uint8_t option;
    uint8_t index;
    uei* record;
};

// Accepts (and decodes) a packet into match->record; runs under the inbound
// queue's lock, so it must not call back into the link.
typedef bool (*UEIFilterProc)(const aPacket* packet, UEIMatch* match);

// One engine link to a device, created from a linkSpec, with the packet
// and UEI exchanges that entities are built on.
class Link {
public:
    explicit Link(const char* name);
    Link(const linkSpec& spec, const char* name);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    aErr getConfig(aFluxConfig* config) const;
    // aErrMode while connected.
    aErr setConfig(const aFluxConfig& config);

    // Discovery of the device (by serial number, or the first of model when
    // serialNumber is 0), then connect; retried once with the other
    // transport family when the configuration allows it.
    aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model = 0);
    // Creates the engine link from the stored spec and waits until it runs;
    // aErrConnection when a link already exists.
    aErr connect();
    // Shares the router's engine link; aErrInitialization when it has none.
    aErr connectThroughLinkModule(Link& router);

    bool isConnected() const;
    // The engine status; 8 without a link.
    uint32_t getStatus() const;
    // Times the connection broke or was replaced since connect(); 0 without
    // a link. Changes even when the transport reconnected at once.
    uint32_t getDropCount() const;
    aErr disconnect();
    aErr reset();

    // Asks the attached module for its address; aErrNotReady when not
    // connected or unanswered within 1000 ms.
    aErr getModuleAddress(uint8_t* address);

    aErr sendUEI(uei request);
    aErr sendUEI(uei request, uint8_t subindex);
    // Waits (1000 ms; 4000 ms for a byte string over 1000 bytes) for the
    // reply matching module, command, exact option byte and index. An error
    // reply still returns aErrNone: the record's specifier carries it.
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* record);
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* record,
                    UEIFilterProc filter);
    aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);

    // Raw packet: command then length (at most 27) data bytes.
    aErr sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);
    // Takes the first inbound packet (from any module) whose first *length
    // data bytes equal match; writes its length and all its data (28 bytes
    // room) out.
    aErr receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* buffer);

    const char* getName() const;
    aErr getLinkSpecifier(linkSpec* spec) const;
    // aErrBusy while connected.
    aErr setLinkSpecifier(const linkSpec& spec);
    aErr enablePooledPackets(bool enable);

    struct impl;

private:
    std::unique_ptr<impl> m_impl;
};

}  // namespace Quenmark::Vorlestan
