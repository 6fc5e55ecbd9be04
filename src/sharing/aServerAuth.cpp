// CURVE authentication for the sharing servers of this process: one handler
// on the messaging library's process-wide authentication endpoint answers
// for every server, each under a domain of its own with its own directory
// of admitted client certificates.
#include <czmq.h>
#include <sys/stat.h>
#include <zmq.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "aDebugging.h"
#include "aServerInternal.h"
#include "aStream_ZeroMQClient.h"
#include "zPlumbing.h"

namespace aserver {

namespace {

// The endpoint the messaging library asks for every CURVE handshake.
const char* const kAuthEndpoint = "inproc://zeromq.zap.01";

// Register and unregister one at a time, so that a handler being stopped
// has let go of the endpoint before the next one binds it.
std::mutex lifeLock;
std::mutex authLock;
zactor_t* handler = nullptr;
// Admitted client certificates by domain; used under authLock.
std::map<std::string, zcertstore_t*> domains;

// True when the client key (32 bytes) is admitted in domain.
bool admitted(const std::string& domain, const uint8_t* key) {
    char text[41] = {};
    if (!zmq_z85_encode(text, key, 32)) return false;
    std::lock_guard<std::mutex> guard(authLock);
    auto it = domains.find(domain);
    return it != domains.end() && zcertstore_lookup(it->second, text) != nullptr;
}

// Answers one request: version, request id, domain, address, identity,
// mechanism, credentials.
void answer(zsock_t* socket) {
    zmsg_t* request = zmsg_recv(socket);
    if (!request) return;
    char* version = zmsg_popstr(request);
    zframe_t* id = zmsg_pop(request);
    char* domain = zmsg_popstr(request);
    char* address = zmsg_popstr(request);
    zframe_t* identity = zmsg_pop(request);
    char* mechanism = zmsg_popstr(request);
    zframe_t* key = zmsg_pop(request);
    const bool allowed = version && domain && mechanism && key && std::strcmp(version, "1.0") == 0 &&
                         std::strcmp(mechanism, "CURVE") == 0 && zframe_size(key) == 32 &&
                         admitted(domain, zframe_data(key));
    if (!allowed) aDebug_Printf(aDEBUG_SERVER, "CURVE client from %s refused\n", address ? address : "?");
    zmsg_t* reply = zmsg_new();
    zmsg_addstr(reply, "1.0");
    if (id)
        zmsg_append(reply, &id);
    else
        zmsg_addstr(reply, "");
    zmsg_addstr(reply, allowed ? "200" : "400");
    zmsg_addstr(reply, allowed ? "OK" : "No access");
    zmsg_addstr(reply, "");
    zmsg_addmem(reply, nullptr, 0);
    if (zmsg_send(&reply, socket) != 0) zmsg_destroy(&reply);
    zstr_free(&version);
    zstr_free(&domain);
    zstr_free(&address);
    zstr_free(&mechanism);
    zframe_destroy(&id);
    zframe_destroy(&identity);
    zframe_destroy(&key);
    zmsg_destroy(&request);
}

std::atomic<int> handlerRecord{0};

void handlerActor(zsock_t* pipe, void*) {
    zsock_t* socket = zsock_new(ZMQ_REP);
    const bool bound = socket && zsock_bind(socket, "%s", kAuthEndpoint) == 0;
    zpoller_t* poller = bound ? zpoller_new(pipe, socket, nullptr) : nullptr;
    zsock_signal(pipe, poller ? 0 : 1);
    if (poller) {
        zpoller_set_nonstop(poller, true);
        for (;;) {
            void* which = zpoller_wait(poller, SERVER_POLL_MS);
            zSysInterruptHandler_process();
            if (which == pipe) {
                zframe_t* frame = zframe_recv(pipe);
                zframe_destroy(&frame);
                break;
            }
            if (which == socket) answer(socket);
        }
    }
    zpoller_destroy(&poller);
    zsock_destroy(&socket);
    zActor_Finished(&handlerRecord);
}

}  // namespace

aErr authRegister(const std::string& domain, const std::string& clientsDirectory) {
    std::lock_guard<std::mutex> life(lifeLock);
    if (!handler) {
        // zactor_new returns once the handler has bound, or null when another
        // authenticator of this process holds the endpoint.
        handler = zactor_new(handlerActor, nullptr);
        if (!handler) {
            aDebug_Printf(aDEBUG_SERVER, "Could not start the CURVE authenticator\n");
            return aErrResource;
        }
    }
    zcertstore_t* store = zcertstore_new(clientsDirectory.c_str());
    if (!store) return aErrMemory;
    std::lock_guard<std::mutex> guard(authLock);
    zcertstore_t*& slot = domains[domain];
    zcertstore_destroy(&slot);
    slot = store;
    return aErrNone;
}

void authUnregister(const std::string& domain) {
    std::lock_guard<std::mutex> life(lifeLock);
    zactor_t* stopping = nullptr;
    {
        std::lock_guard<std::mutex> guard(authLock);
        auto it = domains.find(domain);
        if (it == domains.end()) return;
        zcertstore_destroy(&it->second);
        domains.erase(it);
        if (domains.empty()) {
            stopping = handler;
            handler = nullptr;
        }
    }
    // Outside authLock: the handler may be waiting for it to answer a request.
    if (stopping && !zActor_Stop(&stopping, SERVER_STOP_TIMEOUT_MS, &handlerRecord))
        aDebug_Printf(aDEBUG_SERVER, "CURVE authenticator did not stop\n");
}

}  // namespace aserver
