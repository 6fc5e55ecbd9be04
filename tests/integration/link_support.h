#pragma once
// Host side of a socket pair for link tests and benchmarks: an aStream over a
// descriptor that waits for readability (so an idle link sleeps instead of
// spinning), records the size of every write and can be told to fail.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "aStream.h"

namespace linktest {

struct FdStreamState {
    int fd = -1;
    int waitMs = 50;
    std::atomic<bool> failReads{false};
    std::atomic<uint64_t> readCalls{0};
    std::mutex writesMutex;
    std::vector<size_t> writeSizes;
    // While the gate is closed every write waits, as a transfer in progress.
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool gateClosed = false;
    size_t writesWaiting = 0;

    void closeGate() {
        std::lock_guard<std::mutex> lock(gateMutex);
        gateClosed = true;
    }
    void openGate() {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            gateClosed = false;
        }
        gateChanged.notify_all();
    }
    // Waits up to 5 s for a write to be held at the gate.
    bool writeHeld() {
        std::unique_lock<std::mutex> lock(gateMutex);
        return gateChanged.wait_for(lock, std::chrono::seconds(5), [this] { return writesWaiting > 0; });
    }
    // Read-ahead; only the link's reader side touches it, one thread at a time.
    uint8_t buffer[512];
    size_t position = 0;
    size_t available = 0;

    std::vector<size_t> writes() {
        std::lock_guard<std::mutex> lock(writesMutex);
        return writeSizes;
    }
};

using FdStreamRef = std::shared_ptr<FdStreamState>;

inline aErr fdGet(uint8_t* byte, void* ref) {
    FdStreamState& s = **static_cast<FdStreamRef*>(ref);
    ++s.readCalls;
    if (s.failReads) return aErrIO;
    if (s.position < s.available) {
        *byte = s.buffer[s.position++];
        return aErrNone;
    }
    pollfd p{s.fd, POLLIN, 0};
    const int ready = poll(&p, 1, s.waitMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return aErrNotReady;
    if (ready < 0) return aErrIO;
    const ssize_t n = recv(s.fd, s.buffer, sizeof s.buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return aErrNotReady;
    if (n <= 0) return aErrConnection;
    s.available = static_cast<size_t>(n);
    s.position = 1;
    *byte = s.buffer[0];
    return aErrNone;
}

inline aErr fdWrite(const uint8_t* data, size_t length, void* ref) {
    FdStreamState& s = **static_cast<FdStreamRef*>(ref);
    {
        std::unique_lock<std::mutex> lock(s.gateMutex);
        if (s.gateClosed) {
            ++s.writesWaiting;
            s.gateChanged.notify_all();
            s.gateChanged.wait(lock, [&s] { return !s.gateClosed; });
            --s.writesWaiting;
        }
    }
    {
        std::lock_guard<std::mutex> lock(s.writesMutex);
        s.writeSizes.push_back(length);
    }
    while (length > 0) {
        const ssize_t n = send(s.fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // A peer that stops reading must not hold the writer (and a stop) forever.
            pollfd p{s.fd, POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0) return aErrIO;
            continue;
        }
        if (n <= 0) return aErrIO;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return aErrNone;
}

inline aErr fdPut(const uint8_t* byte, void* ref) {
    return fdWrite(byte, 1, ref);
}

inline aErr fdDelete(void* ref) {
    auto* holder = static_cast<FdStreamRef*>(ref);
    close((*holder)->fd);
    delete holder;
    return aErrNone;
}

// Stream over fd, which it takes over; state stays readable by the caller.
inline aStream* makeFdStream(int fd, FdStreamRef* state = nullptr, int waitMs = 50) {
    auto shared = std::make_shared<FdStreamState>();
    shared->fd = fd;
    shared->waitMs = waitMs;
    if (state) *state = shared;
    auto* holder = new FdStreamRef(shared);
    aStream* stream = aStream_Create(fdGet, fdPut, fdWrite, fdDelete, holder);
    if (!stream) fdDelete(holder);
    return stream;
}

}  // namespace linktest
