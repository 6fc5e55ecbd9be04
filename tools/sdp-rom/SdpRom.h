#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The serial download protocol of the i.MX RT1050 boot ROM, device side, as
// NXP's reference manual describes it: 16-byte commands (type twice,
// address, format, count, data, all big-endian), the HAB security status
// before every answer, answer words little-endian.
namespace sdprom {

// Security status the ROM reports first in every answer.
constexpr uint32_t kHabOpen = 0x56787856;
constexpr uint32_t kHabClosed = 0x12343412;
constexpr uint32_t kStatusOk = 0xF0F0F0F0;
constexpr uint32_t kWriteComplete = 0x88888888;
// What --bad-completion sends instead of kWriteComplete.
constexpr uint32_t kBadCompletion = 0x12345678;
constexpr uint32_t kOcotpCfg0 = 0x401F4410;
constexpr uint32_t kOcotpCfg1 = 0x401F4420;
constexpr size_t kCommandSize = 16;

struct Options {
    uint32_t cfg0 = 0x1E2D3C4B;
    uint32_t cfg1 = 0x00A5F00D;
    // Bytes cross the UART no faster than the line (10 bit times each).
    bool pace = false;
    // Fault switches.
    bool secure = false;         // closed chip: status closed, reads and writes refused
    bool silent = false;         // takes everything, answers nothing
    bool chatter = false;        // sends a status while a write-file transfer runs
    bool badCompletion = false;  // wrong word after a completed write file
    // UART: the bytes of a command that stops short are kept, however long
    // the pause, so a stray byte shifts every command after it.
    bool keepPartial = false;
};

struct Stats {
    std::atomic<uint64_t> status{0};
    std::atomic<uint64_t> readRegister{0};
    std::atomic<uint64_t> writeFile{0};
    std::atomic<uint64_t> jumps{0};
    std::atomic<uint64_t> dataBytes{0};  // write-file bytes taken
    std::atomic<uint64_t> unknown{0};    // commands the ROM does not know
    std::atomic<uint64_t> bytesIn{0};    // UART bytes heard
    std::atomic<uint64_t> bytesOut{0};
    std::atomic<uint64_t> bytesLost{0};  // UART bytes lost to a speed mismatch
    std::atomic<uint64_t> bytesDropped{0};  // UART bytes of a command that stopped short
    std::atomic<uint32_t> jumpAddress{0};
};

// The command interpreter shared by both faces. Answers go out through the
// face's send(report, bytes): report 3 carries the 4-byte security status,
// report 4 the answer data. Not thread-safe: one face drives it.
class Engine {
public:
    using Send = std::function<void(uint8_t report, const std::vector<uint8_t>& bytes)>;

    Engine(const Options& options, Stats& stats, Send send);

    // While true, bytes are write-file data, not commands.
    bool receivingData() const { return m_remaining > 0; }
    void command(const uint8_t* bytes);
    // Takes up to the bytes still due; returns how many it took.
    size_t data(const uint8_t* bytes, size_t length);

    // Called after the answer to a jump, with the address, on an open chip.
    std::function<void(uint32_t)> onJump;
    // Set when the ROM has spoken while a transfer is still due (chatter, a
    // refused write), for the face to pause.
    bool chattered = false;

    // RAM written by write file, one block per address.
    std::map<uint32_t, std::vector<uint8_t>> ram() const;
    // Records of address (4 bytes BE), length (4 bytes BE) and bytes.
    bool dumpRam(const std::string& path) const;

private:
    void answer(const std::vector<uint8_t>& data);
    void status(uint32_t hab);
    uint32_t hab() const { return m_options.secure ? kHabClosed : kHabOpen; }
    uint32_t readWord(uint32_t address) const;

    Options m_options;
    Stats& m_stats;
    Send m_send;
    mutable std::mutex m_ramMutex;
    std::map<uint32_t, std::vector<uint8_t>> m_ram;
    uint32_t m_address = 0;
    uint32_t m_remaining = 0;
    bool m_discard = false;
    bool m_chatterDone = false;
    // An open chip that jumped runs the loader: the ROM hears nothing more.
    bool m_jumped = false;
};

// The UART face on a pseudo-terminal (path() is the end a host opens), at
// 115200 8N1: bytes sent or received while the port runs at another speed
// are lost. The ROM runs in a thread of its own until stop().
class UartRom {
public:
    static constexpr uint32_t kBaud = 115200;

    explicit UartRom(const Options& options = {});
    ~UartRom();
    UartRom(const UartRom&) = delete;
    UartRom& operator=(const UartRom&) = delete;

    bool open() const { return m_master >= 0; }
    const std::string& path() const { return m_path; }
    Stats& stats() { return m_stats; }
    Engine& engine() { return m_engine; }
    // Called on the ROM's thread when the chip jumps to a loader.
    void onJumped(std::function<void(uint32_t)> started);
    void stop();

private:
    using Clock = std::chrono::steady_clock;
    struct Timed {
        uint8_t byte;
        Clock::time_point at;
    };
    void run();
    bool rightSpeed() const;
    Clock::duration charTime() const;
    void send(uint8_t report, const std::vector<uint8_t>& bytes);
    void take(uint8_t byte, Clock::time_point at);

    Options m_options;
    Stats m_stats;
    Engine m_engine;
    int m_master = -1;
    int m_terminal = -1;
    int m_stopPipe[2] = {-1, -1};
    std::string m_path;
    std::mutex m_jumpMutex;
    std::function<void(uint32_t)> m_started;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    // Owned by the ROM's thread.
    std::vector<uint8_t> m_command;
    Clock::time_point m_commandAt{};
    std::deque<Timed> m_rx;
    std::deque<Timed> m_tx;
    Clock::time_point m_rxClock{};
    Clock::time_point m_txClock{};
    Clock::time_point m_pauseUntil{};
};

// One line of what the ROM saw, as sdp-rom prints it at exit.
std::string summary(const Stats& stats);

}  // namespace sdprom
