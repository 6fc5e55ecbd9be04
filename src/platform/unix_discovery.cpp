/*
 * Finds networked devices. It sends one multicast request out of each IPv4 interface, or out of a
 * given one, and hands each reply, parsed into a linkSpec, to the caller's callback. The reply
 * listener from DiscoveryReplies is opened before any request goes out, and the loop ends when no
 * reply arrives for two seconds or the callback returns false. Two helpers list the host's IPv4
 * addresses and turn one into dotted text.
 */
#include "unix_discovery.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "aDebugging.h"
#include "unix_discovery_replies.h"

namespace {

// In network byte order, so it compares directly with s_addr values.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
constexpr int kReplyWaitSeconds = 2;

// Sends one request out of the interface (INADDR_ANY: the default one).
bool sendRequest(uint32_t networkInterface) {
    // A fresh socket for each request, closed before returning, whether or not the send worked.
    const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) return false;
    const int on = 1;
    in_addr sendInterface{networkInterface};
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(aDISCOVERY_TCPIP_REQUEST_PORT);
    inet_pton(AF_INET, aDISCOVERY_TCPIP_GROUP, &group.sin_addr);
    // The first byte is 1 and the rest are zero.
    uint8_t request[aDISCOVERY_TCPIP_DATAGRAM] = {1};
    // Each step runs only if the one before it succeeded; a partial send counts as a failure.
    const bool sent =
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &sendInterface, sizeof(sendInterface)) == 0 &&
        sendto(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group)) ==
            static_cast<ssize_t>(sizeof(request));
    close(fd);
    if (!sent) aDebug_Printf(aDEBUG_DISCOVERY, "TCP/IP discovery: request not sent\n");
    return sent;
}

// One request on every IPv4 interface but loopback and 0.0.0.0; the default
// interface when they cannot be listed.
int sendRequestsEverywhere() {
    ifaddrs* interfaces = nullptr;
    // When the interfaces cannot be listed, one request goes out of the default interface; the
    // result is 1 or 0.
    if (getifaddrs(&interfaces) != 0) return sendRequest(INADDR_ANY) ? 1 : 0;
    int sent = 0;
    for (ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        // Entries with no address, or with a non-IPv4 one, are skipped.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        const uint32_t address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        if (address == kLoopback || address == INADDR_ANY) continue;
        if (sendRequest(address)) ++sent;
    }
    freeifaddrs(interfaces);
    // Counts only the requests actually sent, so 0 means nobody was asked.
    return sent;
}

}  // namespace

bool aDiscovery_ParseTCPIPReply(const uint8_t* data, size_t length, uint32_t source, linkSpec* spec) {
    // Needs at least 8 bytes: the serial number is in bytes 4 to 7.
    if (!data || !spec || length < 8) return false;
    // Zeroing first leaves every field that is not set below at 0.
    std::memset(spec, 0, sizeof(*spec));
    spec->type = TCPIP;
    // Little-endian: bytes 9A 84 F5 40 give 0x40F5849A.
    spec->serialNumber = static_cast<uint32_t>(data[4]) | static_cast<uint32_t>(data[5]) << 8 |
                         static_cast<uint32_t>(data[6]) << 16 | static_cast<uint32_t>(data[7]) << 24;
    spec->routerSerialNumber = spec->serialNumber;
    spec->module = data[1];
    spec->router = data[1];
    // Byte 12 is read only from replies of 13 bytes or more; shorter ones get 0xFF.
    spec->model = length >= 13 ? data[12] : 0xFF;
    spec->ipAddress = source;
    // Little-endian too: bytes 10 27 give 0x2710, which is 10000.
    spec->ipPort = static_cast<uint32_t>(data[2]) | static_cast<uint32_t>(data[3]) << 8;
    return true;
}

uint8_t aDiscovery_EnumerateTCPIP(aDiscoveryModuleFoundProc callback, void* ref, uint32_t networkInterface) {
    if (!callback) return 0;
    // A request to loopback is treated as a request to every interface.
    if (networkInterface == kLoopback) networkInterface = INADDR_ANY;
    // Listening starts before any request is sent, so a quick reply cannot arrive before anyone is
    // there to take it.
    const std::unique_ptr<DiscoveryReplies> listener = DiscoveryReplies::Listen(networkInterface);
    // With no listener nothing is sent, and requests stays 0, so the loop below never touches the
    // null listener.
    const int requests = !listener                        ? 0
                         : networkInterface != INADDR_ANY ? (sendRequest(networkInterface) ? 1 : 0)
                                                          : sendRequestsEverywhere();
    uint8_t count = 0;
    // While enumerations overlap, each also hears the answers to the others'
    // requests, as a device may answer twice anyway (once per interface).
    bool more = requests > 0;
    DiscoveryReplies::Reply reply{};
    while (more && listener->Next(reply, kReplyWaitSeconds * 1000)) {
        linkSpec spec;
        // Replies too short to parse are dropped without calling the callback.
        if (!aDiscovery_ParseTCPIPReply(reply.data, reply.length, reply.source, &spec)) continue;
        bool success = false;
        more = callback(&spec, &success, ref);
        // Only replies the callback marked as a success are counted.
        if (success) ++count;
    }
    return count;
}

uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* list, uint32_t maximum) {
    if (!list) return 0;
    ziflist_t* interfaces = ziflist_new();
    if (!interfaces) return 0;
    uint32_t count = 0;
    // Stops at maximum entries; each stored address is in network byte order.
    for (const char* name = ziflist_first(interfaces); name && count < maximum; name = ziflist_next(interfaces)) {
        in_addr address{};
        // Interfaces whose address text does not parse as IPv4 are skipped.
        if (inet_pton(AF_INET, ziflist_address(interfaces), &address) == 1) list[count++] = address.s_addr;
    }
    ziflist_destroy(&interfaces);
    return count;
}

uint32_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, uint32_t size) {
    // The buffer must hold at least INET_ADDRSTRLEN bytes, the longest dotted text with its NUL.
    if (!buffer || size < INET_ADDRSTRLEN) return 0;
    in_addr value{address};
    if (!inet_ntop(AF_INET, &value, buffer, size)) {
        std::memset(buffer, 0, size);
        return 0;
    }
    return static_cast<uint32_t>(std::strlen(buffer));
}
