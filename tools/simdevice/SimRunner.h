#pragma once
#include <atomic>
#include <memory>
#include <thread>

#include "SimDevice.h"

namespace sim {

// Writes every byte to fd (a socket or any other descriptor); gives up
// quietly when the peer is gone.
void writeAll(int fd, const uint8_t* bytes, size_t length);

// Runs a device on file descriptors in its own thread: bytes read from
// inFd are fed to the device, its output is written to outFd, heartbeats
// are ticked in between. The runner owns the descriptors and closes them.
class SimRunner {
public:
    SimRunner(SimDevice& device, int inFd, int outFd);
    ~SimRunner();
    SimRunner(const SimRunner&) = delete;
    SimRunner& operator=(const SimRunner&) = delete;

    // Ends the thread promptly; idempotent.
    void stop();

    // True once the host closed its end or a read failed.
    bool disconnected() const { return m_disconnected.load(); }

    // Runs in the calling thread until the host disconnects or one of the
    // stop descriptors becomes readable (it is left unread).
    static void runBlocking(SimDevice& device, int inFd, int stopFd = -1, int stopFd2 = -1);

private:
    void loop();

    SimDevice& m_device;
    int m_inFd;
    int m_outFd;
    int m_stopPipe[2] = {-1, -1};
    std::atomic<bool> m_disconnected{false};
    std::thread m_thread;
};

// A device running on one end of a fresh socket pair; hostFd() is the other
// end, owned by the caller (a host stream takes it over).
class SimSocketPair {
public:
    explicit SimSocketPair(const SimSettings& settings = {});
    ~SimSocketPair();
    SimSocketPair(const SimSocketPair&) = delete;
    SimSocketPair& operator=(const SimSocketPair&) = delete;

    SimDevice& device() { return m_device; }
    // The host's end; -1 when the pair could not be made.
    int hostFd() const { return m_hostFd; }
    // Stops the device and closes its end, as a device that goes away.
    void disconnect() { m_runner.reset(); }

private:
    SimDevice m_device;
    int m_hostFd = -1;
    std::unique_ptr<SimRunner> m_runner;
};

}  // namespace sim
