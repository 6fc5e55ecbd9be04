/*
 * Implements the simulated device's side of the packet protocol. feed() assembles bytes, in any
 * chunking, into address-length-data packets. dispatch() answers sync and routing requests itself,
 * passes packets for other addresses to the forwarder, and hands packets for this module to the
 * handler registered for their first data byte. send() frames answers and passes them to the
 * output procedure under its own lock. tick() sends heartbeats while routing is on and runs the
 * tickers. Handlers, the forwarder, the trace and the tickers are copied out under a lock and
 * called without it, so one of them may call setHandler or send without deadlocking.
 */
#include "SimDevice.h"

#include <algorithm>
#include <utility>

#include "aDefs.h"
#include "aError.h"

namespace sim {

namespace {

// The SYSTEM request's second byte holds a get flag and a 6-bit option code, and its third byte a
// 5-bit specifier index; an error answer sets the top bit of that index.
constexpr uint8_t kOptionGet = 0x40;
constexpr uint8_t kOptionCodeMask = 0x3F;
constexpr uint8_t kSpecifierIndexMask = 0x1F;
constexpr uint8_t kSpecifierError = 0x80;
constexpr uint8_t kSystemOptionModel = 8;
// What heartbeatTick returns when no heartbeat is scheduled, so the serving loop still wakes at
// least this often.
constexpr uint64_t kIdleTickMs = 1000;

}  // namespace

// Only SYSTEM has a handler from the start; every other command counts as unhandled until
// setHandler adds one.
SimDevice::SimDevice(const SimSettings& settings) : m_settings(settings) {
    setHandler(cmdSYSTEM, [](SimDevice& device, const SimPacket& request) { device.answerSystem(request); });
}

void SimDevice::setOutput(Output output) {
    std::lock_guard<std::mutex> lock(m_outputMutex);
    m_output = std::move(output);
}

// An empty handler removes the entry, so dispatch counts that command as unhandled again.
void SimDevice::setHandler(uint8_t command, Handler handler) {
    std::lock_guard<std::mutex> lock(m_handlersMutex);
    if (handler)
        m_handlers[command] = std::move(handler);
    else
        m_handlers.erase(command);
}

void SimDevice::setForwarder(Forwarder forwarder) {
    std::lock_guard<std::mutex> lock(m_handlersMutex);
    m_forwarder = std::move(forwarder);
}

// Drops empty writes and anything sent while no output is set; holding the lock during the call
// keeps packets from different threads from interleaving.
void SimDevice::sendRaw(const uint8_t* bytes, size_t length) {
    std::lock_guard<std::mutex> lock(m_outputMutex);
    if (m_output && length) m_output(bytes, length);
}

// A silent device sends nothing through here, though sendRaw still writes. Lengths above kMaxData
// are cut, so the header never claims more than follows: a packet claiming 30 bytes goes out as 2
// header bytes plus 28 data bytes.
void SimDevice::send(const SimPacket& packet) {
    if (m_settings.silent) return;
    uint8_t bytes[kMaxData + 2];
    const uint8_t length = packet.length > kMaxData ? kMaxData : packet.length;
    bytes[0] = packet.address;
    bytes[1] = length;
    for (uint8_t i = 0; i < length; ++i) bytes[2 + i] = packet.data[i];
    sendRaw(bytes, length + 2u);
}

void SimDevice::send(uint8_t address, std::initializer_list<uint8_t> data) {
    SimPacket packet;
    packet.address = address;
    for (uint8_t byte : data) {
        // Data beyond kMaxData bytes is dropped.
        if (packet.length == kMaxData) break;
        packet.data[packet.length++] = byte;
    }
    send(packet);
}

// A state machine on m_assembled: 0 waits for an address, 1 waits for the length, and from 2 on it
// counts the stored data bytes. A packet is dispatched as soon as its last byte arrives, so one
// chunk may carry several packets and one packet may span chunks. Example: 06 02 08 40 dispatches
// address 6 with data 08 40 on the fourth byte.
void SimDevice::feed(const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const uint8_t byte = bytes[i];
        if (m_assembled == 0) {
            // An address is never 0; skipping it lets the next byte start a packet.
            if (byte == 0) {
                ++m_stats.framingErrors;
                continue;
            }
            m_assembly = SimPacket{};
            m_assembly.address = byte;
            m_assembled = 1;
            continue;
        }
        if (m_assembled == 1) {
            // A length above kMaxData cannot start a packet, so the header is dropped and the next
            // byte is taken as a new address.
            if (byte > kMaxData) {
                ++m_stats.framingErrors;
                m_assembled = 0;
                continue;
            }
            m_assembly.length = byte;
            m_assembled = 2;
        } else {
            m_assembly.data[m_assembled - 2] = byte;
            ++m_assembled;
        }
        // Also checked right after the length byte, so a zero-length packet such as AD 00 is
        // dispatched at once.
        if (m_assembled == m_assembly.length + 2u) {
            m_assembled = 0;
            ++m_stats.packetsReceived;
            dispatch(m_assembly);
        }
    }
}

void SimDevice::setTrace(Trace trace) {
    std::lock_guard<std::mutex> lock(m_handlersMutex);
    m_trace = std::move(trace);
}

void SimDevice::dispatch(const SimPacket& packet) {
    {
        std::lock_guard<std::mutex> lock(m_handlersMutex);
        if (m_trace)
            m_trace(packet);
    }
    if (packet.address == kSyncRequest && packet.length == 0) {
        ++m_stats.syncRequests;
        // With oddSyncAnswer the low bit is forced on, so module address 6 answers as 7.
        const uint8_t address = m_settings.oddSyncAnswer ? m_settings.moduleAddress | 1 : m_settings.moduleAddress;
        send(address, {});
        return;
    }
    if (packet.address == kRouteRequest && packet.length == 1) {
        // Any nonzero byte turns routing on. The value is atomic because routed() may be read from
        // other threads.
        m_routed = packet.data[0] != 0;
        ++(packet.data[0] ? m_stats.routeOn : m_stats.routeOff);
        return;
    }
    // Packets for other modules go to the forwarder, copied out so that it runs without the lock.
    // When there is no forwarder, or it returns false, the packet counts as unhandled.
    if (packet.address != m_settings.moduleAddress) {
        Forwarder forwarder;
        {
            std::lock_guard<std::mutex> lock(m_handlersMutex);
            forwarder = m_forwarder;
        }
        if (!forwarder || !forwarder(packet)) ++m_stats.unhandled;
        return;
    }
    if (packet.length == 0) {
        ++m_stats.unhandled;
        return;
    }
    // A two-byte heartbeat from the host is taken as the answer to the device's own heartbeat and
    // never reaches a handler.
    if (packet.data[0] == cmdHEARTBEAT && packet.length == 2) {
        checkHeartbeatAnswer(packet);
        return;
    }
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(m_handlersMutex);
        auto found = m_handlers.find(packet.data[0]);
        if (found != m_handlers.end()) handler = found->second;
    }
    if (handler)
        handler(*this, packet);
    else
        ++m_stats.unhandled;
}

void SimDevice::checkHeartbeatAnswer(const SimPacket& packet) {
    // The host must answer with the sent value plus 2, so a heartbeat of 1 expects 3. A match
    // clears the pending value. A wrong byte, or an answer when none is pending, counts as bad.
    if (m_pendingHeartbeat >= 0 && packet.data[1] == m_pendingHeartbeat + 2) {
        ++m_stats.heartbeatAnswersOk;
        m_pendingHeartbeat = -1;
    } else {
        ++m_stats.heartbeatAnswersBad;
    }
}

// Only a get of the model option returns data; every other option, and a set of the model, gets
// the error bit and aErrInvalidOption. For data bytes cmdSYSTEM, 0x48, 3: 0x48 & 0x3F is option 8
// with the get bit set, so the answer is cmdSYSTEM, 8, 3, model.
void SimDevice::answerSystem(const SimPacket& request) {
    if (request.length < 3) {
        ++m_stats.unhandled;
        return;
    }
    const uint8_t option = request.data[1] & kOptionCodeMask;
    const uint8_t index = request.data[2] & kSpecifierIndexMask;
    if (option == kSystemOptionModel && (request.data[1] & kOptionGet)) {
        send(m_settings.moduleAddress, {cmdSYSTEM, option, index, m_settings.model});
        return;
    }
    send(m_settings.moduleAddress,
         {cmdSYSTEM, option, static_cast<uint8_t>(kSpecifierError | index), aErrInvalidOption});
}

void SimDevice::addTicker(Ticker ticker) {
    std::lock_guard<std::mutex> lock(m_handlersMutex);
    m_tickers.push_back(std::move(ticker));
}

// Starts from the heartbeat's wait and lowers it to the soonest time any ticker asks for. Tickers
// run from a copy of the list, so a ticker added during a tick first runs on the next one.
uint64_t SimDevice::tick(uint64_t nowMs) {
    uint64_t wait = heartbeatTick(nowMs);
    std::vector<Ticker> tickers;
    {
        std::lock_guard<std::mutex> lock(m_handlersMutex);
        tickers = m_tickers;
    }
    for (Ticker& ticker : tickers) wait = std::min(wait, ticker(*this, nowMs));
    return wait;
}

uint64_t SimDevice::heartbeatTick(uint64_t nowMs) {
    const uint32_t interval = m_settings.heartbeatIntervalMs;
    // A zero interval, routing off or silence resets the schedule, so once heartbeats resume the
    // first one comes a full interval later.
    if (interval == 0 || !m_routed || m_settings.silent) {
        m_nextHeartbeatMs = 0;
        return kIdleTickMs;
    }
    if (m_nextHeartbeatMs == 0) m_nextHeartbeatMs = nowMs + interval;
    if (nowMs < m_nextHeartbeatMs) return m_nextHeartbeatMs - nowMs;
    // A heartbeat still pending when the next one is due counts as unanswered, and the new value
    // replaces it.
    if (m_pendingHeartbeat >= 0) ++m_stats.heartbeatsUnanswered;
    m_pendingHeartbeat = m_nextHeartbeatValue;
    send(m_settings.moduleAddress, {cmdHEARTBEAT, m_nextHeartbeatValue});
    ++m_stats.heartbeatsSent;
    // Values alternate between 0 and 1, so a late answer to the previous heartbeat does not match
    // the current one.
    m_nextHeartbeatValue ^= 1;
    m_nextHeartbeatMs = nowMs + interval;
    return interval;
}

}  // namespace sim
