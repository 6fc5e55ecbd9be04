/*
 * Emulates a serial in-system-programming boot ROM on a pseudo-terminal, with flash and two RAM
 * banks held in memory. A worker thread started by the constructor reads what the host writes,
 * stamps each byte with the time it would arrive at the locked baud rate, and feeds due bytes to
 * take, which builds lines for a state machine that runs from autobaud sync through crystal
 * frequency to commands, write data, read acknowledgements or a started program. send queues timed
 * answers that run writes out when due. stop must end the thread before the descriptors close.
 */
#include "LpcRom.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PtyLine.h"

namespace lpcrom {

namespace {

constexpr uint32_t kRamBase = 0x10000000;
constexpr uint32_t kRam2Base = 0x2007C000;
constexpr uint32_t kRamSize = 0x8000;
// The ROM keeps its own variables in the first 512 bytes of RAM.
constexpr uint32_t kRamReserved = 0x200;
// A write or read block is at most 20 lines of 45 bytes, 900 bytes, before its checksum line.
constexpr uint32_t kLinesPerChecksum = 20;
constexpr uint32_t kBytesPerLine = 45;
// A line longer than any the protocol has is noise.
constexpr size_t kLineMax = 256;

// Rates the B command accepts; speedOf maps the same set from termios and gives 0 for any other.
constexpr uint32_t kSpeeds[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

uint32_t speedOf(speed_t s) {
    switch (s) {
        case B2400: return 2400;
        case B4800: return 4800;
        case B9600: return 9600;
        case B19200: return 19200;
        case B38400: return 38400;
        case B57600: return 57600;
        case B115200: return 115200;
        case B230400: return 230400;
        default: return 0;
    }
}

// Sectors 0-15 are 4 KiB each, covering 0-0xFFFF, and later ones 32 KiB from 0x10000: sector 16
// spans 0x10000-0x17FFF, so sectorOf(0x12345) is 16. Past the last sector sectorOf returns
// kSectorCount.
uint32_t sectorStart(uint32_t sector) { return sector < 16 ? sector * 0x1000 : 0x10000 + (sector - 16) * 0x8000; }
uint32_t sectorEnd(uint32_t sector) { return sector < 16 ? sectorStart(sector) + 0x1000 : sectorStart(sector) + 0x8000; }
uint32_t sectorOf(uint32_t address) {
    for (uint32_t s = 0; s < kSectorCount; ++s)
        if (address < sectorEnd(s)) return s;
    return kSectorCount;
}

// Decimal as the ISP commands take it; false for anything else.
bool number(const std::string& text, uint32_t* value) {
    // At most ten digits keeps the 64-bit accumulator from overflowing before the 32-bit check;
    // signs, spaces and empty text are refused.
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// NXP's UU characters: a 6-bit value v is v + 32, with 0 sent as '`'.
char uu(uint32_t v) {
    v &= 0x3F;
    return v ? static_cast<char>(v + 32) : '`';
}

// The first character carries the byte count, then each 3 bytes become four 6-bit characters,
// zero-padded in the last group: 45 bytes give 'M' and 60 more characters.
std::string encodeLine(const uint8_t* data, uint32_t n) {
    std::string out(1, uu(n));
    for (uint32_t i = 0; i < n; i += 3) {
        uint32_t group = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < n) group |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < n) group |= data[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += uu(group >> shift);
    }
    return out;
}

// The bytes of one data line; false when the line is shorter than its
// length character says.
bool decodeLine(const std::string& text, std::vector<uint8_t>* out) {
    if (text.empty()) return false;
    // '`' (96 - 32 = 64) masks to a count of 0. Bytes are appended to out rather than replacing
    // it, and characters past the needed groups are ignored.
    const uint32_t n = (static_cast<uint8_t>(text[0]) - 32) & 0x3F;
    if (text.size() < 1 + (n + 2) / 3 * 4) return false;
    for (uint32_t i = 0; i < n; ++i) {
        const size_t group = 1 + i / 3 * 4;
        uint32_t bits = 0;
        for (size_t k = 0; k < 4; ++k) bits = bits << 6 | ((static_cast<uint8_t>(text[group + k]) - 32) & 0x3F);
        out->push_back(static_cast<uint8_t>(bits >> (16 - 8 * (i % 3))));
    }
    return true;
}

uint32_t sumOf(const uint8_t* data, size_t n) {
    uint32_t total = 0;
    for (size_t i = 0; i < n; ++i) total += data[i];
    return total;
}

}  // namespace

LpcRom::LpcRom(const Options& options)
    : m_options(options), m_flash(kFlashSize, 0xFF), m_ram(kRamSize, 0), m_ram2(kRamSize, 0) {
    // Flash starts erased as 0xFF; startFlash is copied over its start, truncated to kFlashSize.
    std::copy_n(options.startFlash.begin(), std::min<size_t>(options.startFlash.size(), kFlashSize), m_flash.begin());
    // Without the stop pipe or the pty no worker thread is started, so stop has nothing to join.
    if (pipe2(m_stopPipe, O_CLOEXEC) != 0) return;
    ptyline::RawPty pty;
    if (!ptyline::openRawPty(&pty)) return;
    m_master = pty.master;
    m_terminal = pty.terminal;
    m_path = pty.path;
    m_thread = std::thread([this] { run(); });
}

LpcRom::~LpcRom() {
    // The thread is joined before the descriptors it polls are closed.
    stop();
    for (int fd : {m_master, m_terminal, m_stopPipe[0], m_stopPipe[1]})
        if (fd >= 0) close(fd);
}

void LpcRom::stop() {
    // exchange lets only the first call write the wake byte, which ends the worker's ppoll at once
    // instead of after its timeout.
    if (!m_stopping.exchange(true) && m_stopPipe[1] >= 0) {
        const char byte = 1;
        (void)!write(m_stopPipe[1], &byte, 1);
    }
    if (m_thread.joinable()) m_thread.join();
}

bool LpcRom::saveCommands(const std::string& file) const {
    FILE* f = fopen(file.c_str(), "wb");
    if (!f) return false;
    bool ok = true;
    // fprintf runs for every line even after one fails; ok keeps any failure, and fclose's result
    // counts too.
    for (const std::string& text : m_commands) ok = fprintf(f, "%s\n", text.c_str()) >= 0 && ok;
    return fclose(f) == 0 && ok;
}

bool LpcRom::saveFlash(const std::string& file) const {
    FILE* f = fopen(file.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(m_flash.data(), 1, m_flash.size(), f) == m_flash.size();
    return fclose(f) == 0 && ok;
}

uint32_t LpcRom::portSpeed() const {
    termios t{};
    // Reads the output speed the host set on its side of the pty, so the emulator follows the
    // host's baud changes; 0 when unreadable or outside kSpeeds.
    if (tcgetattr(m_terminal, &t) != 0) return 0;
    return speedOf(cfgetospeed(&t));
}

LpcRom::Clock::duration LpcRom::charTime() const {
    if (!m_options.pace || m_speed == 0) return Clock::duration::zero();
    // Ten bit times per character, for start, eight data and stop bits: 115200 baud gives 86805
    // ns. Zero when pacing is off or no speed is locked yet.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10'000'000'000LL / m_speed));
}

void LpcRom::run() {
    uint8_t buffer[512];
    while (!m_stopping.load()) {
        auto now = Clock::now();
        m_currentSpeed = portSpeed();
        while (!m_tx.empty() && m_tx.front().at <= now) {
            const uint8_t byte = m_tx.front().byte;
            m_tx.pop_front();
            // A byte due while the host's port runs at another rate than the locked one is counted
            // lost, like a character sent at the wrong baud.
            if (m_currentSpeed != m_speed || write(m_master, &byte, 1) != 1)
                m_stats.bytesLost++;
            else
                m_stats.bytesSent++;
        }
        // A rate set by B takes effect only once every queued byte, including B's own answer, has
        // gone out at the old rate.
        if (m_tx.empty() && m_nextSpeed) {
            m_speed = m_nextSpeed;
            m_nextSpeed = 0;
        }
        // Input waits while an erase or program keeps the ROM busy and while a speed change is
        // pending.
        while (!m_rx.empty() && m_rx.front().at <= now && m_busyUntil <= now && !m_nextSpeed) {
            const uint8_t byte = m_rx.front().byte;
            m_rx.pop_front();
            take(byte);
            // Answers due at once go out before the next byte is looked at.
            if (!m_tx.empty() && m_tx.front().at <= now) break;
        }

        // Sleeps at most 100 ms, less when output or input falls due first; input is never due
        // before m_busyUntil.
        Clock::time_point next = now + std::chrono::milliseconds(100);
        if (!m_tx.empty()) next = std::min(next, m_tx.front().at);
        if (!m_rx.empty() && !m_nextSpeed) next = std::min(next, std::max(m_rx.front().at, m_busyUntil));
        now = Clock::now();
        const auto wait = next > now ? next - now : Clock::duration::zero();
        const timespec timeout{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()),
                               static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count() %
                                                 1'000'000'000)};
        pollfd watch[2] = {{m_master, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        // A timeout or a byte on the stop pipe returns to the loop head, where m_stopping is
        // checked.
        if (ppoll(watch, 2, &timeout, nullptr) <= 0 || !(watch[0].revents & POLLIN)) continue;
        const ssize_t got = read(m_master, buffer, sizeof buffer);
        if (got <= 0) continue;
        const auto readAt = Clock::now();
        const uint32_t speed = portSpeed();
        for (ssize_t i = 0; i < got; ++i) {
            // Autobaud hears a "?" at any speed; everything else only at the
            // speed it locked on.
            const bool heard = speed == m_speed || (m_state == State::Unsynced && buffer[i] == '?' && speed);
            if (!heard) {
                m_stats.bytesLost++;
                continue;
            }
            if (m_state == State::Unsynced && buffer[i] == '?') m_speed = speed;
            m_stats.bytesReceived++;
            // Each byte is timed one character after the later of the previous byte and the read
            // time, so a burst read at once is replayed at line speed.
            m_rxClock = std::max(m_rxClock, readAt) + charTime();
            m_rx.push_back({buffer[i], m_rxClock});
        }
    }
    // A last line without a newline is still logged when the ROM was taking commands or running a
    // program.
    if (!m_line.empty() && (m_state == State::Command || m_state == State::Running)) m_commands.push_back(m_line);
}

void LpcRom::send(const std::string& text) {
    if (m_options.silent) return;
    // Answers start no earlier than the end of a busy period and follow any output already queued,
    // back to back.
    const auto start = std::max(Clock::now(), m_busyUntil);
    for (char c : text) {
        m_txClock = std::max(m_txClock, start) + charTime();
        m_tx.push_back({static_cast<uint8_t>(c), m_txClock});
    }
}

void LpcRom::busy(uint32_t ms) { m_busyUntil = Clock::now() + std::chrono::milliseconds(ms); }

void LpcRom::take(uint8_t byte) {
    if (m_state == State::Unsynced) {
        if (byte == '?') {
            send("Synchronized\r\n");
            m_state = State::SyncText;
            m_line.clear();
        }
        return;
    }
    // The firmware started by G answers nothing, but what reaches it is logged.
    if (m_echo && m_state != State::Running) send(std::string(1, static_cast<char>(byte)));
    if (byte != '\n') {
        // Characters past kLineMax are dropped, but the newline still ends the line.
        if (m_line.size() < kLineMax) m_line += static_cast<char>(byte);
        return;
    }
    std::string text;
    text.swap(m_line);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    line(text);
}

void LpcRom::line(const std::string& text) {
    switch (m_state) {
        case State::SyncText:
            // Anything but the exact reply sends the ROM back to waiting for '?'.
            if (text == "Synchronized") {
                send("OK\r\n");
                m_state = State::Crystal;
            } else {
                m_state = State::Unsynced;
            }
            return;
        case State::Crystal: {
            uint32_t khz = 0;
            if (number(text, &khz)) {
                send("OK\r\n");
                m_state = State::Command;
            } else {
                m_state = State::Unsynced;
            }
            return;
        }
        case State::WriteData:
            writeLine(text);
            return;
        case State::ReadAck:
            readAck(text);
            return;
        case State::Running:
            m_commands.push_back(text);
            return;
        default:
            break;
    }
    m_commands.push_back(text);
    std::vector<std::string> words;
    size_t pos = 0;
    // Splits on single spaces and drops empty words, so repeated spaces between arguments are
    // harmless.
    while (pos < text.size()) {
        const size_t end = text.find(' ', pos);
        const std::string word = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (!word.empty()) words.push_back(word);
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    if (!words.empty()) command(words);
}

uint8_t* LpcRom::memory(uint32_t address, uint32_t count, bool writable) {
    const uint64_t end = static_cast<uint64_t>(address) + count;
    // Reads may come from flash or anywhere in either RAM bank; writes reach only RAM above the
    // reserved 0x200 bytes, so W at 0x10000000 is refused while R there is allowed. The end is
    // computed in 64 bits so address plus count cannot wrap.
    if (!writable && end <= kFlashSize) return m_flash.data() + address;
    const uint32_t ramLow = writable ? kRamBase + kRamReserved : kRamBase;
    if (address >= ramLow && end <= kRamBase + kRamSize) return m_ram.data() + (address - kRamBase);
    if (address >= kRam2Base && end <= kRam2Base + kRamSize) return m_ram2.data() + (address - kRam2Base);
    return nullptr;
}

bool LpcRom::prepared(uint32_t first, uint32_t last) const {
    for (uint32_t s = first; s <= last; ++s)
        if (!m_prepared[s]) return false;
    return true;
}

void LpcRom::command(const std::vector<std::string>& words) {
    const std::string& name = words[0];
    std::vector<uint32_t> args;
    for (size_t i = 1; i < words.size(); ++i) {
        uint32_t v = 0;
        // G takes its mode as a letter.
        if (name == "G" && i == 2) break;
        // Every argument must be decimal; one other word fails the whole command with PARAM_ERROR.
        if (!number(words[i], &v)) return answer(PARAM_ERROR);
        args.push_back(v);
    }
    auto want = [&](size_t n) { return words.size() == n + 1; };

    if (name == "U") {
        if (!want(1)) return answer(PARAM_ERROR);
        if (!m_options.unlockCodes.count(args[0])) return answer(INVALID_CODE);
        m_unlocked = true;
        return answer(CMD_SUCCESS);
    }
    if (name == "A") {
        if (!want(1) || args[0] > 1) return answer(PARAM_ERROR);
        m_echo = args[0] == 1;
        return answer(CMD_SUCCESS);
    }
    if (name == "B") {
        if (!want(2)) return answer(PARAM_ERROR);
        if (std::find(std::begin(kSpeeds), std::end(kSpeeds), args[0]) == std::end(kSpeeds))
            return answer(INVALID_BAUD_RATE);
        if (args[1] != 1 && args[1] != 2) return answer(INVALID_STOP_BIT);
        // The success answer is queued before the new rate is recorded, so the host hears it at
        // the old rate.
        answer(CMD_SUCCESS);
        m_nextSpeed = args[0];
        return;
    }
    if (name == "P" || name == "E") {
        if (!want(2)) return answer(PARAM_ERROR);
        if (args[1] < args[0] || args[1] >= kSectorCount) return answer(INVALID_SECTOR);
        if (name == "P") {
            for (uint32_t s = args[0]; s <= args[1]; ++s) m_prepared[s] = true;
            return answer(CMD_SUCCESS);
        }
        if (!m_unlocked) return answer(CMD_LOCKED);
        if (!prepared(args[0], args[1])) return answer(SECTOR_NOT_PREPARED);
        std::fill(m_flash.begin() + sectorStart(args[0]), m_flash.begin() + sectorEnd(args[1]), 0xFF);
        // P needs no unlock, but E and C clear every prepare flag afterwards, so each needs a
        // fresh P.
        std::fill(std::begin(m_prepared), std::end(m_prepared), false);
        // Busy time grows with the sector count: E 0 3 at 100 ms per sector holds input back for
        // 400 ms.
        busy(m_options.eraseMsPerSector * (args[1] - args[0] + 1));
        return answer(CMD_SUCCESS);
    }
    if (name == "W" || name == "R") {
        if (!want(2)) return answer(PARAM_ERROR);
        if (name == "W" && !m_unlocked) return answer(CMD_LOCKED);
        if (args[0] % 4) return answer(ADDR_ERROR);
        if (args[1] % 4 || args[1] == 0) return answer(COUNT_ERROR);
        // W must target writable RAM; R may read flash or RAM.
        if (!memory(args[0], args[1], name == "W")) return answer(ADDR_NOT_MAPPED);
        m_address = args[0];
        m_count = args[1];
        m_acked = m_position = m_lines = 0;
        m_block.clear();
        m_blockBroken = false;
        answer(CMD_SUCCESS);
        if (name == "W") {
            m_state = State::WriteData;
        } else {
            m_state = State::ReadAck;
            // A read's first block goes out right after the success answer, without waiting for
            // the host.
            sendReadBlock();
        }
        return;
    }
    if (name == "C") {
        if (!want(3)) return answer(PARAM_ERROR);
        if (!m_unlocked) return answer(CMD_LOCKED);
        const uint32_t dst = args[0], src = args[1], count = args[2];
        if (dst % 256) return answer(DST_ADDR_ERROR);
        if (src % 4) return answer(SRC_ADDR_ERROR);
        if (count != 256 && count != 512 && count != 1024 && count != 4096) return answer(COUNT_ERROR);
        if (static_cast<uint64_t>(dst) + count > kFlashSize) return answer(DST_ADDR_NOT_MAPPED);
        const uint8_t* from = memory(src, count, true);
        if (!from) return answer(SRC_ADDR_NOT_MAPPED);
        if (!prepared(sectorOf(dst), sectorOf(dst + count - 1))) return answer(SECTOR_NOT_PREPARED);
        // Programming ANDs RAM into flash, as real flash only clears bits: 0xF0 over an unerased
        // 0x0F leaves 0x00.
        for (uint32_t i = 0; i < count; ++i) m_flash[dst + i] &= from[i];
        std::fill(std::begin(m_prepared), std::end(m_prepared), false);
        busy(m_options.programMsPer256 * (count / 256));
        return answer(CMD_SUCCESS);
    }
    if (name == "G") {
        if (words.size() != 3) return answer(PARAM_ERROR);
        if (!m_unlocked) return answer(CMD_LOCKED);
        if (words[2] != "T" && words[2] != "A") return answer(PARAM_ERROR);
        if (!memory(args[0], 4, false)) return answer(ADDR_NOT_MAPPED);
        answer(CMD_SUCCESS);
        m_stats.lastExecuted = args[0];
        // After G, lines are only logged; onRun receives the start address and the whole flash
        // image.
        m_state = State::Running;
        if (m_options.onRun) m_options.onRun(args[0], m_flash);
        return;
    }
    // Given any argument, J, K and N fall through to INVALID_COMMAND.
    if (name == "J" && want(0)) return send("0\r\n" + std::to_string(m_options.partId) + "\r\n");
    if (name == "K" && want(0))
        return send("0\r\n" + std::to_string(m_options.bootMajor) + "\r\n" + std::to_string(m_options.bootMinor) + "\r\n");
    if (name == "N" && want(0)) {
        std::string text = "0\r\n";
        for (uint32_t word : m_options.deviceId) text += std::to_string(word) + "\r\n";
        return send(text);
    }
    answer(INVALID_COMMAND);
}

void LpcRom::writeLine(const std::string& text) {
    // Data lines are taken until 20 have come or the decoded bytes reach the count; the next line
    // is the checksum. A 1000-byte write is 20 lines of 45, a checksum, then 45, 45 and 10 bytes
    // and a final checksum.
    if (m_lines < kLinesPerChecksum && m_position < m_count) {
        // A line shorter than it says spoils the block: its checksum fails.
        if (!decodeLine(text, &m_block)) m_blockBroken = true;
        m_position = m_acked + static_cast<uint32_t>(m_block.size());
        m_lines++;
        return;
    }
    uint32_t announced = 0;
    const uint64_t index = ++m_stats.writeChecksums;
    // Bytes decoded beyond the requested count are left out of both the sum and the copy.
    const uint32_t blockBytes = std::min(m_position, m_count) - m_acked;
    const bool good = !m_blockBroken && number(text, &announced) &&
                      announced == sumOf(m_block.data(), blockBytes) && !m_options.resendOn.count(index);
    if (good) {
        std::copy(m_block.begin(), m_block.begin() + blockBytes, memory(m_address, m_count, true) + m_acked);
        m_acked += blockBytes;
        send("OK\r\n");
    } else {
        m_stats.resends++;
        send("RESEND\r\n");
    }
    // After RESEND the block is dropped and the host must send the same lines again from m_acked.
    m_position = m_acked;
    m_block.clear();
    m_blockBroken = false;
    m_lines = 0;
    if (m_acked >= m_count) m_state = State::Command;
}

void LpcRom::sendReadBlock() {
    const uint8_t* source = memory(m_address, m_count, false);
    // Each block is up to 900 bytes from m_acked in 45-byte lines, followed by their byte sum.
    const uint32_t end = std::min(m_count, m_acked + kLinesPerChecksum * kBytesPerLine);
    std::string text;
    for (uint32_t pos = m_acked; pos < end; pos += kBytesPerLine)
        text += encodeLine(source + pos, std::min(kBytesPerLine, end - pos)) + "\r\n";
    uint32_t checksum = sumOf(source + m_acked, end - m_acked);
    // badReadChecksum makes chosen checksums, counted from 1, off by one so the host has to ask
    // for a resend.
    if (m_options.badReadChecksum.count(static_cast<uint32_t>(++m_readChecksums))) checksum += 1;
    send(text + std::to_string(checksum) + "\r\n");
    m_position = end;
}

void LpcRom::readAck(const std::string& text) {
    if (text == "OK") {
        m_acked = m_position;
        if (m_acked >= m_count) {
            m_state = State::Command;
            return;
        }
    } else if (text != "RESEND") {
        m_state = State::Command;
        return;
    }
    // After OK the next block goes out; after RESEND the same block again, since m_acked did not
    // move.
    sendReadBlock();
}

}  // namespace lpcrom
