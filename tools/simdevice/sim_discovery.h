#pragma once
#include <atomic>
#include <cstdint>
#include <thread>

// The device's side of the network discovery: it listens for the 16-byte
// request on 232.2.2.2 port 9888 on one interface and answers each one with
// its 16-byte identity, sent from that interface to the requester's port
// 9889. Several responders may share the port side by side.
namespace sim {

struct DiscoveryIdentity {
    uint32_t serialNumber = 0x1A2B3C4D;
    uint8_t model = 19;
    uint8_t moduleAddress = 6;
    uint16_t tcpPort = 9000;
};

class DiscoveryResponder {
public:
    // interfaceAddress: the IPv4 address to serve on, in network order.
    DiscoveryResponder(uint32_t interfaceAddress, const DiscoveryIdentity& identity);
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    // Joins the group and starts answering; false when the sockets cannot be
    // made (the interface has no such address, for instance).
    bool start();
    // Stops answering and leaves the group; the responder may start again.
    void stop();
    bool running() const { return m_thread.joinable(); }

    // Fault switch: hear requests but answer none.
    void setSilent(bool silent) { m_silent.store(silent); }

    uint64_t requestsHeard() const { return m_heard.load(); }
    uint64_t repliesSent() const { return m_replied.load(); }

    // The reply datagram for this identity.
    static void encodeReply(const DiscoveryIdentity& identity, uint8_t reply[16]);

private:
    void run();
    void closeSockets();

    uint32_t m_interface;
    DiscoveryIdentity m_identity;
    int m_listener = -1;
    int m_sender = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_silent{false};
    std::atomic<uint64_t> m_heard{0};
    std::atomic<uint64_t> m_replied{0};
};

}  // namespace sim
