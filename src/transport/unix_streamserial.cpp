#include "unix_streamserial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "aDebugging.h"
#include "aSpinWait.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aStream_CobsEncoding.h"
#include "unix_time.h"

namespace {

constexpr speed_t kSpeeds[aSERIAL_BAUD_COUNT] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
constexpr uint32_t kRates[aSERIAL_BAUD_COUNT] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr size_t kReadBufferSize = 256;

// The reader side owns the read buffer; the descriptor is fixed between
// open and delete, so reads and writes may run on two threads.
struct SerialStream {
    uint32_t baudIndex = 0;
    char path[aSERIAL_PATH_MAX + 1] = {};
    int fd = 0;
    termios original{};
    termios applied{};
    std::atomic<uint16_t> check{0};
    uint8_t readBuffer[kReadBufferSize] = {};
    size_t readLength = 0;
    size_t readIndex = 0;
    // When the last write went out (steady nanoseconds), from whichever
    // thread wrote, and whether a read may look again before it waits
    // (aSERIAL_SPIN_NS).
    std::atomic<int64_t> lastWriteNs{0};
    bool spin = false;
};

bool aVALIDSS(const SerialStream* ss) {
    return ss && ss->check.load() == aVALIDSS_SERIAL_CHECK;
}

aErr openError(int error) {
    switch (error) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
        return aErrNotFound;
    case EACCES:
    case EPERM:
        return aErrPermission;
    default:
        return aErrIO;
    }
}

void closePort(SerialStream* ss) {
    if (ss->fd <= 0) return;
    tcsetattr(ss->fd, TCSANOW, &ss->original);
    close(ss->fd);
    ss->fd = 0;
}

}  // namespace

aErr aSerial_MakeRawSettings(termios* settings, uint32_t baudIndex, bool parity, uint32_t dataBits,
                             uint32_t stopBits) {
    if (!settings || dataBits > 1 || stopBits > 1) return aErrParam;
    settings->c_iflag = IGNBRK | (parity ? IGNPAR | INPCK : 0);
    settings->c_oflag = 0;
    settings->c_lflag = 0;
    settings->c_cflag = CREAD | CLOCAL | (parity ? PARENB : 0) | (dataBits == 0 ? CS8 : CS7) |
                        (stopBits == 1 ? CSTOPB : 0);
    const speed_t speed = baudIndex < aSERIAL_BAUD_COUNT ? kSpeeds[baudIndex] : B0;
    cfsetispeed(settings, speed);
    cfsetospeed(settings, speed);
    // Reads return at once with what is there; the wait is ours (sSerialGet).
    settings->c_cc[VMIN] = 0;
    settings->c_cc[VTIME] = 0;
    return aErrNone;
}

namespace {

aErr sStreamOpenSerial(SerialStream* ss, bool parity, uint32_t dataBits, uint32_t stopBits) {
    const int fd = open(ss->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        aDebug_Printf(aDEBUG_LINK, "sStreamOpenSerial: open %s failed (%d)\n", ss->path, error);
        return openError(error);
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || tcgetattr(fd, &ss->original) != 0) {
        close(fd);
        return aErrIO;
    }
    ss->applied = ss->original;
    aErr err = aSerial_MakeRawSettings(&ss->applied, ss->baudIndex, parity, dataBits, stopBits);
    if (err == aErrNone && (tcsetattr(fd, TCSANOW, &ss->applied) != 0 || tcflush(fd, TCIOFLUSH) != 0))
        err = aErrIO;
    if (err != aErrNone) {
        tcsetattr(fd, TCSANOW, &ss->original);
        close(fd);
        return err;
    }
    ss->fd = fd;
    ss->spin = aspin::severalProcessors();
    return aErrNone;
}

// One read into the buffer: the byte count, 0 for none, -errno on failure.
ssize_t fill(SerialStream* ss) {
    const ssize_t got = read(ss->fd, ss->readBuffer, kReadBufferSize);
    if (got < 0) return errno == EAGAIN || errno == EINTR ? 0 : -errno;
    ss->readLength = static_cast<size_t>(got);
    ss->readIndex = 0;
    return got;
}

aErr sSerialGet(uint8_t* byte, void* ref) {
    auto* ss = static_cast<SerialStream*>(ref);
    if (!aVALIDSS(ss) || !byte) return aErrParam;
    if (ss->readIndex >= ss->readLength) {
        const bool replyDue =
            aspin::steadyNs() - ss->lastWriteNs.load(std::memory_order_relaxed) < aSERIAL_ACTIVE_NS;
        // On one processor the device has not run since the request went
        // out, so its answer is not here yet: the wait comes first, not a
        // read in vain.
        ssize_t got = replyDue && !ss->spin ? 0 : fill(ss);
        if (got == 0 && ss->spin && replyDue)
            aspin::spinFor(aSERIAL_SPIN_NS, [&] { return (got = fill(ss)) != 0; });
        if (got == 0) {
            pollfd watch{ss->fd, POLLIN, 0};
            const int ready = poll(&watch, 1, aSERIAL_READ_WAIT_MS);
            got = ready > 0 ? fill(ss) : 0;
            if (ready > 0 && got == 0 && (watch.revents & (POLLHUP | POLLERR))) got = -EIO;
        }
        if (got < 0) {
            // A port that has gone (a hung-up line) fails every read at once;
            // pausing keeps a reader that retries from spinning.
            aTime_MSSleep(aSERIAL_READ_WAIT_MS);
            return aErrIO;
        }
        if (got == 0) return aErrNotReady;
    }
    *byte = ss->readBuffer[ss->readIndex++];
    return aErrNone;
}

aErr sSerialWrite(const uint8_t* data, size_t length, void* ref) {
    auto* ss = static_cast<SerialStream*>(ref);
    if (!aVALIDSS(ss) || (!data && length)) return aErrParam;
    if (length == 0) return aErrNone;
    ssize_t sent;
    do {
        sent = write(ss->fd, data, length);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(length)) return aErrIO;
    ss->lastWriteNs.store(aspin::steadyNs(), std::memory_order_relaxed);
    // Waiting for the line to take the bytes paces the writer at the line speed.
    return tcdrain(ss->fd) == 0 ? aErrNone : aErrIO;
}

aErr sSerialPut(const uint8_t* byte, void* ref) {
    return sSerialWrite(byte, 1, ref);
}

aErr sSerialDelete(void* ref) {
    auto* ss = static_cast<SerialStream*>(ref);
    if (!aVALIDSS(ss)) return aErrParam;
    closePort(ss);
    ss->check.store(0);
    delete ss;
    return aErrNone;
}

// Makes and opens the port record; null with *err set on failure.
SerialStream* openSerial(const char* portPath, uint32_t baudIndex, bool parity, uint32_t dataBits, uint32_t stopBits,
                         aStream** stream, aErr* err) {
    *err = aErrResource;
    if (stream) *stream = nullptr;
    if (dataBits > 1 || stopBits > 1 || !portPath || !stream || std::strlen(portPath) > aSERIAL_PATH_MAX)
        return nullptr;
    auto* ss = new (std::nothrow) SerialStream;
    if (!ss) return nullptr;
    ss->baudIndex = baudIndex;
    std::strcpy(ss->path, portPath);
    ss->check.store(aVALIDSS_SERIAL_CHECK);
    *err = sStreamOpenSerial(ss, parity, dataBits, stopBits);
    if (*err != aErrNone) {
        ss->check.store(0);
        delete ss;
        return nullptr;
    }
    return ss;
}

}  // namespace

uint32_t aSerial_BaudRate(uint32_t baudIndex) {
    return baudIndex < aSERIAL_BAUD_COUNT ? kRates[baudIndex] : 0;
}

int32_t aSerial_BaudIndex(uint32_t baudRate) {
    for (int32_t i = 0; i < aSERIAL_BAUD_COUNT; ++i)
        if (kRates[i] == baudRate) return i;
    return -1;
}

aErr aStream_CreateSerial(const char* portPath, uint32_t baudIndex, bool parity, uint32_t dataBits, uint32_t stopBits,
                          aStream** stream) {
    aErr err;
    SerialStream* ss = openSerial(portPath, baudIndex, parity, dataBits, stopBits, stream, &err);
    if (!ss) return err;
    *stream = aStream_Create(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, ss);
    if (*stream) return aErrNone;
    sSerialDelete(ss);
    return aErrResource;
}

aErr aStream_CreateSerial_Packetized(const char* portPath, uint32_t baudIndex, bool parity, uint32_t dataBits,
                                     uint32_t stopBits, aStream** stream) {
    aErr err;
    SerialStream* ss = openSerial(portPath, baudIndex, parity, dataBits, stopBits, stream, &err);
    if (!ss) return err;
    err = aStream_CreateCobsEncoding(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, ss, stream);
    if (err != aErrNone) sSerialDelete(ss);
    return err;
}

namespace {

struct PortSetting {
    std::string path;
    uint32_t baudIndex;
};

// The link table keeps only the serial number of a serial link; a reset
// finds the port it was opened on here.
std::mutex sPortsMutex;
std::map<int32_t, PortSetting> sPorts;

aErr sSerialStreamFactory(int32_t serialNumber, int32_t, int32_t, aStream** stream) {
    PortSetting port;
    {
        std::lock_guard<std::mutex> hold(sPortsMutex);
        const auto found = sPorts.find(serialNumber);
        if (found == sPorts.end()) return aErrNotFound;
        port = found->second;
    }
    return aStream_CreateSerial_Packetized(port.path.c_str(), port.baudIndex, false, 0, 0, stream);
}

}  // namespace

int32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate) {
    static std::once_flag registered;
    std::call_once(registered, [] { aLink_RegisterStreamFactory(kLinkTypeSerial, sSerialStreamFactory); });

    const int32_t baudIndex = aSerial_BaudIndex(baudRate);
    if (!portName || baudIndex < 0) return 0;
    const int32_t ident0 = static_cast<int32_t>(serialNumber);
    int32_t id = 0;
    // A serial link is shared with every creator, served or not.
    if (sShareEntry(ident0, 0, 0, kLinkTypeSerial, kLinkMatchIdentifier, false, &id) == aErrNone) return id;

    id = sCreate(ident0, 0, kLinkTypeSerial);
    if (!id) return 0;
    aStream* stream = nullptr;
    aErr err = aStream_CreateSerial_Packetized(portName, static_cast<uint32_t>(baudIndex), false, 0, 0, &stream);
    if (err == aErrNone && aLink_Init(id, stream) != id) err = aErrConnection;
    if (err == aErrNone) {
        {
            std::lock_guard<std::mutex> hold(sPortsMutex);
            sPorts[ident0] = PortSetting{portName, static_cast<uint32_t>(baudIndex)};
        }
        err = sChangeUseCountById(id, 1);
    }
    if (err == aErrNone) err = aLink_Start(id);
    if (err != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}
