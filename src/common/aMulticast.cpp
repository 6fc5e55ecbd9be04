/*
 * Opens one IPv4 UDP socket for a multicast group, as a sender or as a receiver, and wraps send
 * and receive on it. Create resolves three addresses (the group, the local bind address and the
 * interface) and makes the socket without address reuse. It binds only for a receiver, then joins
 * the group and sets the interface, TTL, a one-second receive time-out and loopback. Each failure
 * path ends in release, which closes the socket only when one was opened. Send and Receive check
 * the endpoint's role before touching the socket.
 */
#include "aMulticast.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aDebugging.h"

// socket is -1 until opened; group is where Send sends; interface is the local address used to
// join the group and to send.
struct aMulticast {
    int socket;
    sockaddr_in group;
    sockaddr_in bindAddress;
    sockaddr_in interface;
    bool isSender;
};

namespace {

// Copies only the first IPv4 result. With passive set and a null host, getaddrinfo gives the
// wildcard address, which a receiver binds to.
bool resolve(const char* host, const char* port, bool passive, sockaddr_in* out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, port, &hints, &found) != 0 || !found) return false;
    std::memcpy(out, found->ai_addr, sizeof(*out));
    freeaddrinfo(found);
    return true;
}

void release(aMulticast* endpoint) {
    if (endpoint->socket >= 0) close(endpoint->socket);
    std::free(endpoint);
}

}  // namespace

aMulticast* aMulticast_Create(uint32_t networkInterface, const char* group, uint16_t port, bool isSender) {
    if (!group) return nullptr;
    if (networkInterface == 0 || networkInterface == htonl(INADDR_LOOPBACK)) networkInterface = htonl(INADDR_LOOPBACK);
    char interfaceText[INET_ADDRSTRLEN];
    in_addr interfaceAddress{networkInterface};
    if (!inet_ntop(AF_INET, &interfaceAddress, interfaceText, sizeof(interfaceText))) return nullptr;
    // The largest port, 65535, takes 5 digits plus the terminator, within 8 bytes.
    char portText[8];
    std::snprintf(portText, sizeof(portText), "%u", static_cast<unsigned>(port));

    auto* endpoint = static_cast<aMulticast*>(std::calloc(1, sizeof(aMulticast)));
    if (!endpoint) return nullptr;
    // calloc leaves socket at 0, which is a real descriptor number; -1 tells release there is
    // nothing to close.
    endpoint->socket = -1;
    endpoint->isSender = isSender;
    if (!resolve(group, portText, false, &endpoint->group) ||
        !resolve(isSender ? interfaceText : nullptr, isSender ? "0" : portText, !isSender, &endpoint->bindAddress) ||
        !resolve(interfaceText, "0", false, &endpoint->interface)) {
        aDebug_Printf(aDEBUG_MULTICAST, "aMulticast_Create: cannot resolve %s:%s\n", group, portText);
        release(endpoint);
        return nullptr;
    }

    endpoint->socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    // No address reuse: a receiver's bind failing is the sign that a port is in use.
    const int off = 0;
    if (endpoint->socket < 0 ||
        setsockopt(endpoint->socket, SOL_SOCKET, SO_REUSEADDR, &off, sizeof(off)) != 0) {
        release(endpoint);
        return nullptr;
    }
    // A receiver binds to the wildcard address at the group's port, so it sees datagrams sent to
    // that port on any local address.
    if (!isSender && bind(endpoint->socket, reinterpret_cast<sockaddr*>(&endpoint->bindAddress),
                          sizeof(endpoint->bindAddress)) != 0) {
        aDebug_Printf(aDEBUG_MULTICAST, "aMulticast_Create: port %s in use\n", portText);
        release(endpoint);
        return nullptr;
    }
    // The membership joins the group on the resolved interface address, which IP_MULTICAST_IF also
    // uses for outgoing datagrams.
    ip_mreq membership{};
    membership.imr_multiaddr = endpoint->group.sin_addr;
    membership.imr_interface = endpoint->interface.sin_addr;
    // TTL 1 keeps datagrams on the local network. Loop 1 lets a receiver on this host get what a
    // sender here sends. The 1 s SO_RCVTIMEO is what bounds Receive.
    const unsigned char ttl = 1;
    const unsigned char loop = 1;
    timeval wait{1, 0};
    if (setsockopt(endpoint->socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0 ||
        setsockopt(endpoint->socket, IPPROTO_IP, IP_MULTICAST_IF, &endpoint->interface.sin_addr,
                   sizeof(endpoint->interface.sin_addr)) != 0 ||
        setsockopt(endpoint->socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0 ||
        setsockopt(endpoint->socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) != 0 ||
        setsockopt(endpoint->socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
        aDebug_Printf(aDEBUG_MULTICAST, "aMulticast_Create: socket options refused\n");
        release(endpoint);
        return nullptr;
    }
    return endpoint;
}

int aMulticast_Send(aMulticast* endpoint, const uint8_t* data, size_t length) {
    if (!endpoint) return -2;
    if (!endpoint->isSender) return -3;
    // Null data is accepted with length 0 and sends an empty datagram.
    if (!data && length) return -1;
    const ssize_t sent = sendto(endpoint->socket, data, length, 0, reinterpret_cast<sockaddr*>(&endpoint->group),
                                sizeof(endpoint->group));
    return sent < 0 ? -1 : static_cast<int>(sent);
}

int aMulticast_Receive(aMulticast* endpoint, uint8_t* buffer, size_t size) {
    if (!endpoint) return -2;
    if (endpoint->isSender) return -3;
    if (!buffer) return -1;
    // When no datagram arrives within the 1 s time-out, recv fails and -1 comes back.
    const ssize_t got = recv(endpoint->socket, buffer, size, MSG_WAITALL);
    return got < 0 ? -1 : static_cast<int>(got);
}

int aMulticast_Descriptor(const aMulticast* endpoint) {
    return endpoint ? endpoint->socket : -1;
}

int aMulticast_Destroy(aMulticast** endpoint) {
    if (!endpoint || !*endpoint) return -2;
    // release closes the socket and frees the record; nulling the caller's pointer makes a second
    // Destroy give -2.
    release(*endpoint);
    *endpoint = nullptr;
    return 0;
}
