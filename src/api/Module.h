#pragma once
/**
 * @file Module.h
 * @brief Module, one addressed device.
 */
#include <cstdint>
#include <memory>

#include "aExport.h"
#include "Link.h"

namespace Quenmark::Vorlestan {

/// One addressed device: owns its link, connects by serial number, linkSpec
/// or through a routing module, learns its module address on connecting,
/// and answers module queries.
///
/// Threads: once connected, the calls that talk to the device (the queries,
/// and the entities built on the module) may be made from several threads
/// at once. Connecting, disconnecting and the setters are made from one
/// thread while no other thread uses the module. A Module is not copied; its
/// data lies behind a private pointer, so its size stays the same from one
/// release to the next.
class VORLESTAN_API Module {
public:
    /// A module at the given address (even, 2 to 254; a connect replaces it
    /// with the device's own) that connects by discovery to a device of
    /// model (0: any) and adopts the device's address after each connect.
    explicit Module(uint8_t address, uint8_t model = 0);
    /// As above; networkingMode false keeps the given address after a connect.
    Module(uint8_t address, bool networkingMode, uint8_t model);
    /// Disconnects and frees the link; entities initialised with this module
    /// must not be used afterwards.
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    /// Finds the device with that serial number on the type's transport and
    /// connects (as discoverAndConnect); aErrParam for serial number 0.
    aErr connect(linkType type, uint32_t serialNumber);
    /// Discovery (by serial number, or the first device of the module's
    /// model when serialNumber is 0), then connect; retried once with the
    /// other transport family when the configuration allows it. Blocks for
    /// the discovery (see discover.h: USB at once, TCP/IP 2 s or more) and
    /// up to 2 s for the link to run.
    aErr discoverAndConnect(linkType type, uint32_t serialNumber);
    /// Connects to the device spec describes; aErrBusy when connected.
    aErr connectFromSpec(const linkSpec& spec);
    /// Shares the router's link and keeps this module's own address; the
    /// router must stay connected, and alive, while this module is.
    aErr connectThroughLinkModule(Module* router);
    /// Connects again over the stored linkSpec.
    aErr reconnect();
    /// True when the link is running and in step with the device.
    bool isConnected() const;
    /// The link's status (aLinkTypes.h); kLinkDeliveryError without a link.
    uint32_t getStatus() const;
    /// The link's drop count (Link::getDropCount); 0 without a link.
    uint32_t getLinkDropCount() const;
    /// Ends the link, if any.
    aErr disconnect();

    /// The module address in use.
    uint8_t getModuleAddress() const;
    /// Sets the module address that requests go to.
    void setModuleAddress(uint8_t address);
    /// Copies the linkSpec the module connects with; aErrNotReady without one.
    aErr getLinkSpecifier(linkSpec* spec) const;
    /// Copies the networking configuration.
    aErr getConfig(aFluxConfig* config) const;
    /// Sets the networking configuration; aErrMode while connected.
    aErr setConfig(const aFluxConfig& config);
    /// The module's link, owned by the module: valid until the module is
    /// destroyed; never delete it.
    Link* getLink() const;
    /// Whether a connect adopts the device's own module address.
    void setNetworkingMode(bool mode);

    /// Echo test: the device must send the length bytes (at most 27) back
    /// unchanged (aErrIO otherwise).
    aErr debug(const uint8_t* data, uint8_t length);
    /// The firmware's build number.
    aErr getBuild(uint32_t* build);
    /// Whether the module has the option of an entity: the device's answer
    /// byte is the result (aErrNone: it has). flags are OPTION_GET,
    /// OPTION_SET or 0; flags with bits 0-5 or both 0x40 and 0x80 set are
    /// refused with aErrParam.
    aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
    /// How many entities of a class (command) the module has.
    aErr classQuantity(uint8_t command, uint8_t* count);
    /// How many subentities the entity index of a class has.
    aErr subClassQuantity(uint8_t command, uint8_t index, uint8_t* count);
    /// The group an entity belongs to.
    aErr entityGroup(uint8_t command, uint8_t index, uint8_t* group);

    /// Records the link's packets into the file at path (Link::enablePacketLog);
    /// aErrConfiguration without a link.
    aErr enablePacketLog(const char* path);
    /// Stops the packet log (Link::disablePacketLog).
    aErr disablePacketLog();

    /// The module's private state.
    struct VORLESTAN_LOCAL impl;

private:
    aErr _autoNetwork();
    aErr infoQuery(const uint8_t* request, uint8_t requestLength, uint8_t replyLength, uint8_t* answer);
    aErr commandExchange(uint8_t command, const uint8_t* data, uint8_t length, uint8_t* reply, uint8_t* replyLength);

    std::unique_ptr<impl> m_impl;
};

}  // namespace Quenmark::Vorlestan
