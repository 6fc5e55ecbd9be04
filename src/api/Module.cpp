/*
 * Module keeps its link, module address and networking flag in a private impl, and every call goes
 * through that link. discoverAndConnect (which connect reaches after refusing serial number 0),
 * connectFromSpec and reconnect first bring the link up and then run _autoNetwork, which may
 * replace the address with the device's own. connectThroughLinkModule instead shares a router's
 * link and turns networking off. Device queries go through commandExchange, which sends to the
 * current address and takes the reply matched on the command byte. infoQuery and getBuild then
 * check that reply's length and echoed bytes before reading its answer.
 */
#include "Module.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "aDebugging.h"
#include "aDefs.h"

namespace Quenmark::Vorlestan {

namespace {

// With 4 tries and a 5 ms pause after each not-ready answer, _autoNetwork waits at most 4 × 5 = 20
// ms beyond the calls themselves.
constexpr int kAutoNetworkTries = 4;
constexpr int kAutoNetworkPauseMs = 5;
// debug refuses more data than this; the echoed reply adds one command byte in front.
constexpr uint8_t kMaxDebugLength = 27;
// A build reply is the command byte, INFO_BUILD and four bytes of build number: 1 + 1 + 4 = 6.
constexpr uint8_t kBuildReplyLength = 6;

}  // namespace

// Delegates with networkingMode true, so each connect adopts the device's address.
Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

// Behind a pointer, so that a new member never changes the size of a Module
// that a program made on its stack.
struct Module::impl {
    std::unique_ptr<Link> link;
    // Atomic: every exchange reads it, while _autoNetwork and setModuleAddress write it.
    std::atomic<uint8_t> address;
    // Written by setNetworkingMode and connectThroughLinkModule, read by _autoNetwork.
    std::atomic<bool> networkingMode;
    uint8_t model;
};

Module::Module(uint8_t address, bool networkingMode, uint8_t model)
    : m_impl(new impl{std::make_unique<Link>("Link"), {address}, {networkingMode}, model}) {}

Module::~Module() = default;

aErr Module::_autoNetwork() {
    // With networking off, or without a link, the connect keeps the address it has and succeeds
    // without asking the device.
    if (!m_impl->networkingMode || !m_impl->link) return aErrNone;
    aErr err = aErrNotReady;
    uint8_t address = 0;
    for (int i = 0; i < kAutoNetworkTries; ++i) {
        err = m_impl->link->getModuleAddress(&address);
        // Only aErrNotReady is retried; success or any other error ends the loop at once.
        if (err != aErrNotReady) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kAutoNetworkPauseMs));
    }
    if (err == aErrNotReady) aDebug_Printf(aDEBUG_MODULE, "BOO! Failed to autoNetwork\n");
    // An answer of 0 is ignored, and the store is skipped when the address is already the same.
    if (err == aErrNone && address != 0 && address != m_impl->address) m_impl->address = address;
    // The connect methods return this, so a link that is up still reports aErrNotReady when the
    // device never answered.
    return err;
}

aErr Module::connect(linkType type, uint32_t serialNumber) {
    // discoverAndConnect accepts 0 and passes it on; connect refuses it so it always names one
    // device.
    if (serialNumber == 0) return aErrParam;
    return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
    if (!m_impl->link) return aErrInitialization;
    // The module's model goes along with the serial number to the link's discovery.
    const aErr err = m_impl->link->discoverAndConnect(type, serialNumber, m_impl->model);
    if (err != aErrNone) return err;
    return _autoNetwork();
}

aErr Module::connectFromSpec(const linkSpec& spec) {
    if (!m_impl->link) return aErrInitialization;
    // Refuses while connected, so the spec is never replaced under a running link.
    if (m_impl->link->isConnected()) return aErrBusy;
    aErr err = m_impl->link->setLinkSpecifier(spec);
    // connect runs only after the spec was accepted; either failure returns before _autoNetwork.
    if (err == aErrNone) err = m_impl->link->connect();
    if (err != aErrNone) return err;
    err = _autoNetwork();
    aDebug_Printf(aDEBUG_MODULE, "Post autoNetwork err: %d\n", err);
    return err;
}

aErr Module::connectThroughLinkModule(Module* router) {
    if (!m_impl->link) return aErrInitialization;
    // Already connected: returns success without reading the router at all.
    if (m_impl->link->isConnected()) return aErrNone;
    if (!router || !router->m_impl->link) return aErrInitialization;
    linkSpec spec{};
    aErr err = router->m_impl->link->getLinkSpecifier(&spec);
    if (err != aErrNone) return err;
    aFluxConfig config;
    router->m_impl->link->getConfig(&config);
    // The router's configuration is set on this link before the spec, which may be rewritten from
    // it below.
    err = m_impl->link->setConfig(config);
    if (err != aErrNone) return err;
    // A router that is itself a client already names its server; otherwise
    // go through the router's own sharing server, where it really answers.
    if (config.enabled && !isAFLUX(spec.type)) {
        spec.type = AFLUX;
        // A networkInterface of 0 falls back to loopback, converted with htonl to the network byte
        // order the field holds.
        spec.ipAddress = config.networkInterface ? config.networkInterface : htonl(INADDR_LOOPBACK);
        spec.ipPort = config.port;
    }
    // An aFlux spec without a port names no server to reach, as when the router's config.port is
    // still 0.
    if (isAFLUX(spec.type) && spec.ipPort == 0) return aErrConnection;
    err = m_impl->link->setLinkSpecifier(spec);
    if (err == aErrNone) err = m_impl->link->connectThroughLinkModule(*router->m_impl->link);
    // Turns networking off so a later reconnect skips _autoNetwork and keeps this module's own
    // address.
    if (err == aErrNone) m_impl->networkingMode = false;
    return err;
}

aErr Module::reconnect() {
    if (!m_impl->link) return aErrInitialization;
    const aErr err = m_impl->link->connect();
    if (err != aErrNone) return err;
    return _autoNetwork();
}

bool Module::isConnected() const {
    return m_impl->link && m_impl->link->isConnected();
}

uint32_t Module::getStatus() const {
    return m_impl->link ? m_impl->link->getStatus() : 8;
}

uint32_t Module::getLinkDropCount() const {
    return m_impl->link ? m_impl->link->getDropCount() : 0;
}

aErr Module::disconnect() {
    return m_impl->link ? m_impl->link->disconnect() : aErrInitialization;
}

uint8_t Module::getModuleAddress() const {
    return m_impl->address;
}

void Module::setModuleAddress(uint8_t address) {
    // With networking on, the next connect overwrites this with the device's answer.
    m_impl->address = address;
}

aErr Module::getLinkSpecifier(linkSpec* spec) const {
    if (!m_impl->link) return aErrNotReady;
    return m_impl->link->getLinkSpecifier(spec);
}

aErr Module::getConfig(aFluxConfig* config) const {
    if (!m_impl->link) return aErrNotReady;
    if (!config) return aErrParam;
    return m_impl->link->getConfig(config);
}

aErr Module::setConfig(const aFluxConfig& config) {
    if (!m_impl->link) return aErrNotReady;
    return m_impl->link->setConfig(config);
}

Link* Module::getLink() const {
    return m_impl->link.get();
}

void Module::setNetworkingMode(bool mode) {
    m_impl->networkingMode = mode;
}

// Sends command with its data and takes the first reply that starts with the
// same command byte; the reply's length and data are written out.
aErr Module::commandExchange(uint8_t command, const uint8_t* data, uint8_t length, uint8_t* reply,
                             uint8_t* replyLength) {
    // Uses the link without testing it; every caller first checks isConnected.
    const aErr err = m_impl->link->sendPacket(m_impl->address, command, length, data);
    if (err != aErrNone) return err;
    *replyLength = 1;
    // replyLength 1 makes the receive match only the command byte; on return it holds the reply's
    // length, with reply[0] that command.
    return m_impl->link->receivePacket(m_impl->address, &command, replyLength, reply);
}

aErr Module::debug(const uint8_t* data, uint8_t length) {
    if (!isConnected()) return aErrConnection;
    if (length > kMaxDebugLength || (length && !data)) return aErrParam;
    uint8_t replyLength = 0;
    uint8_t reply[aMAX_PACKET_DATA];
    const aErr err = commandExchange(cmdDEBUG, data, length, reply, &replyLength);
    if (err != aErrNone) return err;
    // The reply is the command byte plus the echo, so length 3 must give replyLength 4 with
    // reply[1] to reply[3] equal to data.
    if (replyLength != length + 1u || (length && std::memcmp(reply + 1, data, length) != 0)) return aErrIO;
    return aErrNone;
}

aErr Module::infoQuery(const uint8_t* request, uint8_t requestLength, uint8_t replyLength, uint8_t* answer) {
    // The reply repeats the request up to the answer byte, which for the UEI
    // support query takes the place of the flags.
    const uint8_t echoed = static_cast<uint8_t>(replyLength - 2);
    if (!isConnected()) return aErrConnection;
    uint8_t length = 0;
    uint8_t reply[aMAX_PACKET_DATA];
    const aErr err = commandExchange(cmdINFO, request, requestLength, reply, &length);
    if (err != aErrNone) return err;
    // For classQuantity the request is 2 bytes and the reply 4, so echoed is 2: reply[1] and
    // reply[2] must equal the request and reply[3] is the count.
    if (length != replyLength || std::memcmp(reply + 1, request, echoed) != 0) return aErrUnknown;
    *answer = reply[replyLength - 1];
    return aErrNone;
}

aErr Module::getBuild(uint32_t* build) {
    if (!build) return aErrParam;
    if (!m_impl->link) return aErrInitialization;
    if (!isConnected()) return aErrConnection;
    const uint8_t request = INFO_BUILD;
    uint8_t length = 0;
    uint8_t reply[aMAX_PACKET_DATA];
    const aErr err = commandExchange(cmdINFO, &request, 1, reply, &length);
    if (err != aErrNone) return err;
    if (length != kBuildReplyLength) return aErrSize;
    // reply[2] to reply[5] hold the build number read by aUEI_RetrieveInt.
    if (reply[1] != INFO_BUILD) return aErrUnknown;
    *build = aUEI_RetrieveInt(reply + 2);
    return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
    // flags are checked before any exchange, so a refused value sends no packet.
    if ((flags & OPTION_CODE_MASK) || (flags & OPTION_SET_ACK) == OPTION_SET_ACK) return aErrParam;
    const uint8_t request[5] = {INFO_HAS_UEI, command, option, index, flags};
    uint8_t answer = 0;
    const aErr err = infoQuery(request, 5, 6, &answer);
    // Once the exchange succeeds, the device's answer byte itself becomes the result.
    return err != aErrNone ? err : static_cast<aErr>(answer);
}

aErr Module::classQuantity(uint8_t command, uint8_t* count) {
    // count is zeroed before the query, so it reads 0 whenever the query fails.
    if (!count) return aErrParam;
    *count = 0;
    const uint8_t request[2] = {INFO_CLASS_QUANTITY, command};
    return infoQuery(request, 2, 4, count);
}

aErr Module::subClassQuantity(uint8_t command, uint8_t index, uint8_t* count) {
    if (!count) return aErrParam;
    *count = 0;
    const uint8_t request[3] = {INFO_SUBCLASS_QUANTITY, command, index};
    return infoQuery(request, 3, 5, count);
}

aErr Module::entityGroup(uint8_t command, uint8_t index, uint8_t* group) {
    if (!group) return aErrParam;
    *group = 0;
    const uint8_t request[3] = {INFO_ENTITY_GROUP, command, index};
    return infoQuery(request, 3, 5, group);
}

aErr Module::enablePacketLog(const char* path) {
    // Without a link the log calls answer aErrConfiguration, unlike the getters' aErrNotReady.
    return m_impl->link ? m_impl->link->enablePacketLog(path) : aErrConfiguration;
}

aErr Module::disablePacketLog() {
    return m_impl->link ? m_impl->link->disablePacketLog() : aErrConfiguration;
}

}  // namespace Quenmark::Vorlestan
