#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lpcrom {

struct Options {
    // Codes that "U" accepts; NXP documents 23130.
    std::set<uint32_t> unlockCodes{23130};
    // What "N" answers: the four words of the device's identifier.
    uint32_t deviceId[4] = {0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978};
    // What "J" and "K" answer: an LPC1769 and boot code 4.1.
    uint32_t partId = 0x26113F37;
    uint32_t bootMajor = 4;
    uint32_t bootMinor = 1;
    // Busy times: erasing per sector, programming per 256 bytes.
    uint32_t eraseMsPerSector = 0;
    uint32_t programMsPer256 = 0;
    // Numbers (from 1, counted over the whole run) of the write checksums
    // answered "RESEND" whatever they hold.
    std::set<uint32_t> resendOn;
    // Numbers of the read checksums sent wrong.
    std::set<uint32_t> badReadChecksum;
    // Bytes cross no faster than the line: 10 bit times a character, at the
    // speed found by autobaud, in each direction.
    bool pace = false;
    // Reads everything, answers nothing.
    bool silent = false;
    // What the flash holds at the start, from address 0; erased after it.
    std::vector<uint8_t> startFlash;
    // Called on the ROM's thread when G starts the firmware, with the
    // address and the flash the firmware runs from: a host of the ROM can
    // bring up what the chip boots into.
    std::function<void(uint32_t address, const std::vector<uint8_t>& flash)> onRun;
};

struct Stats {
    // Bytes that crossed the line at the right speed, in each direction.
    std::atomic<uint64_t> bytesReceived{0};
    std::atomic<uint64_t> bytesSent{0};
    // Bytes lost because the two ends' speeds differed.
    std::atomic<uint64_t> bytesLost{0};
    std::atomic<uint64_t> writeChecksums{0};
    std::atomic<uint64_t> resends{0};
    std::atomic<uint32_t> lastExecuted{0xFFFFFFFF};
};

// NXP return codes of the ISP commands.
enum Code : int {
    CMD_SUCCESS = 0,
    INVALID_COMMAND = 1,
    SRC_ADDR_ERROR = 2,
    DST_ADDR_ERROR = 3,
    SRC_ADDR_NOT_MAPPED = 4,
    DST_ADDR_NOT_MAPPED = 5,
    COUNT_ERROR = 6,
    INVALID_SECTOR = 7,
    SECTOR_NOT_PREPARED = 9,
    PARAM_ERROR = 12,
    ADDR_ERROR = 13,
    ADDR_NOT_MAPPED = 14,
    CMD_LOCKED = 15,
    INVALID_CODE = 16,
    INVALID_BAUD_RATE = 17,
    INVALID_STOP_BIT = 18,
};

constexpr uint32_t kFlashSize = 0x80000;
constexpr uint32_t kSectorCount = 30;

// The boot ROM of an LPC17xx in ISP mode on a pseudo-terminal, whose
// terminal end (path()) a host opens as its serial port. It autobauds on
// "?" and from then on takes and sends bytes only while the port runs at
// that speed. It keeps 512 KiB of flash (erased 0xFF; programming can only
// clear bits) and the on-chip RAM.
class LpcRom {
public:
    explicit LpcRom(const Options& options = {});
    ~LpcRom();
    LpcRom(const LpcRom&) = delete;
    LpcRom& operator=(const LpcRom&) = delete;

    bool open() const { return m_master >= 0; }
    const std::string& path() const { return m_path; }
    Stats& stats() { return m_stats; }

    // Ends the ROM's thread; idempotent. The memories may be read afterwards.
    void stop();
    const std::vector<uint8_t>& flash() const { return m_flash; }
    // Every line the ROM heard in command mode (data lines and checksums
    // of W and R aside), then every line the firmware heard after G, each
    // without its "\r\n"; a line cut off at stop() is there too.
    const std::vector<std::string>& commands() const { return m_commands; }
    bool saveCommands(const std::string& file) const;
    bool saveFlash(const std::string& file) const;

private:
    using Clock = std::chrono::steady_clock;
    enum class State { Unsynced, SyncText, Crystal, Command, WriteData, ReadAck, Running };
    struct Pending {
        uint8_t byte;
        Clock::time_point at;
    };

    void run();
    uint32_t portSpeed() const;
    Clock::duration charTime() const;
    void take(uint8_t byte);
    void line(const std::string& text);
    void command(const std::vector<std::string>& words);
    void send(const std::string& text);
    void answer(int code) { send(std::to_string(code) + "\r\n"); }
    void writeLine(const std::string& text);
    void readAck(const std::string& text);
    void sendReadBlock();
    uint8_t* memory(uint32_t address, uint32_t count, bool writable);
    bool prepared(uint32_t first, uint32_t last) const;
    void busy(uint32_t ms);

    Options m_options;
    Stats m_stats;
    int m_master = -1;
    int m_terminal = -1;
    int m_stopPipe[2] = {-1, -1};
    std::string m_path;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};

    // Owned by the ROM's thread until stop().
    std::vector<uint8_t> m_flash;
    std::vector<uint8_t> m_ram;   // 0x10000000, 32 KiB
    std::vector<uint8_t> m_ram2;  // 0x2007C000, 32 KiB
    State m_state = State::Unsynced;
    uint32_t m_speed = 0;
    uint32_t m_nextSpeed = 0;
    uint32_t m_currentSpeed = 0;
    bool m_echo = true;
    bool m_unlocked = false;
    bool m_prepared[kSectorCount] = {};
    std::vector<std::string> m_commands;
    std::string m_line;
    std::deque<Pending> m_rx;
    std::deque<Pending> m_tx;
    Clock::time_point m_rxClock{};
    Clock::time_point m_txClock{};
    Clock::time_point m_busyUntil{};
    // The transfer of a W or R command.
    uint32_t m_address = 0, m_count = 0, m_acked = 0, m_position = 0, m_lines = 0;
    std::vector<uint8_t> m_block;
    bool m_blockBroken = false;
    uint64_t m_readChecksums = 0;
};

}  // namespace lpcrom
