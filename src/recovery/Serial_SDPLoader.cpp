#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "Log.h"
#include "SDPLoader.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The security status that leads every answer, then the answer word.
constexpr size_t STATUS_SIZE = 4;
constexpr size_t ANSWER_SIZE = 8;
// Once an answer is complete, how long the line must stay quiet before the
// read ends: USB serial adapters deliver in bursts a few milliseconds apart.
constexpr milliseconds SETTLE{10};
// A line that keeps sending must not hold a read forever.
constexpr size_t MAX_READ = 4096;
constexpr milliseconds OPEN_SETTLE{1000};

}  // namespace

struct Serial_SDPLoader::Port {
    int fd = -1;
    std::string name;
    struct termios settings {};
    // Bytes handed to the port since the last answer wait, and when the
    // first of them was: the line is busy until they have crossed it.
    size_t unanswered = 0;
    Clock::time_point firstWrite{};
};

Serial_SDPLoader::Serial_SDPLoader(const char* port) : m_port(std::make_unique<Port>()) {
    if (port) m_port->name = port;
}

Serial_SDPLoader::~Serial_SDPLoader() {
    if (m_port->fd >= 0) {
        tcflush(m_port->fd, TCIOFLUSH);
        close(m_port->fd);
    }
}

bool Serial_SDPLoader::init() {
    if (m_port->fd >= 0) return true;
    const int fd = open(m_port->name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Log::log(DEBUG_iMXSerial, "Error opening serial port %s: %s\n", m_port->name.c_str(), strerror(errno));
        return false;
    }
    struct termios& tio = m_port->settings;
    if (!isatty(fd) || tcgetattr(fd, &tio) != 0) {
        Log::log(DEBUG_iMXSerial, "Error: %s is not a terminal\n", m_port->name.c_str());
        close(fd);
        return false;
    }
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cflag = CS8 | CREAD | CLOCAL;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    if (tcsetattr(fd, TCSAFLUSH, &tio) != 0) {
        Log::log(DEBUG_iMXSerial, "Error configuring %s: %s\n", m_port->name.c_str(), strerror(errno));
        close(fd);
        return false;
    }
    std::this_thread::sleep_for(OPEN_SETTLE);
    tcflush(fd, TCIOFLUSH);
    m_port->fd = fd;
    return true;
}

long Serial_SDPLoader::writeData(const std::vector<unsigned char>& packet) {
    if (m_port->fd < 0 || packet.empty()) return -1;
    const unsigned char* data = packet.data() + 1;
    const size_t length = packet.size() - 1;
    if (m_port->unanswered == 0) m_port->firstWrite = Clock::now();
    size_t done = 0;
    auto lastProgress = Clock::now();
    while (done < length) {
        const ssize_t n = write(m_port->fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            m_port->unanswered += static_cast<size_t>(n);
            lastProgress = Clock::now();
            continue;
        }
        if (Clock::now() - lastProgress >= milliseconds(WRITE_STALL_MS)) {
            Log::log(DEBUG_iMXSerial, "Error: serial port took nothing for %u ms (%s)\n", WRITE_STALL_MS,
                     n < 0 ? strerror(errno) : "no progress");
            return -1;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    return static_cast<long>(done);
}

long Serial_SDPLoader::readData(std::vector<unsigned char>& answer, uint32_t timeout) {
    const int fd = m_port->fd;
    if (fd < 0) return 0;
    Clock::duration lag{};
    if (timeout > 0 && m_port->unanswered > 0) {
        // write() returns once the bytes are queued; the answer can only
        // come after the last of them has crossed the line. tcdrain alone is
        // not enough: ptys and many USB adapters return from it early.
        tcdrain(fd);
        const auto lineTime = std::chrono::microseconds(m_port->unanswered * 10ULL * 1000000ULL / BAUD);
        std::this_thread::sleep_until(m_port->firstWrite + lineTime);
        // Adapters and the ROM fall behind the ideal line rate over a long
        // transfer; the answer may lag by a share of the line time.
        lag = lineTime / LINE_LAG_SHARE;
    }
    if (timeout > 0) m_port->unanswered = 0;

    const auto deadline = Clock::now() + milliseconds(timeout) + lag;
    long appended = 0;
    size_t got = 0;
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = read(fd, &byte, 1);
        if (n == 1) {
            answer.push_back(byte);
            ++appended;
            if (++got >= MAX_READ) break;
            continue;
        }
        const auto now = Clock::now();
        if (now >= deadline) break;
        // Nothing waiting: a complete answer ends the read once the line has
        // settled, anything else waits for more until the time-out.
        auto until = deadline;
        if (got >= ANSWER_SIZE) until = std::min(deadline, now + SETTLE);
        struct pollfd pfd {fd, POLLIN, 0};
        const auto wait = std::chrono::duration_cast<milliseconds>(until - now).count() + 1;
        if (poll(&pfd, 1, static_cast<int>(wait)) <= 0 && got >= ANSWER_SIZE) break;
        if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL) && !(pfd.revents & POLLIN)) {
            std::this_thread::sleep_until(until);
            if (got >= ANSWER_SIZE) break;
        }
    }
    return appended;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<unsigned char>& answer, unsigned int offset,
                                         uint32_t& word) {
    if (offset > 15 || answer.size() < ANSWER_SIZE + offset) return false;
    const size_t at = STATUS_SIZE + offset;
    word |= static_cast<uint32_t>(answer[at]) | static_cast<uint32_t>(answer[at + 1]) << 8 |
            static_cast<uint32_t>(answer[at + 2]) << 16 | static_cast<uint32_t>(answer[at + 3]) << 24;
    return true;
}
