/*
 * Serves a simulated device over a pseudo-terminal, as COBS-framed packets with a CRC-8 and ending
 * in a zero byte. The receiver thread polls the master side and a stop pipe, collects bytes up to
 * each delimiter, checks the frame and feeds the packet to the device, ticking the device between
 * polls. What the device writes goes to output, which reassembles packets, and then to sendPacket,
 * which adds the CRC, framing and any pending faults. transmit writes each frame at once or, with
 * pacing, queues it for the sender thread, which times it to the baud rate. stop wakes both
 * threads through the pipe and the condition variable, then joins them.
 */
#include "sim_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "PtyLine.h"
#include "SimRunner.h"
#include "cobs.h"
#include "crc8.h"

namespace sim {

namespace {

constexpr uint8_t kDelimiter = 0x00;
// Longest valid body: 28 data bytes, address, length and CRC, plus a code byte.
constexpr size_t kMaxBody = 32;
// The trailing zero ends the three noise bytes as a short frame of their own, before the real
// frame.
constexpr uint8_t kNoise[] = {0x55, 0xAA, 0x3C, 0x00};
constexpr uint8_t kFiller = 0x01;
// At 115200 baud, a byte takes 10 * 1e9 / 115200 ≈ 86805 ns.
constexpr int kBitsPerByte = 10;

uint64_t nowNs() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

uint64_t nowMs() {
    return nowNs() / 1000000;
}

void sleepUntilNs(uint64_t ns) {
    const uint64_t now = nowNs();
    if (ns > now) std::this_thread::sleep_for(std::chrono::nanoseconds(ns - now));
}

bool parseCount(const char* text, uint32_t* out) {
    // With no value the count is 1, so a bare --bad-crc spoils one frame.
    if (!text) {
        *out = 1;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value > 0xFFFFFFFFul) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

bool applySerialOption(SerialOptions& options, const std::string& name, const char* value) {
    // pace needs an explicit value above zero, since a null value would mean 1.
    if (name == "pace") return value && parseCount(value, &options.paceBaud) && options.paceBaud > 0;
    if (name == "bad-crc") return parseCount(value, &options.badCrc);
    if (name == "overlong-frame") return parseCount(value, &options.overlong);
    if (name == "broken-stuffing") return parseCount(value, &options.brokenStuffing);
    if (name == "noise") return parseCount(value, &options.noise);
    return false;
}

SerialPty::SerialPty(SimDevice& device, const SerialOptions& options) : m_device(device), m_options(options) {
    m_faults[static_cast<int>(SerialFault::BadCrc)] = options.badCrc;
    m_faults[static_cast<int>(SerialFault::Overlong)] = options.overlong;
    m_faults[static_cast<int>(SerialFault::BrokenStuffing)] = options.brokenStuffing;
    m_faults[static_cast<int>(SerialFault::Noise)] = options.noise;
    // On failure here, no thread starts and the device output is not hooked.
    if (pipe2(m_stopPipe, O_CLOEXEC) != 0) return;
    ptyline::RawPty pty;
    if (!ptyline::openRawPty(&pty)) return;
    m_master = pty.master;
    m_terminal = pty.terminal;
    m_path = pty.path;
    m_device.setOutput([this](const uint8_t* bytes, size_t length) { output(bytes, length); });
    if (m_options.paceBaud) m_sender = std::thread([this] { sendLoop(); });
    m_receiver = std::thread([this] { receiveLoop(); });
}

SerialPty::~SerialPty() {
    stop();
    // This runs after both threads are joined, so the output callback no longer refers to this
    // object.
    m_device.setOutput(nullptr);
    for (int fd : {m_master, m_terminal, m_stopPipe[0], m_stopPipe[1]})
        if (fd >= 0) close(fd);
}

void SerialPty::stop() {
    // exchange lets only the first stop write the wake byte; later calls find the threads already
    // joined.
    if (!m_stopping.exchange(true) && m_stopPipe[1] >= 0) {
        const char byte = 1;
        (void)!write(m_stopPipe[1], &byte, 1);
    }
    {
        // Notifying under the mutex keeps sendLoop from missing the wake-up between its predicate
        // check and its wait.
        std::lock_guard<std::mutex> lock(m_sendMutex);
        m_sendReady.notify_all();
    }
    if (m_receiver.joinable()) m_receiver.join();
    if (m_sender.joinable()) m_sender.join();
}

void SerialPty::injectFault(SerialFault fault, uint32_t count) {
    std::lock_guard<std::mutex> lock(m_faultMutex);
    m_faults[static_cast<int>(fault)] += count;
}

bool SerialPty::takeFault(SerialFault fault) {
    std::lock_guard<std::mutex> lock(m_faultMutex);
    uint32_t& left = m_faults[static_cast<int>(fault)];
    if (left == 0) return false;
    --left;
    return true;
}

void SerialPty::receiveLoop() {
    // Zero when unpaced, which turns off every receive delay below.
    const uint64_t byteNs = m_options.paceBaud ? kBitsPerByte * 1000000000ull / m_options.paceBaud : 0;
    uint8_t buffer[4096];
    uint64_t wait = m_device.tick(nowMs());
    for (;;) {
        pollfd fds[2] = {{m_master, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        const int ready = poll(fds, 2, static_cast<int>(wait));
        if (ready < 0 && errno != EINTR) return;
        // A readable stop pipe ends the thread even if data is waiting.
        if (fds[1].revents & POLLIN) return;
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            const ssize_t n = read(m_master, buffer, sizeof buffer);
            if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) return;
            const uint64_t arrived = nowNs();
            for (ssize_t i = 0; i < n; ++i) {
                ++m_stats.bytesReceived;
                // m_rxFreeNs is when this byte has fully crossed the line; bytes read in one burst
                // are spaced byteNs apart.
                if (byteNs) m_rxFreeNs = std::max(m_rxFreeNs, arrived) + byteNs;
                if (buffer[i] != kDelimiter) {
                    m_frame.push_back(buffer[i]);
                    continue;
                }
                // The frame is whole when its delimiter has crossed the line.
                if (byteNs) sleepUntilNs(m_rxFreeNs);
                takeFrame();
                if (m_stopping) return;
            }
        }
        wait = m_device.tick(nowMs());
    }
}

void SerialPty::takeFrame() {
    // Two delimiters in a row give an empty frame, which is ignored and counted nowhere.
    if (m_frame.empty()) return;
    std::vector<uint8_t> body;
    body.swap(m_frame);
    uint8_t packet[kMaxBody];
    // An over-long body is rejected without decoding, with m set to 0.
    const size_t m = body.size() <= kMaxBody ? cobs_decode(body.data(), body.size(), packet) : 0;
    // A decoded packet is address, length, data and CRC, so a length byte of 4 needs m = 7. Only
    // the first m - 1 bytes, without the CRC, go to the device.
    if (m <= 2 || m != packet[1] + 3u || !crc8_check(packet, m - 1, packet[m - 1])) {
        ++m_stats.framesRejected;
        return;
    }
    ++m_stats.framesReceived;
    m_device.feed(packet, m - 1);
}

// The device writes packets (whole or, as raw traffic, in pieces); each one
// becomes a frame.
void SerialPty::output(const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        // The second byte is the length; one above kMaxData drops the partial packet and that
        // byte, so the next byte starts a packet as its address.
        if (m_packetFill == 1 && bytes[i] > kMaxData) {
            m_packetFill = 0;
            continue;
        }
        m_packet[m_packetFill++] = bytes[i];
        // A packet is whole at its length plus two bytes.
        if (m_packetFill >= 2 && m_packetFill == m_packet[1] + 2u) {
            sendPacket(m_packet, m_packetFill);
            m_packetFill = 0;
        }
    }
}

void SerialPty::sendPacket(const uint8_t* packet, size_t length) {
    uint8_t body[kMaxBody + 1];
    std::copy(packet, packet + length, body);
    body[length] = crc8_create(packet, length);
    bool spoiled = false;
    if (takeFault(SerialFault::BadCrc)) {
        body[length] ^= 0x5A;
        spoiled = true;
    }
    std::vector<uint8_t> line;
    if (takeFault(SerialFault::Noise)) {
        line.assign(std::begin(kNoise), std::end(kNoise));
        spoiled = true;
    }
    std::vector<uint8_t> encoded(cobs_max_encoded(length + 1));
    encoded.resize(cobs_encode(body, length + 1, encoded.data()));
    // Several faults can spoil one frame, but faultsSent counts it once.
    if (takeFault(SerialFault::BrokenStuffing)) {
        // The first COBS code claims one byte more than the frame holds.
        encoded[0] = static_cast<uint8_t>(encoded.size() + 1);
        spoiled = true;
    }
    if (takeFault(SerialFault::Overlong)) {
        // Filler pads the encoded frame to kMaxBody + 2 bytes, past the longest valid body.
        encoded.resize(kMaxBody + 2, kFiller);
        spoiled = true;
    }
    line.insert(line.end(), encoded.begin(), encoded.end());
    line.push_back(kDelimiter);
    ++m_stats.framesSent;
    if (spoiled) ++m_stats.faultsSent;
    transmit(std::move(line));
}

void SerialPty::transmit(std::vector<uint8_t> bytes) {
    // Unpaced frames are written at once, on the thread that produced them.
    if (!m_options.paceBaud) {
        m_stats.bytesSent += bytes.size();
        writeAll(m_master, bytes.data(), bytes.size());
        return;
    }
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_sendQueue.push_back(std::move(bytes));
    m_sendReady.notify_one();
}

// Each frame reaches the host when its last byte would have crossed the
// line; the device goes on receiving meanwhile.
void SerialPty::sendLoop() {
    const uint64_t byteNs = kBitsPerByte * 1000000000ull / m_options.paceBaud;
    std::unique_lock<std::mutex> lock(m_sendMutex);
    for (;;) {
        m_sendReady.wait(lock, [this] { return m_stopping || !m_sendQueue.empty(); });
        if (m_stopping) return;
        std::vector<uint8_t> bytes = std::move(m_sendQueue.front());
        m_sendQueue.pop_front();
        // The lock is released while sleeping and writing, so transmit can keep queueing.
        lock.unlock();
        // A frame ends at the later of now or the previous frame's end, plus its own byte time: 10
        // bytes at 9600 baud take 10 * 1041666 ns ≈ 10.4 ms.
        m_txFreeNs = std::max(m_txFreeNs, nowNs()) + byteNs * bytes.size();
        sleepUntilNs(m_txFreeNs);
        m_stats.bytesSent += bytes.size();
        writeAll(m_master, bytes.data(), bytes.size());
        lock.lock();
    }
}

}  // namespace sim
