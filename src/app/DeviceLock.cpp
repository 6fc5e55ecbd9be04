/*
 * Holds an exclusive flock on a device's directory in the updater store for as long as the object
 * lives. The state is HELD when the lock is taken and BUSY when it is already held; otherwise
 * m_failure says why. The destructor's close releases the lock.
 */
#include "DeviceLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

#include "UpdaterStore.h"

DeviceLock::DeviceLock(const std::string& store_directory, uint32_t serial) {
    std::string path;
    try {
        UpdaterStore store(store_directory.c_str());
        path = store.AddDevice(serial).FullPath();
    } catch (const std::runtime_error& e) {
        m_failure = e.what();
        return;
    }
    m_fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0) {
        m_failure = path + ": " + strerror(errno);
        return;
    }
    int result;
    // A call interrupted by a signal is retried; LOCK_NB makes a held lock fail at once with
    // EWOULDBLOCK instead of waiting.
    while ((result = flock(m_fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (result == 0) {
        m_state = HELD;
    } else if (errno == EWOULDBLOCK) {
        m_state = BUSY;
    } else {
        m_failure = path + ": " + strerror(errno);
    }
}

DeviceLock::~DeviceLock() {
    if (m_fd >= 0)
        close(m_fd);
}
