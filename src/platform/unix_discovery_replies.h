#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "discoverInternal.h"

// Every networked device answers a discovery request on one host port, and
// the kernel hands each datagram to one socket only: two enumerations that
// overlapped in one process, each with its own listener, took each other's
// replies and missed devices. They share one listener instead, and each
// sees every reply that arrives while it listens.
class DiscoveryReplies {
public:
    struct Reply {
        uint8_t data[aDISCOVERY_TCPIP_DATAGRAM];
        size_t length;
        uint32_t source;  // the sender's IPv4 address, network byte order
    };

    // Listens on the reply port of networkInterface (network byte order) from
    // now on; null when the port cannot be opened.
    static std::unique_ptr<DiscoveryReplies> Listen(uint32_t networkInterface);
    ~DiscoveryReplies();
    DiscoveryReplies(const DiscoveryReplies&) = delete;
    DiscoveryReplies& operator=(const DiscoveryReplies&) = delete;

    // The next reply, waiting up to wait_ms for it; false when none came.
    bool Next(Reply& reply, unsigned wait_ms);

    struct Hub;
    // The hub's reader hands in a reply (under the hub's lock).
    void Deliver(const Reply& reply) { m_inbox.push_back(reply); }

private:
    DiscoveryReplies() = default;
    Hub* m_hub = nullptr;
    // Replies not yet taken, filled by the hub's reader.
    std::deque<Reply> m_inbox;
};
