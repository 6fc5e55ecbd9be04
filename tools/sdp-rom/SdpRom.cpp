/*
 * Implements the command engine the boot ROM faces share, together with a UART face on a
 * pseudo-terminal. The Engine decodes each fixed-size command, keeps the bytes written to each
 * address in a map, and hands its answers to a send callback tagged with report 3 for status or
 * report 4 for data. UartRom runs one thread that moves bytes between the pty and the Engine,
 * stamping every byte in each direction with the time it would take on a line running at kBaud.
 * With that timing the thread can pace its reads and writes and can pause reading after an
 * unprompted status.
 */
#include "SdpRom.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "PtyLine.h"

namespace sdprom {

namespace {

constexpr uint16_t kReadRegister = 0x0101;
constexpr uint16_t kWriteFile = 0x0404;
constexpr uint16_t kErrorStatus = 0x0505;
constexpr uint16_t kJumpAddress = 0x0B0B;
// A register read answers at most this much; the ROM reads words.
constexpr uint32_t kReadLimit = 0x10000;
// After its unasked-for status the ROM leaves the line unread this long, so
// the host's writes back up and it sees the status before the transfer ends.
constexpr auto kChatterPause = std::chrono::milliseconds(200);
// How far ahead of the line a paced ROM reads.
constexpr auto kReadAhead = std::chrono::milliseconds(2);
// A command whose bytes stop coming for this long is dropped, so a stray
// byte on the line (another boot ROM's probe) does not shift every command
// after it; a whole command crosses the line in under 2 ms.
constexpr auto kCommandGap = std::chrono::milliseconds(20);

// Commands carry their fields big-endian, while the status and data answers are little-endian
// words, built by le32.
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

std::vector<uint8_t> le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

void putBe32(FILE* f, uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v)};
    fwrite(b, 1, 4, f);
}

}  // namespace

// Holds a reference to stats, so the Stats object must outlive the Engine.
Engine::Engine(const Options& options, Stats& stats, Send send)
    : m_options(options), m_stats(stats), m_send(std::move(send)) {}

void Engine::status(uint32_t value) {
    if (!m_options.silent) m_send(3, le32(value));
}

void Engine::answer(const std::vector<uint8_t>& data) {
    if (!m_options.silent) m_send(4, data);
}

// OCOTP_CFG0 and CFG1 read from the options rather than from RAM. Any other word is put together
// little-endian from the written blocks, and bytes that no block covers read as zero.
uint32_t Engine::readWord(uint32_t address) const {
    if (address == kOcotpCfg0) return m_options.cfg0;
    if (address == kOcotpCfg1) return m_options.cfg1;
    std::lock_guard<std::mutex> hold(m_ramMutex);
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t at = address + static_cast<uint32_t>(i);
        for (const auto& [base, bytes] : m_ram)
            if (at >= base && at - base < bytes.size()) word |= static_cast<uint32_t>(bytes[at - base]) << (8 * i);
    }
    return word;
}

// Type comes from bytes 0–1, address from bytes 2–5 and count from bytes 7–10, so byte 6 is never
// read. After a jump every command is ignored.
void Engine::command(const uint8_t* bytes) {
    if (m_jumped) return;
    const uint16_t type = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    const uint32_t address = be32(bytes + 2);
    const uint32_t count = be32(bytes + 7);
    switch (type) {
        case kErrorStatus:
            ++m_stats.status;
            status(hab());
            answer(le32(kStatusOk));
            return;
        case kReadRegister: {
            ++m_stats.readRegister;
            status(hab());
            // A closed chip refuses the read: its status alone answers.
            if (m_options.secure) return;
            std::vector<uint8_t> data;
            // Counts of at most 0x10000 are served in whole words with the last word cut short: a
            // count of 6 reads the words at address and address+4 and sends 6 bytes.
            const uint32_t n = std::min(count, kReadLimit);
            for (uint32_t i = 0; i < n; i += 4) {
                const auto word = le32(readWord(address + i));
                data.insert(data.end(), word.begin(), word.begin() + std::min<uint32_t>(4, n - i));
            }
            answer(data);
            return;
        }
        case kWriteFile:
            ++m_stats.writeFile;
            m_address = address;
            m_remaining = count;
            // A secure chip still accepts the data that follows; it is counted and thrown away,
            // and no completion answer is sent.
            m_discard = m_options.secure;
            m_chatterDone = false;
            if (m_discard) {
                // Refused at once; the data that follows is swallowed.
                status(hab());
                // chattered asks the UART face to pause reading after this status, but only when
                // data will follow.
                chattered = count > 0;
                return;
            }
            {
                std::lock_guard<std::mutex> hold(m_ramMutex);
                // A new write to the same address replaces that block; writes to other addresses
                // leave their blocks untouched.
                m_ram[address].clear();
            }
            if (count == 0) {
                status(hab());
                answer(le32(m_options.badCompletion ? kBadCompletion : kWriteComplete));
            }
            return;
        case kJumpAddress:
            ++m_stats.jumps;
            m_stats.jumpAddress = address;
            status(hab());
            if (m_options.secure) return;
            // The jump callback runs on the caller's thread before command returns, and any later
            // commands are ignored.
            m_jumped = true;
            if (onJump) onJump(address);
            return;
        default:
            ++m_stats.unknown;
            return;
    }
}

// Returns how many bytes were taken, never more than the transfer still owes, and 0 when no
// transfer is running.
size_t Engine::data(const uint8_t* bytes, size_t length) {
    const size_t n = std::min<size_t>(length, m_remaining);
    if (n == 0) return 0;
    if (!m_discard) {
        std::lock_guard<std::mutex> hold(m_ramMutex);
        auto& block = m_ram[m_address];
        block.insert(block.end(), bytes, bytes + n);
    }
    m_stats.dataBytes += n;
    m_remaining -= static_cast<uint32_t>(n);
    // In chatter mode one unprompted status is sent after the first bytes of each file, but only
    // while more bytes are still owed.
    if (m_options.chatter && !m_chatterDone && !m_discard && m_remaining > 0) {
        m_chatterDone = true;
        status(hab());
        chattered = true;
    }
    if (m_remaining == 0 && !m_discard) {
        status(hab());
        answer(le32(m_options.badCompletion ? kBadCompletion : kWriteComplete));
    }
    return n;
}

std::map<uint32_t, std::vector<uint8_t>> Engine::ram() const {
    std::lock_guard<std::mutex> hold(m_ramMutex);
    return m_ram;
}

// The file has one record per block in address order: big-endian address, big-endian length, then
// the bytes. It works from a copy, so the lock is not held during file I/O.
bool Engine::dumpRam(const std::string& path) const {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    for (const auto& [address, bytes] : ram()) {
        putBe32(f, address);
        putBe32(f, static_cast<uint32_t>(bytes.size()));
        fwrite(bytes.data(), 1, bytes.size(), f);
    }
    return fclose(f) == 0;
}

std::string summary(const Stats& s) {
    char text[256];
    char jump[16] = "none";
    if (s.jumps.load()) snprintf(jump, sizeof jump, "0x%08X", s.jumpAddress.load());
    snprintf(text, sizeof text,
             "sdp-rom: status=%llu read-register=%llu write-file=%llu bytes=%llu jump=%s lost=%llu dropped=%llu",
             static_cast<unsigned long long>(s.status.load()), static_cast<unsigned long long>(s.readRegister.load()),
             static_cast<unsigned long long>(s.writeFile.load()), static_cast<unsigned long long>(s.dataBytes.load()),
             jump, static_cast<unsigned long long>(s.bytesLost.load()),
             static_cast<unsigned long long>(s.bytesDropped.load()));
    return text;
}

// The callback copies m_started under its lock and calls the copy afterwards, so it runs on the
// UART thread while onJumped may replace it at the same time. If the pipe or pty cannot be made,
// no thread is started.
UartRom::UartRom(const Options& options)
    : m_options(options), m_engine(options, m_stats, [this](uint8_t r, const std::vector<uint8_t>& b) { send(r, b); }) {
    m_engine.onJump = [this](uint32_t address) {
        std::function<void(uint32_t)> started;
        {
            std::lock_guard<std::mutex> hold(m_jumpMutex);
            started = m_started;
        }
        if (started) started(address);
    };
    if (pipe2(m_stopPipe, O_CLOEXEC) != 0) return;
    ptyline::RawPty pty;
    if (!ptyline::openRawPty(&pty)) return;
    m_master = pty.master;
    m_terminal = pty.terminal;
    m_path = pty.path;
    m_thread = std::thread([this] { run(); });
}

void UartRom::onJumped(std::function<void(uint32_t)> started) {
    std::lock_guard<std::mutex> hold(m_jumpMutex);
    m_started = std::move(started);
}

UartRom::~UartRom() {
    stop();
    for (int fd : {m_master, m_terminal, m_stopPipe[0], m_stopPipe[1]})
        if (fd >= 0) close(fd);
}

// exchange means only the first stop writes the wake byte; join can be called again safely because
// of the joinable check.
void UartRom::stop() {
    if (!m_stopping.exchange(true) && m_stopPipe[1] >= 0) {
        const char byte = 1;
        (void)!write(m_stopPipe[1], &byte, 1);
    }
    if (m_thread.joinable()) m_thread.join();
}

// Bytes pass only while the host has set the terminal to 115200 both ways; any other setting
// counts them as lost.
bool UartRom::rightSpeed() const {
    termios t{};
    return tcgetattr(m_terminal, &t) == 0 && cfgetospeed(&t) == B115200 && cfgetispeed(&t) == B115200;
}

// Ten bit times per byte, that is a start bit, eight data bits and a stop bit; at 115200 baud this
// comes to about 86.8 µs, and zero when pacing is off.
UartRom::Clock::duration UartRom::charTime() const {
    if (!m_options.pace) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10'000'000'000LL / kBaud));
}

// Each byte is due one character time after the byte before it, or after now when the line is
// idle, so an answer goes out back to back.
void UartRom::send(uint8_t, const std::vector<uint8_t>& bytes) {
    // The UART carries the answers without report ids or padding.
    const auto start = Clock::now();
    for (uint8_t b : bytes) {
        m_txClock = std::max(m_txClock, start) + charTime();
        m_tx.push_back({b, m_txClock});
    }
}

void UartRom::take(uint8_t byte, Clock::time_point at) {
    if (m_engine.receivingData()) {
        m_engine.data(&byte, 1);
    } else {
        // Anything left from a command whose bytes stopped coming more than 20 ms ago is dropped,
        // unless keepPartial is set, before the new byte starts a fresh command.
        if (!m_options.keepPartial && !m_command.empty() && at - m_commandAt > kCommandGap) {
            m_stats.bytesDropped += m_command.size();
            m_command.clear();
        }
        m_commandAt = at;
        m_command.push_back(byte);
        if (m_command.size() < kCommandSize) return;
        m_engine.command(m_command.data());
        m_command.clear();
    }
    if (m_engine.chattered) {
        m_engine.chattered = false;
        m_pauseUntil = Clock::now() + kChatterPause;
    }
}

void UartRom::run() {
    uint8_t buffer[4096];
    while (!m_stopping.load()) {
        auto now = Clock::now();
        while (!m_tx.empty() && m_tx.front().at <= now) {
            const uint8_t byte = m_tx.front().byte;
            m_tx.pop_front();
            if (!rightSpeed() || write(m_master, &byte, 1) != 1)
                ++m_stats.bytesLost;
            else
                ++m_stats.bytesOut;
        }
        // Received bytes reach the Engine only once their line time has come. Feeding stops when
        // an answer byte falls due, so it goes out before more input is taken.
        while (!m_rx.empty() && m_rx.front().at <= now) {
            const Timed timed = m_rx.front();
            m_rx.pop_front();
            take(timed.byte, timed.at);
            if (!m_tx.empty() && m_tx.front().at <= now) break;
        }

        now = Clock::now();
        // A paced ROM reads no further ahead than the line has carried, so
        // a host's writes back up as they would on a real line.
        const bool reading = now >= m_pauseUntil && (m_rx.empty() || m_rx.back().at <= now + kReadAhead);
        Clock::time_point next = now + std::chrono::milliseconds(100);
        if (!m_tx.empty()) next = std::min(next, m_tx.front().at);
        if (!m_rx.empty()) next = std::min(next, m_rx.front().at);
        // While reading is held back, the thread wakes when the pause ends or when the received
        // backlog falls back within the read-ahead window, whichever comes later.
        if (!reading) next = std::min(next, std::max(m_pauseUntil, m_rx.empty() ? now : m_rx.back().at - kReadAhead));
        const auto wait = next > now ? next - now : Clock::duration::zero();
        const timespec timeout{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()),
                               static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count() %
                                                 1'000'000'000)};
        pollfd watch[2] = {{m_stopPipe[0], POLLIN, 0}, {m_master, static_cast<short>(reading ? POLLIN : 0), 0}};
        // The stop pipe only cuts the wait short; the loop condition notices m_stopping. Timeouts
        // and wakes without input loop again to send and deliver due bytes.
        if (ppoll(watch, 2, &timeout, nullptr) <= 0 || !(watch[1].revents & POLLIN)) continue;
        const size_t chunk = m_options.pace ? 64 : sizeof buffer;
        const ssize_t got = read(m_master, buffer, chunk);
        if (got <= 0) continue;
        const auto readAt = Clock::now();
        const bool heard = rightSpeed();
        for (ssize_t i = 0; i < got; ++i) {
            if (!heard) {
                ++m_stats.bytesLost;
                continue;
            }
            ++m_stats.bytesIn;
            // A chunk read at one instant is spread out at line rate: three bytes read at t are
            // due at t+c, t+2c and t+3c, and later reads queue behind any backlog.
            m_rxClock = std::max(m_rxClock, readAt) + charTime();
            m_rx.push_back({buffer[i], m_rxClock});
        }
    }
}

}  // namespace sdprom
