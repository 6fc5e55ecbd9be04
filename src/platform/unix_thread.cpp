/*
 * Creates and joins pthreads behind heap handles, with a process-wide hook that makes chosen
 * creations fail for tests. The hook's state is a skip count and a refusal count, guarded by one
 * std::mutex and consumed by creations.
 */
#include "unix_thread.h"

#include <cerrno>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

#include <mutex>

struct aThread {
    pthread_t thread;
};

namespace {

std::mutex sRefusalMutex;
int sRefusalSkip = 0;
int sRefusalCount = 0;

// After RefuseCreations(1, 2), the next creation passes, the two after it are refused, then all
// pass.
bool refused() {
    std::lock_guard<std::mutex> hold(sRefusalMutex);
    if (sRefusalCount == 0) return false;
    if (sRefusalSkip > 0) {
        --sRefusalSkip;
        return false;
    }
    --sRefusalCount;
    return true;
}

}  // namespace

void aThread_RefuseCreations(int skip, int count) {
    std::lock_guard<std::mutex> hold(sRefusalMutex);
    sRefusalSkip = skip > 0 ? skip : 0;
    sRefusalCount = count > 0 ? count : 0;
}

aThread* aThread_Create(aThreadProc procedure, void* argument) {
    // A null procedure returns before refused(), so it uses up no skip or refusal.
    if (!procedure || refused()) return nullptr;
    auto* handle = static_cast<aThread*>(std::malloc(sizeof(aThread)));
    if (!handle) return nullptr;
    if (pthread_create(&handle->thread, nullptr, procedure, argument) != 0) {
        std::free(handle);
        return nullptr;
    }
    return handle;
}

int aThread_Destroy(aThread** thread) {
    if (!thread || !*thread) return EINVAL;
    // The handle is freed even when the join fails; the procedure's return value is discarded.
    const int result = pthread_join((*thread)->thread, nullptr);
    std::free(*thread);
    *thread = nullptr;
    return result;
}

void aThread_Yield() {
    usleep(5);
}
