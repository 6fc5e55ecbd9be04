#include "DeviceLock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BuildPath.h"
#include "Log.h"
#include "aDirectory.h"

namespace {

// flock without waiting: 0 held, EWOULDBLOCK busy, else the error.
int lockNow(int fd) {
    int result;
    while ((result = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return result == 0 ? 0 : errno;
}

// The lock file in directory, made when missing: by every user alike in a
// shared directory, so it is opened for reading only (enough for flock) and
// an existing file is opened without O_CREAT, which a sticky directory
// refuses for another user's file.
int openLockFile(const std::string& directory, bool shared, const char* name) {
    if (mkdir(directory.c_str(), shared ? 01777 : 0700) == 0) {
        // The umask took bits away.
        if (shared)
            chmod(directory.c_str(), 01777);
    } else if (errno != EEXIST) {
        return -1;
    }
    const std::string path = directory + "/" + name;
    for (int tries = 0; tries < 3; ++tries) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

}  // namespace

std::vector<std::string> DeviceLock::HostLockDirectories() {
    std::vector<std::string> directories;
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        directories.push_back(std::string(runtime) + "/vorlestan-updater");
    directories.push_back("/run/lock/vorlestan-updater");
    directories.push_back("/tmp/vorlestan-updater");
    return directories;
}

DeviceLock::DeviceLock(const std::string& store_directory, uint32_t serial) {
    char name[9];
    snprintf(name, sizeof name, "%08X", serial);
    const std::string lockName = std::string(name) + ".lock";
    const std::vector<std::string> directories = HostLockDirectories();
    for (size_t i = 0; i < directories.size() && m_hostFd < 0; ++i)
        m_hostFd = openLockFile(directories[i], i > 0, lockName.c_str());
    if (m_hostFd < 0) {
        // The store's lock still keeps runs on one store apart.
        Log::log(DEBUG_Updater, "No lock directory outside the store can hold %s\n", lockName.c_str());
    } else if (int error = lockNow(m_hostFd); error == EWOULDBLOCK) {
        m_state = BUSY;
        return;
    } else if (error != 0) {
        Log::log(DEBUG_Updater, "Cannot lock %s: %s\n", lockName.c_str(), strerror(error));
    }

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
    const int error = lockNow(m_fd);
    if (error == 0)
        m_state = HELD;
    else if (error == EWOULDBLOCK)
        m_state = BUSY;
    else
        m_failure = path + ": " + strerror(error);
}

DeviceLock::~DeviceLock() {
    if (m_fd >= 0)
        close(m_fd);
    if (m_hostFd >= 0)
        close(m_hostFd);
}

PortLock::PortLock(const std::string& port) {
    // A link and the device it points at are one port.
    std::string name = port;
    char resolved[PATH_MAX];
    if (!port.empty() && port[0] == '/' && realpath(port.c_str(), resolved))
        name = resolved;
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            c = '_';
    const std::string lockName = "port-" + name + ".lock";
    const std::vector<std::string> directories = DeviceLock::HostLockDirectories();
    for (size_t i = 0; i < directories.size() && m_fd < 0; ++i)
        m_fd = openLockFile(directories[i], i > 0, lockName.c_str());
    if (m_fd < 0) {
        Log::log(DEBUG_Updater, "No lock directory can hold %s\n", lockName.c_str());
        return;
    }
    if (int error = lockNow(m_fd); error == EWOULDBLOCK)
        m_busy = true;
    else if (error != 0)
        Log::log(DEBUG_Updater, "Cannot lock %s: %s\n", lockName.c_str(), strerror(error));
}

PortLock::~PortLock() {
    if (m_fd >= 0)
        close(m_fd);
}
