#include "zPlumbing.h"

#include <czmq.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {

// Servers of this process by the address and port they serve, with the
// in-process endpoint that reaches the same frontend.
std::mutex inprocLock;
std::map<std::pair<uint32_t, uint16_t>, std::string> inprocServers;

// A fresh in-process endpoint name. In-process endpoints move a frame by
// handing over a pointer, with no network stack and no I/O thread between.
std::string nextEndpoint(const char* kind) {
    static std::atomic<uint32_t> endpoints{0};
    return "inproc://vorlestan-" + std::string(kind) + "-" + std::to_string(endpoints.fetch_add(1));
}

}  // namespace

void zSys_Init() {
    static std::once_flag started;
    std::call_once(started, [] {
        // Before the library starts, so that it never takes the signals.
        zsys_handler_set(nullptr);
        zsys_init();
    });
}

bool zPair_Connect(zsock_t* bound, zsock_t* connected) {
    const std::string endpoint = nextEndpoint("pair");
    return zsock_bind(bound, "%s", endpoint.c_str()) == 0 && zsock_connect(connected, "%s", endpoint.c_str()) == 0;
}

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

void zActor_Finished(const void* record) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(record));
#else
    (void)record;
#endif
}

bool zActor_Stop(zactor_t** actor, int timeoutMs, const void* record) {
    if (!*actor) return true;
    zsock_t* pipe = zactor_sock(*actor);
    zsock_set_sndtimeo(pipe, timeoutMs);
    zsock_set_rcvtimeo(pipe, timeoutMs);
    bool confirmed = false;
    if (zstr_send(pipe, "$TERM") == 0) confirmed = zsock_wait(pipe) == 0;
    // Already confirmed (or given up): the destructor must not wait again.
    zsock_set_sndtimeo(pipe, 0);
    zsock_set_rcvtimeo(pipe, 0);
    zactor_destroy(actor);
#if defined(__SANITIZE_THREAD__)
    if (confirmed) __tsan_acquire(const_cast<void*>(record));
#else
    (void)record;
#endif
    return confirmed;
}

bool zInproc_Serve(zsock_t* frontend, uint32_t address, uint16_t port) {
    const std::string endpoint = nextEndpoint("server");
    if (zsock_bind(frontend, "%s", endpoint.c_str()) != 0) return false;
    std::lock_guard<std::mutex> guard(inprocLock);
    inprocServers[{address, port}] = endpoint;
    return true;
}

void zInproc_Unregister(uint32_t address, uint16_t port) {
    std::lock_guard<std::mutex> guard(inprocLock);
    inprocServers.erase({address, port});
}

std::string zInproc_Endpoint(uint32_t address, uint16_t port) {
    std::lock_guard<std::mutex> guard(inprocLock);
    auto it = inprocServers.find({address, port});
    return it == inprocServers.end() ? std::string() : it->second;
}
