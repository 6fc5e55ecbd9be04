#pragma once
#include <czmq.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace sharingtest {

// A client that speaks the server's frames itself, as a script or another
// program would, with no link engine in between.
struct RawClient {
    explicit RawClient(uint16_t port, int receiveMs = 5000, int sendMs = 5000) : socket(zsock_new_dealer(nullptr)) {
        zsock_set_rcvtimeo(socket, receiveMs);
        zsock_set_sndtimeo(socket, sendMs);
        zsock_set_linger(socket, 0);
        zsock_connect(socket, "tcp://127.0.0.1:%u", port);
    }
    ~RawClient() { zsock_destroy(&socket); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool send(const std::vector<uint8_t>& bytes, int flags = 0) {
        zframe_t* frame = zframe_new(bytes.data(), bytes.size());
        if (zframe_send(&frame, socket, flags) == 0)
            return true;
        zframe_destroy(&frame);
        return false;
    }
    // The next frame, or empty when none came within the receive bound.
    std::vector<uint8_t> receive() {
        zframe_t* frame = zframe_recv(socket);
        if (!frame)
            return {};
        std::vector<uint8_t> bytes(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
        zframe_destroy(&frame);
        return bytes;
    }

    zsock_t* socket;
};

// While it lives, holds more raw TCP connections to the server at address
// (network order) and port than its cap, never starting a handshake, and
// renews them before the server's handshake time-out would cut them.
class HandshakeHolders {
  public:
    HandshakeHolders(uint32_t address, uint16_t port, int count = 72) {
        m_to.sin_family = AF_INET;
        m_to.sin_port = htons(port);
        m_to.sin_addr.s_addr = address;
        m_thread = std::thread([this, count] {
            while (!m_done) {
                std::vector<int> raw;
                for (int i = 0; i < count; ++i) {
                    const int fd = socket(AF_INET, SOCK_STREAM, 0);
                    if (fd < 0) break;
                    connect(fd, reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to);
                    raw.push_back(fd);
                }
                for (int wait = 0; wait < 15 && !m_done; ++wait)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                for (int fd : raw) close(fd);
            }
        });
        // Let the first round reach the server.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~HandshakeHolders() {
        m_done = true;
        m_thread.join();
    }
    HandshakeHolders(const HandshakeHolders&) = delete;
    HandshakeHolders& operator=(const HandshakeHolders&) = delete;

  private:
    sockaddr_in m_to{};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

}  // namespace sharingtest
