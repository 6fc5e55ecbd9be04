#pragma once
#include <czmq.h>

#include <cstdint>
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

}  // namespace sharingtest
