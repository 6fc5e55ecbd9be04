#pragma once
#include <cstdint>
#include <string>

// An exclusive flock on a device's store directory, held for the whole of an
// update so that two Updater runs never change one device at once. The lock
// belongs to the open directory, so it is given up when this object goes,
// or when the process ends however it ends.
class DeviceLock {
public:
    enum State { HELD, BUSY, FAILED };

    // Makes the device's directory under store_directory when it is missing
    // and tries to lock it without waiting.
    DeviceLock(const std::string& store_directory, uint32_t serial);
    ~DeviceLock();
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    State state() const { return m_state; }
    // Why the lock could not be taken (FAILED).
    const std::string& failure() const { return m_failure; }

private:
    int m_fd = -1;
    State m_state = FAILED;
    std::string m_failure;
};
