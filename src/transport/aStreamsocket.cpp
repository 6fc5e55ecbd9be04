#include "aStreamsocket.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "aDebugging.h"
#include "aSpinWait.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aStreamInternal.h"
#include "unix_time.h"

namespace {

constexpr uint32_t kConnected = 0x1;
constexpr size_t kReadBufferSize = 4096;

// The link's reader side (its reader thread, or a caller reading its own
// reply, one at a time) owns the read buffer; the descriptor and flags are
// shared with the writer side, and the lock keeps a reconnect (which closes and
// replaces the descriptor) from overlapping any other use of it. A read that
// waits for data holds only the descriptor in shared use, so that writes go
// on meanwhile; closing the descriptor takes it whole.
struct SocketStream {
    uint16_t port = 0;
    sockaddr_in address{};
    std::atomic<int> socket{0};
    std::atomic<uint32_t> flags{0};
    std::atomic<uint16_t> check{0};
    std::mutex lock;
    std::shared_mutex descriptor;
    uint8_t readBuffer[kReadBufferSize];
    size_t readLength = 0;
    size_t readIndex = 0;
    // When the last write went out (steady nanoseconds), from whichever
    // thread wrote: a reader that finds nothing while a reply to it may be
    // on its way looks again briefly before it sleeps.
    std::atomic<int64_t> lastWriteNs{0};
    // Whether the creating thread could run on several processors; with
    // one, the reader never spins.
    bool spin = false;
    // Successful connects, the first one included.
    std::atomic<uint32_t> connects{0};
    // When a reconnect last failed (milliseconds, 0 for never); guarded by lock.
    uint64_t lastFailedMs = 0;
    // Set by a stopping link: no read waits any more, the stream goes next.
    std::atomic<bool> woken{false};
};


bool aVALIDSS(const SocketStream* ss) {
    return ss && ss->check.load() == aVALIDSS_CHECK;
}

bool connected(const SocketStream* ss) {
    return (ss->flags.load() & kConnected) != 0;
}

// Caller holds the lock. A read waiting on the descriptor is woken first
// (a receive-side shutdown tells the peer nothing), so the close never waits
// out its wait and never pulls the descriptor from under it.
void sSocketStreamClose(SocketStream* ss) {
    ss->flags.fetch_and(~kConnected);
    const int fd = ss->socket.load();
    if (fd > 0) {
        shutdown(fd, SHUT_RD);
        std::unique_lock<std::shared_mutex> whole(ss->descriptor);
        ss->socket.store(0);
        close(fd);
    }
    aTime_MSSleep(10);
}

// The descriptor blocks, so that a read can wait for data in the receive
// itself (one system call, where a wait for readability and a receive after
// it are two), bounded by aSOCKET_READ_WAIT_MS; every other receive and
// every send says it must not block.
aErr setOptions(int fd) {
    const int on = 1;
    timeval readWait{0, aSOCKET_READ_WAIT_MS * 1000};
    linger resetOnClose{1, 0};
    const int flags = fcntl(fd, F_GETFL, 0);
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &readWait, sizeof(readWait)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof(resetOnClose)) != 0 || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return aErrIO;
    return aErrNone;
}

// Connects fd without blocking for longer than aSOCKET_CONNECT_TIMEOUT_MS;
// 0, or the errno of the failure.
int connectBounded(int fd, const sockaddr_in& address) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    pollfd watch{fd, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&watch, 1, aSOCKET_CONNECT_TIMEOUT_MS);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return ETIMEDOUT;
    if (ready < 0) return errno;
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

// Caller holds the lock.
aErr sSocketStreamReset(SocketStream* ss) {
    if (!aVALIDSS(ss)) return aErrInitialization;
    if (ss->socket.load() > 0) sSocketStreamClose(ss);
    const int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) return aErrIO;
    if (const int error = connectBounded(fd, ss->address); error != 0) {
        close(fd);
        aDebug_Printf(aDEBUG_LINK, "sSocketStreamReset: connect to port %u failed (%d)\n", ss->port, error);
        switch (error) {
            case EAGAIN:
            case ECONNRESET:
            case ETIMEDOUT:
            case ECONNREFUSED:
            case EHOSTUNREACH:
            case ENETUNREACH:
                return aErrConnection;
            default:
                return aErrIO;
        }
    }
    ss->socket.store(fd);
    ss->flags.fetch_or(kConnected);
    ss->connects.fetch_add(1);
    const aErr err = setOptions(fd);
    if (err != aErrNone) sSocketStreamClose(ss);
    return err;
}

// A reconnect by a read or a write, the caller holding the lock: at once
// after a broken connection, but no sooner than aSOCKET_RECONNECT_INTERVAL_MS
// after one that failed, so that a link whose device is away keeps trying
// without hammering it or holding up every call.
aErr sSocketStreamReconnect(SocketStream* ss) {
    const uint64_t now = aTime_GetMSTicks();
    if (ss->lastFailedMs != 0 && now - ss->lastFailedMs < aSOCKET_RECONNECT_INTERVAL_MS) return aErrConnection;
    const aErr err = sSocketStreamReset(ss);
    ss->lastFailedMs = err == aErrNone ? 0 : aTime_GetMSTicks();
    return err;
}

bool brokenConnection(int error) {
    return error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT;
}

// One non-blocking receive into the read buffer: the byte count, 0 when the
// peer has closed, -errno on failure.
ssize_t receive(SocketStream* ss) {
    std::lock_guard<std::mutex> hold(ss->lock);
    if (ss->socket.load() <= 0) return -EBADF;
    const ssize_t got = recv(ss->socket.load(), ss->readBuffer, kReadBufferSize, MSG_DONTWAIT);
    return got < 0 ? -errno : got;
}

bool nothingWaiting(ssize_t received) {
    return received == -EAGAIN || received == -EWOULDBLOCK;
}

// A receive that waits up to aSOCKET_READ_WAIT_MS for data; as receive, with
// nothing (-EAGAIN) also for a wait cut short by a signal or by a close of
// the descriptor for a reconnect.
ssize_t receiveWaiting(SocketStream* ss) {
    std::shared_lock<std::shared_mutex> use(ss->descriptor);
    const int fd = ss->socket.load();
    if (fd <= 0) return -EBADF;
    const ssize_t got = recv(fd, ss->readBuffer, kReadBufferSize, 0);
    if (got < 0) return errno == EINTR ? -EAGAIN : -errno;
    if (got == 0 && !connected(ss)) return -EAGAIN;
    return got;
}

aErr sSocketStreamGet(uint8_t* byte, void* ref) {
    auto* ss = static_cast<SocketStream*>(ref);
    if (!aVALIDSS(ss) || !byte) return aErrParam;
    if (ss->readIndex < ss->readLength) {
        *byte = ss->readBuffer[ss->readIndex++];
        return aErrNone;
    }
    if (ss->woken.load(std::memory_order_acquire)) return aErrNotReady;
    if (!connected(ss)) {
        std::lock_guard<std::mutex> hold(ss->lock);
        if (!connected(ss)) {
            const aErr err = sSocketStreamReconnect(ss);
            if (err != aErrNone) return err;
        }
    }
    const bool replyDue = aspin::steadyNs() - ss->lastWriteNs.load(std::memory_order_relaxed) < aSOCKET_ACTIVE_NS;
    // On one processor the device has not run since the request went out,
    // so its answer is not here yet: the wait comes first, not a receive in
    // vain.
    ssize_t got = replyDue && !ss->spin ? -EAGAIN : receive(ss);
    if (nothingWaiting(got)) {
        // Right after a request the answer is usually microseconds away,
        // and a reader that sleeps has to be woken, which costs more than
        // the exchange; an idle link, or one whose device is slow to answer,
        // sleeps after at most aSOCKET_SPIN_NS. The wait returns at once for
        // waiting data and for a broken connection.
        if (ss->spin && replyDue)
            aspin::spinFor(aSOCKET_SPIN_NS, [&] { return !nothingWaiting(got = receive(ss)); });
        if (nothingWaiting(got)) got = receiveWaiting(ss);
    }
    if (got < 0 && brokenConnection(static_cast<int>(-got))) {
        aErr err;
        {
            std::lock_guard<std::mutex> hold(ss->lock);
            ss->flags.fetch_and(~kConnected);
            err = sSocketStreamReconnect(ss);
        }
        if (err != aErrNone) return err;
        got = receive(ss);
    }
    if (nothingWaiting(got)) return aErrNotReady;
    if (got < 0) return aErrConnection;
    if (got == 0) {
        // An orderly close is not treated as broken; pausing here keeps the
        // reader from spinning on a socket that is always readable (a woken
        // stream's own shutdown reads so too, and must not wait).
        if (!ss->woken.load(std::memory_order_acquire)) aTime_MSSleep(aSOCKET_READ_WAIT_MS);
        return aErrNotReady;
    }
    ss->readLength = static_cast<size_t>(got);
    ss->readIndex = 1;
    *byte = ss->readBuffer[0];
    return aErrNone;
}

aErr sSocketStreamWrite(const uint8_t* data, size_t length, void* ref) {
    auto* ss = static_cast<SocketStream*>(ref);
    if (!aVALIDSS(ss) || (!data && length)) return aErrParam;
    size_t left = length;
    int tries = 0;
    aErr failure = aErrNone;
    while (left > 0 && tries < aSOCKET_MAX_SEND_RETRY) {
        bool progressed = false;
        {
            std::lock_guard<std::mutex> hold(ss->lock);
            // A reconnect of an earlier try may have failed; the device may be back.
            const aErr reconnect = connected(ss) ? aErrNone : sSocketStreamReconnect(ss);
            const ssize_t sent = reconnect == aErrNone ? send(ss->socket.load(), data + (length - left), left,
                                                              MSG_NOSIGNAL | MSG_DONTWAIT)
                                                       : -1;
            const int error = errno;
            if (reconnect != aErrNone) {
                failure = reconnect;
                break;
            } else if (sent >= 0) {
                left -= static_cast<size_t>(sent);
                progressed = sent > 0;
                if (progressed) ss->lastWriteNs.store(aspin::steadyNs(), std::memory_order_relaxed);
            } else if (error == EAGAIN || error == EWOULDBLOCK) {
                failure = aErrBusy;
            } else if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) {
                ss->flags.fetch_and(~kConnected);
                const aErr err = sSocketStreamReconnect(ss);
                failure = err == aErrNone ? aErrBusy : err;
                // A device that refuses the reconnect is gone for now (it may be
                // rebooting): retrying every 60 ms would only hold up the caller.
                if (err != aErrNone) break;
            } else {
                failure = aErrIO;
            }
        }
        // Every try that moved nothing counts, so that a peer that takes no
        // bytes still ends the write.
        tries = progressed ? 1 : tries + 1;
        if (left > 0 && tries < aSOCKET_MAX_SEND_RETRY) aTime_MSSleep(aSOCKET_RETRY_DELAY_MS);
    }
    if (left == 0) return aErrNone;
    aDebug_Printf(aDEBUG_LINK, "sSocketStreamWrite: %zu of %zu bytes unsent\n", left, length);
    return failure != aErrNone ? failure : aErrBusy;
}

uint32_t sSocketStreamReconnects(void* ref) {
    auto* ss = static_cast<SocketStream*>(ref);
    if (!aVALIDSS(ss)) return 0;
    const uint32_t connects = ss->connects.load();
    return connects > 0 ? connects - 1 : 0;
}

aErr sSocketStreamPut(const uint8_t* byte, void* ref) {
    return sSocketStreamWrite(byte, 1, ref);
}

aErr sSocketStreamDelete(void* ref) {
    auto* ss = static_cast<SocketStream*>(ref);
    if (!aVALIDSS(ss)) return aErrParam;
    {
        std::lock_guard<std::mutex> hold(ss->lock);
        if (ss->socket.load() > 0) sSocketStreamClose(ss);
        ss->flags.store(0);
        ss->check.store(0);
    }
    delete ss;
    return aErrNone;
}

}  // namespace

// A stopping link's wake: the read waiting in the receive returns at once
// (a receive-side shutdown tells the peer nothing and leaves writes, such as
// the route-off packet, going), and no later read waits. Only a link's stop
// calls it, and the stream is destroyed or replaced right after.
void sSocketStreamWake(void* ref) {
    auto* ss = static_cast<SocketStream*>(ref);
    if (!aVALIDSS(ss)) return;
    ss->woken.store(true, std::memory_order_release);
    // Shared use of the descriptor keeps a close from reusing its number
    // under the shutdown.
    std::shared_lock<std::shared_mutex> use(ss->descriptor);
    const int fd = ss->socket.load();
    if (fd > 0) shutdown(fd, SHUT_RD);
}

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream) {
    if (!stream) return aErrResource;
    *stream = nullptr;
    auto* ss = new (std::nothrow) SocketStream;
    if (!ss) return aErrResource;
    ss->port = port;
    ss->spin = aspin::severalProcessors();
    ss->address.sin_family = AF_INET;
    ss->address.sin_port = htons(port);
    ss->address.sin_addr.s_addr = address;
    ss->check.store(aVALIDSS_CHECK);
    aErr err;
    {
        std::lock_guard<std::mutex> hold(ss->lock);
        err = sSocketStreamReset(ss);
    }
    if (err == aErrNone) {
        *stream = aStream_Create(sSocketStreamGet, sSocketStreamPut, sSocketStreamWrite, sSocketStreamDelete, ss);
        if (*stream) {
            aStream_SetReconnectsProc(*stream, sSocketStreamReconnects);
            aStream_SetWakeProc(*stream, sSocketStreamWake);
            return aErrNone;
        }
    }
    sSocketStreamDelete(ss);
    return aErrResource;
}

namespace {

// A reset makes a fresh connection to the same address and port.
aErr sSocketStreamFactory(int32_t, int32_t address, int32_t port, aStream** stream) {
    return aStream_CreateSocket(static_cast<uint32_t>(address), static_cast<uint16_t>(port), stream);
}

}  // namespace

int32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port) {
    static std::once_flag registered;
    std::call_once(registered, [] { aLink_RegisterStreamFactory(kLinkTypeTCPIP, sSocketStreamFactory); });

    int32_t ident0 = static_cast<int32_t>(serialNumber);
    int32_t ident1 = static_cast<int32_t>(address);
    int32_t ident2 = port;
    int32_t id = 0;
    const aErr shared = sShareEntry(ident0, ident1, ident2, kLinkTypeTCPIP, kLinkMatchTrident, true, &id);
    if (shared == aErrBusy) {
        aDebug_Printf(0x1, "This device is already being used as a \"SERVER\". \nYou must connect by \"CLIENT\" ");
        return 0;
    }
    if (shared == aErrNone) return id;

    id = sCreate2(ident0, ident1, ident2, kLinkTypeTCPIP);
    if (!id)
        return 0;
    aStream* stream = nullptr;
    aErr err = aStream_CreateSocket(address, port, &stream);
    if (err == aErrNone && aLink_Init(id, stream) != id)
        err = aErrConnection;
    if (err == aErrNone)
        err = sChangeUseCountById(id, 1);
    if (err == aErrNone)
        err = aLink_Start(id);
    if (err != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}
