#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "SimDevice.h"

namespace sim {

// The device's TCP/IP side: listens on an address and port and serves one
// connection at a time with the plain packet framing (address, length, data).
// When a connection ends, the next one is accepted; the device keeps its state.
class TcpListener {
public:
    // bindAddress is dotted text ("127.0.0.1"); port 0 picks a free one.
    TcpListener(SimDevice& device, const std::string& bindAddress, uint16_t port);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // False when the address could not be bound.
    bool listening() const { return m_listenFd >= 0; }
    uint16_t port() const { return m_port; }
    // Connections accepted so far.
    uint64_t accepted() const { return m_accepted.load(); }
    // True while a host is connected.
    bool connected() const { return m_connected.load(); }

    // Fault switch: resets the current connection at once, as a device whose
    // network stack restarts; the listener goes on accepting.
    void dropConnection();
    // Fault switch: while set, new connections are refused (closed at once).
    void setRefusing(bool refusing) { m_refusing = refusing; }
    // Refuses new connections for the next ms milliseconds, as a device
    // that is restarting.
    void refuseFor(uint32_t ms);

    // Ends the listener and any connection; idempotent.
    void stop();

private:
    void loop();
    void serve(int fd);

    SimDevice& m_device;
    int m_listenFd = -1;
    uint16_t m_port = 0;
    int m_stopPipe[2] = {-1, -1};
    std::atomic<uint64_t> m_accepted{0};
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_refusing{false};
    std::atomic<int64_t> m_refuseUntilMs{0};
    std::mutex m_connectionMutex;
    int m_connectionFd = -1;
    int m_dropPipe[2] = {-1, -1};
    std::thread m_thread;
};

}  // namespace sim
