#include "sim_discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr const char* kGroup = "232.2.2.2";
constexpr uint16_t kRequestPort = 9888;
constexpr uint16_t kReplyPort = 9889;
constexpr size_t kDatagram = 16;
constexpr uint8_t kRequestCode = 1;
constexpr uint8_t kReplyCode = 2;
// How often the loop looks at the stop flag.
constexpr int kStopCheckMs = 100;

}  // namespace

DiscoveryResponder::DiscoveryResponder(uint32_t interfaceAddress, const DiscoveryIdentity& identity)
    : m_interface(interfaceAddress), m_identity(identity) {}

DiscoveryResponder::~DiscoveryResponder() {
    stop();
}

// Bytes: 0 is the reply code, 1 the module address, 2-3 the TCP port low byte first, 4-7 the
// serial low byte first, 12 the model, and the rest zero; port 9000 (0x2328) gives 0x28, 0x23.
void DiscoveryResponder::encodeReply(const DiscoveryIdentity& identity, uint8_t reply[16]) {
    for (size_t i = 0; i < kDatagram; ++i) reply[i] = 0;
    reply[0] = kReplyCode;
    reply[1] = identity.moduleAddress;
    reply[2] = static_cast<uint8_t>(identity.tcpPort);
    reply[3] = static_cast<uint8_t>(identity.tcpPort >> 8);
    for (int i = 0; i < 4; ++i) reply[4 + i] = static_cast<uint8_t>(identity.serialNumber >> (8 * i));
    reply[12] = identity.model;
}

bool DiscoveryResponder::start() {
    // Starting a running responder succeeds without touching it.
    if (running()) return true;
    m_listener = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    m_sender = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const int on = 1;
    const int off = 0;
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kRequestPort);
    inet_pton(AF_INET, kGroup, &group.sin_addr);
    ip_mreq membership{};
    membership.imr_multiaddr = group.sin_addr;
    membership.imr_interface.s_addr = m_interface;
    // Replies leave from the interface's own address, which the host takes
    // as the device's address.
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = m_interface;
    // Bound to the group and hearing only its own membership, a responder
    // gets the requests that arrive on its interface and no others.
    const bool ready =
        m_listener >= 0 && m_sender >= 0 &&
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
        bind(m_listener, reinterpret_cast<sockaddr*>(&group), sizeof(group)) == 0 &&
        setsockopt(m_listener, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off)) == 0 &&
        setsockopt(m_listener, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) == 0 &&
        bind(m_sender, reinterpret_cast<sockaddr*>(&own), sizeof(own)) == 0;
    // Any failed step closes both sockets and starts no thread.
    if (!ready) {
        closeSockets();
        return false;
    }
    m_stop.store(false);
    m_thread = std::thread([this] { run(); });
    return true;
}

void DiscoveryResponder::stop() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
    closeSockets();
}

void DiscoveryResponder::closeSockets() {
    if (m_listener >= 0) close(m_listener);
    if (m_sender >= 0) close(m_sender);
    m_listener = m_sender = -1;
}

void DiscoveryResponder::run() {
    uint8_t reply[kDatagram];
    encodeReply(m_identity, reply);
    while (!m_stop.load()) {
        pollfd watch{m_listener, POLLIN, 0};
        // Timeouts and poll errors go straight back to the stop check.
        if (poll(&watch, 1, kStopCheckMs) != 1) continue;
        uint8_t request[64];
        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        const ssize_t got =
            recvfrom(m_listener, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 1 || request[0] != kRequestCode) continue;
        m_heard.fetch_add(1);
        // When silent, requests are still counted but not answered.
        if (m_silent.load()) continue;
        // The reply goes to the requester's address but to the fixed reply port, not to its source
        // port.
        from.sin_port = htons(kReplyPort);
        if (sendto(m_sender, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from), sizeof(from)) ==
            static_cast<ssize_t>(sizeof(reply)))
            m_replied.fetch_add(1);
    }
}

}  // namespace sim
