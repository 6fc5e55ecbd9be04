#include "aStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <mutex>
#include <new>

#include "aDebugging.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aStreamInternal.h"
#include "unix_time.h"
#include "zPlumbing.h"

namespace {

const int kPollMs = 1000;
const int kStopTimeoutMs = 250;
const int kSendRetries = 100;
const int kMaxServerFrame = 8192;

struct ClientStream {
    zsock_t* remote = nullptr;
    // Outgoing: the writer sends on the bound end, the broker reads the other.
    zsock_t* outBound = nullptr;
    zsock_t* outConnected = nullptr;
    // Incoming: the broker writes the connected end, the reader reads the bound one.
    zsock_t* inBound = nullptr;
    zsock_t* inConnected = nullptr;
    // Wake: a stopping link sends on the connected end (under wakeLock) to
    // end the reader's wait, which polls the bound end too.
    zsock_t* wakeBound = nullptr;
    zsock_t* wakeConnected = nullptr;
    std::mutex wakeLock;
    zpoller_t* poller = nullptr;
    zactor_t* broker = nullptr;
    zframe_t* frame = nullptr;
    size_t index = 0;
};

std::mutex sigintMutex;
bool sigintLatch = false;

std::atomic<int32_t> clientCount{0};

// CURVE settings of client streams by server address and port.
struct Curve {
    std::string certificate;
    std::string serverKey;
};
std::mutex curveLock;
std::map<std::pair<uint32_t, uint16_t>, Curve> curves;

// Applies the CURVE settings for this server, if any; false when they are
// set but cannot be applied.
bool applyCurve(zsock_t* remote, uint32_t address, uint16_t port) {
    Curve curve;
    {
        std::lock_guard<std::mutex> guard(curveLock);
        auto it = curves.find({address, port});
        if (it == curves.end()) return true;
        curve = it->second;
    }
    zcert_t* certificate = zcert_load(curve.certificate.c_str());
    if (!certificate) return false;
    zcert_apply(certificate, remote);
    zcert_destroy(&certificate);
    zsock_set_curve_serverkey(remote, curve.serverKey.c_str());
    return true;
}

// Sends without waiting, retrying a full queue for up to kSendRetries ms;
// false when the frame was lost.
bool sendRetrying(zsock_t* socket, const void* bytes, size_t size) {
    zframe_t* frame = zframe_new(bytes, size);
    if (!frame) return false;
    for (int attempt = 0; attempt < kSendRetries; ++attempt) {
        if (zframe_send(&frame, socket, ZFRAME_DONTWAIT | ZFRAME_REUSE) == 0) {
            zframe_destroy(&frame);
            return true;
        }
        aTime_MSSleep(1);
    }
    zframe_destroy(&frame);
    return false;
}

void brokerTask(zsock_t* pipe, void* args) {
    ClientStream* client = static_cast<ClientStream*>(args);
    zpoller_t* poller = zpoller_new(pipe, client->remote, client->outConnected, nullptr);
    zsock_signal(pipe, poller ? 0 : 1);
    if (!poller) return;
    zpoller_set_nonstop(poller, true);
    for (;;) {
        void* which = zpoller_wait(poller, kPollMs);
        zSysInterruptHandler_process();
        if (which == pipe) {
            zframe_t* frame = zframe_recv(pipe);
            zframe_destroy(&frame);
            aDebug_Printf(aDEBUG_CLIENT, "Client task exit\n");
            break;
        }
        if (which != client->remote && which != client->outConnected) continue;
        zframe_t* frame = zframe_recv(static_cast<zsock_t*>(which));
        if (!frame) continue;
        if (which == client->remote) {
            // An empty frame is the server asking whether this client is
            // still there, which its arrival answered.
            if (zframe_size(frame) == 0) {
                zframe_destroy(&frame);
                continue;
            }
            if (!sendRetrying(client->inConnected, zframe_data(frame), zframe_size(frame)))
                aDebug_Printf(aDEBUG_CLIENT, "Client send error Frontend->incomming: %d\n", zmq_errno());
        } else if (zframe_send(&frame, client->remote, ZFRAME_DONTWAIT | ZFRAME_REUSE) != 0) {
            aDebug_Printf(aDEBUG_CLIENT, "Client send error Frontend->client: %d\n", zmq_errno());
        }
        zframe_destroy(&frame);
    }
    zpoller_destroy(&poller);
    zActor_Finished(client);
}

bool validClient(const ClientStream* client) { return client && client->remote; }

aErr clientGet(uint8_t* byte, void* ref) {
    ClientStream* client = static_cast<ClientStream*>(ref);
    if (!validClient(client) || !byte) return aErrParam;
    if (!client->frame) {
        void* which = zpoller_wait(client->poller, kPollMs);
        if (!which) return zpoller_expired(client->poller) ? aErrNotReady : aErrUnknown;
        if (which == client->wakeBound) {
            zframe_t* wake = zframe_recv(client->wakeBound);
            zframe_destroy(&wake);
            return aErrNotReady;
        }
        if (which != client->inBound) return aErrUnknown;
        client->frame = zframe_recv(client->inBound);
        if (!client->frame) return aErrIO;
        client->index = 0;
    }
    const size_t size = zframe_size(client->frame);
    if (size == 0) {
        zframe_destroy(&client->frame);
        return aErrIndexRange;
    }
    *byte = zframe_data(client->frame)[client->index++];
    if (client->index >= size) zframe_destroy(&client->frame);
    return aErrNone;
}

aErr clientPut(const uint8_t*, void*) { return aErrUnimplemented; }

void clientWake(void* ref) {
    ClientStream* client = static_cast<ClientStream*>(ref);
    if (!validClient(client)) return;
    std::lock_guard<std::mutex> guard(client->wakeLock);
    const uint8_t wake = 0;
    zframe_t* frame = zframe_new(&wake, 1);
    if (zframe_send(&frame, client->wakeConnected, ZFRAME_DONTWAIT) != 0) zframe_destroy(&frame);
}

aErr clientWrite(const uint8_t* data, size_t length, void* ref) {
    ClientStream* client = static_cast<ClientStream*>(ref);
    if (!validClient(client) || (!data && length)) return aErrParam;
    // The server takes one packet per frame, so a pooled batch goes out as
    // one frame per packet. A lost frame is not reported: the request times
    // out above.
    size_t at = 0;
    do {
        size_t size = length - at;
        if (size >= 2 && 2u + data[at + 1] <= size) size = 2u + data[at + 1];
        if (!sendRetrying(client->outBound, data + at, size))
            aDebug_Printf(aDEBUG_CLIENT, "--Client send error outgoing->frontend: %d\n", zmq_errno());
        at += size;
    } while (at < length);
    return aErrNone;
}

void releaseClient(ClientStream* client) {
    if (!zActor_Stop(&client->broker, kStopTimeoutMs, client)) {
        // The broker may still use the sockets; leaving them is safer than
        // freeing them under it.
        aDebug_Printf(aDEBUG_CLIENT, "client broker did not stop; its resources are left\n");
        return;
    }
    zpoller_destroy(&client->poller);
    zsock_destroy(&client->remote);
    zsock_destroy(&client->outBound);
    zsock_destroy(&client->outConnected);
    zsock_destroy(&client->inBound);
    zsock_destroy(&client->inConnected);
    zsock_destroy(&client->wakeBound);
    zsock_destroy(&client->wakeConnected);
    zframe_destroy(&client->frame);
    delete client;
}

aErr clientDelete(void* ref) {
    ClientStream* client = static_cast<ClientStream*>(ref);
    if (!client) return aErrParam;
    releaseClient(client);
    return aErrNone;
}

aErr makePair(zsock_t** bound, zsock_t** connected, const char* what) {
    *bound = zsock_new_dealer(nullptr);
    *connected = zsock_new_dealer(nullptr);
    if (!*bound || !*connected) return aErrMemory;
    if (!zPair_Connect(*bound, *connected)) {
        aDebug_Printf(aDEBUG_CLIENT, "client: %s connecting fail\n", what);
        return aErrConnection;
    }
    return aErrNone;
}

aErr clientStreamFactory(int32_t address, int32_t port, int32_t, aStream** stream) {
    return aStream_CreateClient(static_cast<uint32_t>(address), static_cast<uint16_t>(port), stream);
}

}  // namespace

void zSysInterruptHandler_process() {
    if (!zsys_interrupted) return;
    std::lock_guard<std::mutex> guard(sigintMutex);
    if (sigintLatch) return;
    sigintLatch = true;
    // The messaging library's handler only set its flag; give the signal
    // back to whatever handling the program installed, once.
    zsys_handler_reset();
    kill(getpid(), SIGINT);
    zsys_handler_set(nullptr);
}

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream) {
    if (!stream) return aErrParam;
    *stream = nullptr;
    zSys_Init();
    ClientStream* client = new (std::nothrow) ClientStream;
    if (!client) return aErrMemory;
    aErr err = makePair(&client->outBound, &client->outConnected, "outgoing");
    if (err == aErrNone) err = makePair(&client->inBound, &client->inConnected, "incoming");
    if (err == aErrNone) err = makePair(&client->wakeBound, &client->wakeConnected, "wake");
    if (err == aErrNone) {
        client->remote = zsock_new_dealer(nullptr);
        if (!client->remote) err = aErrMemory;
    }
    if (err == aErrNone) {
        // Nothing is kept for a server that is gone when the client ends.
        zsock_set_linger(client->remote, 0);
        // A server sends at most a stream buffer per frame; a peer that
        // sends more is not a server of ours and is cut off.
        zsock_set_maxmsgsize(client->remote, kMaxServerFrame);
        if (!applyCurve(client->remote, address, port)) err = aErrNotFound;
    }
    if (err == aErrNone) {
        char text[INET_ADDRSTRLEN] = {};
        struct in_addr in{};
        in.s_addr = address;
        inet_ntop(AF_INET, &in, text, sizeof text);
        // A server of this same process is reached without the network stack.
        const std::string local = zInproc_Endpoint(address, port);
        const int rc = local.empty() ? zsock_connect(client->remote, "tcp://%s:%d", text, port)
                                     : zsock_connect(client->remote, "%s", local.c_str());
        if (rc != 0) err = aErrConnection;
    }
    if (err == aErrNone) {
        client->poller = zpoller_new(client->inBound, client->wakeBound, nullptr);
        if (!client->poller) err = aErrResource;
        else zpoller_set_nonstop(client->poller, true);
    }
    if (err == aErrNone) {
        client->broker = zactor_new(brokerTask, client);
        if (!client->broker) err = aErrResource;
    }
    if (err == aErrNone) {
        *stream = aStream_Create(clientGet, clientPut, clientWrite, clientDelete, client);
        if (!*stream) err = aErrResource;
        else aStream_SetWakeProc(*stream, clientWake);
    }
    if (err != aErrNone) releaseClient(client);
    return err;
}

aErr aStream_SetClientCurve(uint32_t address, uint16_t port, const char* certificatePath, const char* serverKey) {
    std::lock_guard<std::mutex> guard(curveLock);
    if (!certificatePath && !serverKey) {
        curves.erase({address, port});
        return aErrNone;
    }
    if (!certificatePath || !serverKey || std::strlen(serverKey) != 40) return aErrParam;
    zcert_t* certificate = zcert_load(certificatePath);
    if (!certificate) return aErrNotFound;
    zcert_destroy(&certificate);
    curves[{address, port}] = Curve{certificatePath, serverKey};
    return aErrNone;
}

int32_t aLink_CreateClient(uint32_t address, uint16_t port, int32_t ref) {
    static std::once_flag registered;
    std::call_once(registered, [] { aLink_RegisterStreamFactory(kLinkTypeAFlux, clientStreamFactory); });

    if (ref) {
        if (sChangeUseCountById(ref, 1) == aErrNone) return ref;
        aDebug_Printf(aDEBUG_LINK, "The provided ref is invalid.\n");
        return 0;
    }
    int32_t id = sCreate2(static_cast<int32_t>(address), port, clientCount.fetch_add(1), kLinkTypeAFlux);
    if (!id) return 0;
    aStream* stream = nullptr;
    aErr err = aStream_CreateClient(address, port, &stream);
    if (err == aErrNone && aLink_Init(id, stream) != id) err = aErrConnection;
    if (err == aErrNone) err = sChangeUseCountById(id, 1);
    if (err == aErrNone) err = aLink_Start(id);
    if (err != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}
