/*
 * A listener thread accepts TCP connections one at a time and hands each to
 * SimRunner::runBlocking, sending the device's output to that socket while it is served. Two pipes
 * carry control from other threads. A byte on the stop pipe ends the accept loop and is also
 * passed to the runner. A byte on the drop pipe is passed to the runner for the current connection
 * only. Refusal is checked after accept, so a refused host sees a reset rather than a timeout. The
 * thread starts only if socket setup fully succeeds, and stop() joins it.
 */
#include "sim_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>

#include "SimRunner.h"

namespace sim {

namespace {

// A linger time of zero makes close send a reset instead of an orderly shutdown, so the peer sees
// the connection broken at once.
void resetAndClose(int fd) {
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
}

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reads until read returns 0 or -1; on the non-blocking drop pipe this empties it and returns once
// no bytes remain.
void drain(int fd) {
    char buf[16];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

}  // namespace

TcpListener::TcpListener(SimDevice& device, const std::string& bindAddress, uint16_t port) : m_device(device) {
    // Only the drop pipe is non-blocking, so drain can empty it without waiting. On any failure
    // m_listenFd stays -1 and no thread starts.
    if (pipe(m_stopPipe) != 0 || pipe2(m_dropPipe, O_NONBLOCK) != 0)
        return;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, bindAddress.c_str(), &addr.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return;
    }
    socklen_t len = sizeof addr;
    // With port 0 the kernel picks the port, so the actual one is read back here.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_listenFd = fd;
    m_thread = std::thread([this] { loop(); });
}

TcpListener::~TcpListener() {
    stop();
    for (int fd : {m_stopPipe[0], m_stopPipe[1], m_dropPipe[0], m_dropPipe[1], m_listenFd})
        if (fd >= 0)
            close(fd);
}

void TcpListener::stop() {
    if (m_stopPipe[1] >= 0) {
        const char byte = 1;
        (void)!write(m_stopPipe[1], &byte, 1);
    }
    if (m_thread.joinable())
        m_thread.join();
}

void TcpListener::refuseFor(uint32_t ms) {
    m_refuseUntilMs = nowMs() + ms;
}

void TcpListener::dropConnection() {
    const char byte = 1;
    if (m_dropPipe[1] >= 0)
        (void)!write(m_dropPipe[1], &byte, 1);
}

void TcpListener::loop() {
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The stop byte is never read, so once written every later poll returns at once and the
        // loop cannot resume.
        if (fds[1].revents & POLLIN)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Example: refuseFor(500) at steady time 1000 refuses every accept until 1500.
        if (m_refusing || nowMs() < m_refuseUntilMs) {
            resetAndClose(fd);
            continue;
        }
        ++m_accepted;
        drain(m_dropPipe[0]);  // a drop asked for between connections is void
        serve(fd);
    }
}

void TcpListener::serve(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The lambda copies fd, and the output is cleared again before the socket is closed, so the
    // device never writes to a closed descriptor.
    m_device.setOutput([fd](const uint8_t* bytes, size_t length) { writeAll(fd, bytes, length); });
    m_connected = true;
    SimRunner::runBlocking(m_device, fd, m_stopPipe[0], m_dropPipe[0]);
    // Consumes a drop request that ended this connection so it cannot end the next one.
    drain(m_dropPipe[0]);
    m_device.setOutput(nullptr);
    m_connected = false;
    resetAndClose(fd);
}

}  // namespace sim
