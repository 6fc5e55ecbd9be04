#pragma once
#include <cstdint>
#include <memory>

#include "aExport.h"
#include "Link.h"

namespace Quenmark::Vorlestan {

/// One addressed device: owns its link, connects by serial number, spec or
/// through a routing module, learns its address, and answers module queries.
class VORLESTAN_API Module {
public:
    explicit Module(uint8_t address, uint8_t model = 0);
    Module(uint8_t address, bool networkingMode, uint8_t model);
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    /// aErrParam for serial number 0.
    aErr connect(linkType type, uint32_t serialNumber);
    aErr discoverAndConnect(linkType type, uint32_t serialNumber);
    /// aErrBusy when connected.
    aErr connectFromSpec(const linkSpec& spec);
    /// Shares the router's link and keeps this module's own address.
    aErr connectThroughLinkModule(Module* router);
    aErr reconnect();
    bool isConnected() const;
    uint32_t getStatus() const;
    /// The link's drop count (Link::getDropCount); 0 without a link.
    uint32_t getLinkDropCount() const;
    aErr disconnect();

    uint8_t getModuleAddress() const;
    void setModuleAddress(uint8_t address);
    aErr getLinkSpecifier(linkSpec* spec) const;
    aErr getConfig(aFluxConfig* config) const;
    aErr setConfig(const aFluxConfig& config);
    Link* getLink() const;
    void setNetworkingMode(bool mode);

    /// Echo test: the device must send the bytes back unchanged (aErrIO).
    aErr debug(const uint8_t* data, uint8_t length);
    aErr getBuild(uint32_t* build);
    /// The device's answer byte is the result; flags with bits 0-5 or both
    /// 0x40 and 0x80 set are refused with aErrParam.
    aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
    aErr classQuantity(uint8_t command, uint8_t* count);
    aErr subClassQuantity(uint8_t command, uint8_t index, uint8_t* count);
    aErr entityGroup(uint8_t command, uint8_t index, uint8_t* group);

    /// The link's packet log; aErrConfiguration without a link.
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

private:
    aErr _autoNetwork();
    aErr infoQuery(const uint8_t* request, uint8_t requestLength, uint8_t replyLength, uint8_t* answer);
    aErr commandExchange(uint8_t command, const uint8_t* data, uint8_t length, uint8_t* reply, uint8_t* replyLength);

    std::unique_ptr<Link> m_link;
    uint8_t m_address;
    bool m_networkingMode;
    uint8_t m_model;
};

}  // namespace Quenmark::Vorlestan
