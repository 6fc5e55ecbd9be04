/*
 * Wraps a pthread mutex with a fixed-size name in a calloc'ed record, and maps each operation's
 * pthread return code onto an aErr value. Create checks the name length before allocating, and
 * Destroy frees the record whatever pthread answers.
 */
#include "unix_mutex.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace {

constexpr size_t kMaxName = 255;

}  // namespace

struct aMutex {
    pthread_mutex_t mutex;
    // calloc zeroes the record, so copying only the name's characters leaves it NUL-terminated,
    // and a null name stays empty.
    char name[kMaxName + 1];
};

aMutex* aMutex_Create(const char* name) {
    const size_t length = name ? std::strlen(name) : 0;
    // A 255-character name fits; 256 gives null before any allocation.
    if (length > kMaxName) return nullptr;
    auto* record = static_cast<aMutex*>(std::calloc(1, sizeof(aMutex)));
    if (!record) return nullptr;
    // Default attributes are used; EDEADLK from a relock by the owner arrives only for mutex types
    // that check for it, and maps to aErrDuplicate.
    if (pthread_mutex_init(&record->mutex, nullptr) != 0) {
        std::free(record);
        return nullptr;
    }
    if (length) std::memcpy(record->name, name, length);
    return record;
}

const char* aMutex_Identifier(const aMutex* mutex) {
    return mutex ? mutex->name : nullptr;
}

aErr aMutex_Lock(aMutex* mutex) {
    if (!mutex) return aErrParam;
    switch (pthread_mutex_lock(&mutex->mutex)) {
        case 0: return aErrNone;
        case EINVAL: return aErrParam;
        case EDEADLK: return aErrDuplicate;
        default: return aErrUnknown;
    }
}

aErr aMutex_TryLock(aMutex* mutex) {
    if (!mutex) return aErrParam;
    switch (pthread_mutex_trylock(&mutex->mutex)) {
        case 0: return aErrNone;
        case EINVAL: return aErrParam;
        case EBUSY: return aErrBusy;
        default: return aErrUnknown;
    }
}

aErr aMutex_Unlock(aMutex* mutex) {
    if (!mutex) return aErrParam;
    switch (pthread_mutex_unlock(&mutex->mutex)) {
        case 0: return aErrNone;
        case EINVAL: return aErrParam;
        // EPERM comes when the caller does not own the mutex, for mutex types that check
        // ownership.
        case EPERM: return aErrPermission;
        default: return aErrUnknown;
    }
}

aErr aMutex_Destroy(aMutex** mutex) {
    if (!mutex || !*mutex) return aErrParam;
    aErr result;
    // EBUSY means the mutex is still locked or awaited; the record is freed anyway, so it must not
    // be used after any result.
    switch (pthread_mutex_destroy(&(*mutex)->mutex)) {
        case 0: result = aErrNone; break;
        case EINVAL: result = aErrParam; break;
        case EBUSY: result = aErrBusy; break;
        case EAGAIN: result = aErrResource; break;
        default: result = aErrUnknown; break;
    }
    std::free(*mutex);
    *mutex = nullptr;
    return result;
}
