#include "DeviceLock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "BuildPath.h"
#include "aDirectory.h"

DeviceLock::DeviceLock(const std::string& store_directory, uint32_t serial) {
    char name[9];
    snprintf(name, sizeof name, "%08X", serial);
    const std::string path = BuildPath(store_directory.c_str(), name, nullptr);
    // Only the directory: a run that fails before it reaches the device
    // leaves no settings behind.
    if (aDirectory_Ensure(store_directory.c_str(), 0755) != aErrNone ||
        aDirectory_Ensure(path.c_str(), 0755) != aErrNone) {
        m_failure = "cannot make " + path;
        return;
    }
    m_fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0) {
        m_failure = path + ": " + strerror(errno);
        return;
    }
    int result;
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
