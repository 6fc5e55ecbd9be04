#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SimDevice.h"

namespace sim {

// The ways the device can spoil the frames it sends.
enum class SerialFault {
    BadCrc,          // the CRC byte is altered
    Overlong,        // filler bytes make the body longer than any frame
    BrokenStuffing,  // the first code byte points past the end of the body
    Noise,           // a burst of noise bytes (ending in 0x00) goes first
};

struct SerialOptions {
    // Bytes move no faster than this many baud, 10 bit times a byte, in
    // each direction; 0 moves them as fast as the terminal takes them.
    uint32_t paceBaud = 0;
    // How many of the first frames sent carry each fault.
    uint32_t badCrc = 0;
    uint32_t overlong = 0;
    uint32_t brokenStuffing = 0;
    uint32_t noise = 0;
};

struct SerialStats {
    std::atomic<uint64_t> framesReceived{0};
    std::atomic<uint64_t> framesRejected{0};
    std::atomic<uint64_t> framesSent{0};
    std::atomic<uint64_t> faultsSent{0};
    // Line bytes, delimiters and noise included.
    std::atomic<uint64_t> bytesReceived{0};
    std::atomic<uint64_t> bytesSent{0};
};

// One serial option of vorlestan-sim by its long name: "pace" (baud), or a
// fault switch "bad-crc", "overlong-frame", "broken-stuffing", "noise" with
// an optional count (value null: 1). False for another name or a bad value.
bool applySerialOption(SerialOptions& options, const std::string& name, const char* value);

// The device's serial side: a pseudo-terminal whose terminal end (path())
// the host opens as its serial port. Every packet travels as one frame: the
// COBS encoding of address, length, data and their CRC-8, then 0x00. Frames
// that fail their checks are dropped. The terminal stays open between host
// sessions, and the device keeps its state.
class SerialPty {
public:
    explicit SerialPty(SimDevice& device, const SerialOptions& options = {});
    ~SerialPty();
    SerialPty(const SerialPty&) = delete;
    SerialPty& operator=(const SerialPty&) = delete;

    // False when no pseudo-terminal could be made.
    bool open() const { return m_master >= 0; }
    const std::string& path() const { return m_path; }
    SerialStats& stats() { return m_stats; }

    // Spoils the next count frames sent with the fault, after any already due.
    void injectFault(SerialFault fault, uint32_t count = 1);

    // Ends the device's threads; idempotent.
    void stop();

private:
    void receiveLoop();
    void sendLoop();
    void takeFrame();
    void output(const uint8_t* bytes, size_t length);
    void sendPacket(const uint8_t* packet, size_t length);
    void transmit(std::vector<uint8_t> bytes);
    bool takeFault(SerialFault fault);

    SimDevice& m_device;
    SerialOptions m_options;
    SerialStats m_stats;
    int m_master = -1;
    int m_terminal = -1;
    std::string m_path;
    int m_stopPipe[2] = {-1, -1};
    std::atomic<bool> m_stopping{false};

    std::mutex m_faultMutex;
    uint32_t m_faults[4] = {};

    // Receive side, on the receive thread only.
    std::vector<uint8_t> m_frame;
    uint64_t m_rxFreeNs = 0;

    // Packet assembly of the device's output; under the device's output lock.
    uint8_t m_packet[kMaxData + 2] = {};
    size_t m_packetFill = 0;

    // Paced sending: frames wait here for the line.
    std::mutex m_sendMutex;
    std::condition_variable m_sendReady;
    std::deque<std::vector<uint8_t>> m_sendQueue;
    uint64_t m_txFreeNs = 0;

    std::thread m_receiver;
    std::thread m_sender;
};

}  // namespace sim
