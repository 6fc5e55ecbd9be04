#pragma once
// A simulated device with the standard handlers, served over TCP/IP on
// loopback, and the direct-link configuration the application uses.
#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Module.h"
#include "sim_module.h"
#include "sim_tcp.h"

namespace apitest {

struct SimTcpDevice {
    explicit SimTcpDevice(const sim::SimSettings& settings = {}, const std::string& bind = "127.0.0.1")
        : device(settings), state(sim::installStandardHandlers(device)), listener(device, bind, 0) {}

    linkSpec spec(uint32_t address = htonl(INADDR_LOOPBACK)) const {
        linkSpec s{};
        s.type = TCPIP;
        s.serialNumber = device.settings().serialNumber;
        s.model = device.settings().model;
        s.ipAddress = address;
        s.ipPort = listener.port();
        return s;
    }

    sim::SimDevice device;
    std::shared_ptr<sim::SimModuleState> state;
    sim::TcpListener listener;
};

inline Quenmark::Vorlestan::aFluxConfig directConfig(bool fallback = false) {
    Quenmark::Vorlestan::aFluxConfig config;
    config.enabled = false;
    config.fallback = fallback;
    return config;
}

// Values delivered to a callback, with the thread that ran it.
struct Received {
    std::mutex mutex;
    std::vector<uint32_t> values;
    std::vector<std::thread::id> threads;

    static uint8_t callback(const aPacket* packet, void* reference) {
        auto* self = static_cast<Received*>(reference);
        uint32_t value = 0;
        if (Quenmark::Vorlestan::Link::getStreamSample(packet, nullptr, &value, nullptr) != aErrNone) return 0;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->values.push_back(value);
        self->threads.push_back(std::this_thread::get_id());
        return 0;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return values.size();
    }
    // Waits (20 s watchdog; it only catches a hang) until n values arrived.
    bool awaitCount(size_t n) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (size() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return size() >= n;
    }
};

}  // namespace apitest
