/*
 * Replaces a file's contents atomically. The bytes are written to a new hidden file in the same
 * directory, fsynced, closed and renamed over the target, and then the directory is fsynced.
 * tempPathFor builds candidate names from the process id and a process-wide counter, and writeAll
 * loops until every byte is written. If anything fails after the temporary file exists, that file
 * is unlinked and the target is left as it was.
 */
#include "AtomicFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Shared by all threads. fetch_add is atomic, so each call in this process gets its own suffix
// until the counter wraps.
std::atomic<unsigned> g_tempCounter{0};

// Hidden (leading dot) so that store listings skip a leftover from a crash.
std::string tempPathFor(const std::string& path) {
    size_t slash = path.rfind('/');
    // Keeps the trailing slash, so "a/b.dat" gives "a/" and a bare "b.dat" gives an empty prefix,
    // which puts the temporary file in the current directory. Keeping it in the target's directory
    // is what lets rename replace the file in one step.
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    char suffix[64];
    snprintf(suffix, sizeof(suffix), ".tmp-%ld-%u", static_cast<long>(getpid()), g_tempCounter.fetch_add(1));
    return dir + suffix;
}

// A short write advances p and writes the rest. EINTR retries the same call, and any other error
// returns false with errno left for the caller.
bool writeAll(int fd, const unsigned char* p, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

aErr AtomicFile_Write(const std::string& path, const void* data, size_t length, int* errnoOut) {
    if (errnoOut)
        *errnoOut = 0;
    if (path.empty() || (!data && length > 0)) {
        if (errnoOut)
            *errnoOut = EINVAL;
        return aErrParam;
    }
    std::string temp;
    int fd = -1;
    // O_EXCL refuses a name that already exists, such as a leftover from a crashed process whose
    // pid was reused. Only EEXIST moves on to the next counter value, for at most 16 names; any
    // other error stops at once.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = tempPathFor(path);
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        if (errnoOut)
            *errnoOut = errno;
        return aErrNotFound;
    }
    // The file is flushed before the rename so the path never names data that is only in the page
    // cache. && skips fsync when a write failed, so errno still describes that write.
    bool ok = writeAll(fd, static_cast<const unsigned char*>(data), length) && fsync(fd) == 0;
    int err = ok ? 0 : errno;
    // close can report a deferred write error. It replaces err only when nothing failed earlier,
    // so the first cause is kept.
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        if (errnoOut)
            *errnoOut = err;
        return aErrIO;
    }
    // Make the rename itself survive a power cut; a directory that cannot be
    // synced still holds the complete new file.
    size_t slash = path.rfind('/');
    // For "/f" slash is 0, so the directory is "/" rather than an empty string; for "a/f" it is
    // "a".
    std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash ? slash : 1);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return aErrNone;
}
