#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Exclusive flocks held for the whole of an update so that two Updater runs
// never change one device at once: one on the device's directory in the
// store, and one that does not depend on the store, on the file SERIAL.lock
// in the host's lock directory (see HostLockDirectories), so that runs with
// different stores (-i) keep off each other's devices too. The locks belong
// to the open files, so they are given up when this object goes, or when the
// process ends however it ends.
class DeviceLock {
public:
    enum State { HELD, BUSY, FAILED };

    // Makes the device's directory under store_directory when it is missing
    // and tries to take both locks without waiting.
    DeviceLock(const std::string& store_directory, uint32_t serial);
    ~DeviceLock();
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    // BUSY when another run holds either lock; FAILED when the store's lock
    // could not be taken (the host lock is then held, or could not be made
    // anywhere either).
    State state() const { return m_state; }
    // Why the store's lock could not be taken (FAILED).
    const std::string& failure() const { return m_failure; }

    // Where the host lock is looked for, in order; the first directory that
    // can hold it is used: $XDG_RUNTIME_DIR/vorlestan-updater when that
    // variable is set, /run/lock/vorlestan-updater, /tmp/vorlestan-updater.
    static std::vector<std::string> HostLockDirectories();

private:
    int m_fd = -1;
    int m_hostFd = -1;
    State m_state = FAILED;
    std::string m_failure;
};

// The lock of one recovery port (a serial device path, or "USB:1-2.3"),
// held while a recovery uses it, so that two runs never talk to one boot
// ROM at once: a file named after the port in the host's lock directory.
class PortLock {
public:
    explicit PortLock(const std::string& port);
    ~PortLock();
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

    // False only when another recovery holds the port; a lock that cannot
    // be made anywhere does not stop the recovery.
    bool held() const { return !m_busy; }

private:
    int m_fd = -1;
    bool m_busy = false;
};
