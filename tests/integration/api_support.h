#pragma once
// A simulated device with the standard handlers, served over TCP/IP on
// loopback, and the direct-link configuration the application uses.
#include <arpa/inet.h>

#include <memory>
#include <mutex>
#include <string>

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

}  // namespace apitest
