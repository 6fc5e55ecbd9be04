#include "unix_thread.h"

#include <cerrno>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

struct aThread {
    pthread_t thread;
};

aThread* aThread_Create(aThreadProc procedure, void* argument) {
    if (!procedure) return nullptr;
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
    const int result = pthread_join((*thread)->thread, nullptr);
    std::free(*thread);
    *thread = nullptr;
    return result;
}

void aThread_Yield() {
    usleep(5);
}
