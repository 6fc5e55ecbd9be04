/*
 * Serves a SimDevice over file descriptors. The constructor points the device's output at writeAll
 * on the out descriptor, then starts a thread that runs runBlocking. That loop polls the input and
 * a private stop pipe, feeds whatever arrives and ticks the device at the wait the device returns.
 * stop() writes a byte to the pipe and joins the thread; the destructor then clears the output
 * before closing descriptors. SimSocketPair builds a runner on one end of a Unix socket pair.
 */
#include "SimRunner.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

namespace {

// How long writeAll waits for the peer to make room before dropping the rest of the output.
constexpr int kWriteStallMs = 1000;

uint64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void writeAll(int fd, const uint8_t* bytes, size_t length) {
    while (length > 0) {
        // MSG_NOSIGNAL avoids SIGPIPE when the peer has closed, and MSG_DONTWAIT turns a full
        // buffer into EAGAIN. A descriptor that is not a socket fails with ENOTSOCK and gets a
        // plain write instead.
        ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK) n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // A host that stops reading loses the device's output rather than
            // blocking the device for good.
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, kWriteStallMs) <= 0) return;
            continue;
        }
        if (n <= 0) return;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
}

SimRunner::SimRunner(SimDevice& device, int inFd, int outFd) : m_device(device), m_inFd(inFd), m_outFd(outFd) {
    // Without the pipe, stop() cannot wake the thread; the join then waits until the host side
    // hangs up or a read fails.
    if (pipe(m_stopPipe) != 0) m_stopPipe[0] = m_stopPipe[1] = -1;
    m_device.setOutput([fd = m_outFd](const uint8_t* bytes, size_t length) { writeAll(fd, bytes, length); });
    m_thread = std::thread([this] { loop(); });
}

SimRunner::~SimRunner() {
    stop();
    // Cleared before the descriptors close, so no later send reaches a closed or reused fd.
    m_device.setOutput(nullptr);
    if (m_inFd >= 0) close(m_inFd);
    // The socket pair passes one descriptor as both ends, so it is closed only once.
    if (m_outFd >= 0 && m_outFd != m_inFd) close(m_outFd);
    for (int fd : m_stopPipe)
        if (fd >= 0) close(fd);
}

void SimRunner::stop() {
    if (m_stopPipe[1] >= 0) {
        const char byte = 1;
        (void)!write(m_stopPipe[1], &byte, 1);
    }
    if (m_thread.joinable()) m_thread.join();
}

void SimRunner::loop() {
    runBlocking(m_device, m_inFd, m_stopPipe[0]);
    m_disconnected = true;
}

void SimRunner::runBlocking(SimDevice& device, int inFd, int stopFd, int stopFd2) {
    uint8_t buffer[4096];
    uint64_t wait = device.tick(nowMs());
    for (;;) {
        // A negative descriptor is ignored by poll.
        pollfd fds[3] = {{inFd, POLLIN, 0}, {stopFd, POLLIN, 0}, {stopFd2, POLLIN, 0}};
        // Waiting for the device's own next due time lets heartbeats and tickers run on schedule
        // even when no input arrives.
        const int ready = poll(fds, 3, static_cast<int>(wait));
        if (ready < 0 && errno != EINTR) return;
        // A stop byte wins over pending input and is left unread in the pipe, so a repeated stop()
        // still finds it readable.
        if ((fds[1].revents | fds[2].revents) & POLLIN) return;
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = read(inFd, buffer, sizeof buffer);
            // End of file means the host closed its end; EINTR and EAGAIN only go round the loop
            // again.
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
            if (n > 0) device.feed(buffer, static_cast<size_t>(n));
        }
        wait = device.tick(nowMs());
    }
}

SimSocketPair::SimSocketPair(const SimSettings& settings) : m_device(settings) {
    int fds[2];
    // On failure hostFd stays -1 and no runner thread is started.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    m_hostFd = fds[0];
    m_runner = std::make_unique<SimRunner>(m_device, fds[1], fds[1]);
}

SimSocketPair::~SimSocketPair() {
    // Ends the runner thread, which uses m_device, while the device still exists.
    m_runner.reset();
}

}  // namespace sim
