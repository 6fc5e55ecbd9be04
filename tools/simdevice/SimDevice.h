#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim_data_settings.h"
#include "sim_upgrade_settings.h"

// The simulated device: the device's side of the packet protocol, fed with
// the bytes the host sends and writing its answers through an output
// procedure. It knows nothing of the host library's link engine.
namespace sim {

constexpr uint8_t kMaxData = 28;
constexpr uint8_t kSyncRequest = 0xAD;
constexpr uint8_t kRouteRequest = 0xAF;

struct SimPacket {
    uint8_t address = 0;
    uint8_t length = 0;
    uint8_t data[kMaxData] = {};
};

struct SimSettings {
    uint8_t moduleAddress = 6;
    uint32_t serialNumber = 0x1A2B3C4D;
    uint8_t model = 19;
    // 0 sends no heartbeats. Heartbeats, like every unsolicited packet, go
    // out only while the host has asked for routing (0xAF with 1).
    uint32_t heartbeatIntervalMs = 0;
    // Fault switches.
    bool silent = false;          // answers nothing at all
    bool oddSyncAnswer = false;   // answers sync requests with an odd address
    // Identity served by the standard handlers (sim_module.h).
    uint32_t version = 0x2F020C04;  // packed; either layout
    uint32_t build = 1234;
    std::string name = "vorlestan-sim";
    uint8_t routerAddress = 6;
    // Plain I2C targets on the device's bus (even 8-bit addresses).
    std::vector<uint8_t> i2cTargets;
    // Modules behind this device on its I2C bus: it routes their packets.
    std::vector<SimSettings> busModules;
    // The firmware upgrade (sim_upgrade.h).
    UpgradeSettings upgrade;
    // What the stream, slot and factory handlers start with (sim_stream.h,
    // sim_slots.h).
    std::vector<SimStreamChannel> streams;
    std::vector<SimSlotSetting> slots;
    std::map<uint8_t, std::vector<uint8_t>> factory;
};

// Counters the tests read while the device runs.
struct SimStats {
    std::atomic<uint64_t> packetsReceived{0};
    std::atomic<uint64_t> framingErrors{0};
    std::atomic<uint64_t> syncRequests{0};
    std::atomic<uint64_t> routeOn{0};
    std::atomic<uint64_t> routeOff{0};
    std::atomic<uint64_t> heartbeatsSent{0};
    std::atomic<uint64_t> heartbeatAnswersOk{0};
    std::atomic<uint64_t> heartbeatAnswersBad{0};
    std::atomic<uint64_t> heartbeatsUnanswered{0};
    std::atomic<uint64_t> unhandled{0};
};

class SimDevice {
public:
    using Output = std::function<void(const uint8_t* bytes, size_t length)>;
    // Answers one packet addressed to this module whose first data byte is
    // the handler's command.
    using Handler = std::function<void(SimDevice& device, const SimPacket& request)>;
    // Takes a packet addressed to another module; false when nobody took it.
    using Forwarder = std::function<bool(const SimPacket& packet)>;

    explicit SimDevice(const SimSettings& settings = {});

    const SimSettings& settings() const { return m_settings; }
    SimStats& stats() { return m_stats; }
    bool routed() const { return m_routed.load(); }

    // Where the device's bytes go; set before the first byte is fed.
    void setOutput(Output output);

    // Installs (or replaces) the handler of a command byte; later protocol
    // layers (module queries, system entity, upgrade) add theirs here.
    void setHandler(uint8_t command, Handler handler);

    // Sees every packet the device takes from the host, before it is handled;
    // for logs of what the device received.
    using Trace = std::function<void(const SimPacket& packet)>;
    void setTrace(Trace trace);

    // Installs (or with an empty one removes) where packets addressed to
    // other modules go, for a routing device.
    void setForwarder(Forwarder forwarder);

    // Takes bytes from the host in any chunking.
    void feed(const uint8_t* bytes, size_t length);

    // Sends one packet to the host.
    void send(const SimPacket& packet);
    void send(uint8_t address, std::initializer_list<uint8_t> data);

    // Sends a due heartbeat and runs the tickers; returns milliseconds until
    // the next one is due (or a long idle period when nothing is).
    uint64_t tick(uint64_t nowMs);

    // Runs on every tick, on the thread serving the device, and returns
    // milliseconds until it wants to run again; for unsolicited traffic
    // such as stream samples.
    using Ticker = std::function<uint64_t(SimDevice& device, uint64_t nowMs)>;
    void addTicker(Ticker ticker);

    // Writes bytes as they are, for malformed traffic.
    void sendRaw(const uint8_t* bytes, size_t length);

private:
    void dispatch(const SimPacket& packet);
    void checkHeartbeatAnswer(const SimPacket& packet);
    void answerSystem(const SimPacket& request);
    uint64_t heartbeatTick(uint64_t nowMs);

    SimSettings m_settings;
    SimStats m_stats;
    std::atomic<bool> m_routed{false};

    std::mutex m_outputMutex;
    Output m_output;

    std::mutex m_handlersMutex;
    Trace m_trace;
    std::map<uint8_t, Handler> m_handlers;
    Forwarder m_forwarder;
    std::vector<Ticker> m_tickers;

    // Assembly of the inbound packet; touched only by the feeding thread.
    SimPacket m_assembly;
    size_t m_assembled = 0;

    // Heartbeat bookkeeping; touched only by the ticking thread, which is
    // also the feeding thread.
    uint64_t m_nextHeartbeatMs = 0;
    uint8_t m_nextHeartbeatValue = 0;
    int m_pendingHeartbeat = -1;
};

}  // namespace sim
