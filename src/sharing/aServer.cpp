#include "aServer.h"

#include "aServerInternal.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <sys/stat.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "aDebugging.h"
#include "aDefs.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aStream_ZeroMQClient.h"
#include "zPlumbing.h"
#include "discover.h"
#include "aUEI.h"
#include "unix_time.h"

namespace aserver {

aPacket* frameToPacket(const uint8_t* bytes, size_t size) {
    if (size < 2 || size > aMAX_PACKET_DATA + 2) return nullptr;
    const uint8_t length = bytes[1];
    if (length > aMAX_PACKET_DATA || length > size - 2) return nullptr;
    return aPacket_CreateWithData(bytes[0], length, bytes + 2);
}

std::string packetBytes(const aPacket* packet) {
    std::string bytes;
    bytes.push_back(static_cast<char>(packet->address));
    bytes.push_back(static_cast<char>(packet->dataSize));
    bytes.append(reinterpret_cast<const char*>(packet->data), packet->dataSize);
    return bytes;
}

bool isContinuedSlice(const aPacket* packet) {
    return aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet) && aUEI_getBytesContinue(packet);
}

// Copies the bytes within the messaging library, which hands its buffer to
// the receiving thread; flags are the frame flags (ZFRAME_MORE,
// ZFRAME_DONTWAIT).
bool sendFrame(zsock_t* socket, const void* bytes, size_t size, int flags) {
    const int options = ((flags & ZFRAME_MORE) ? ZMQ_SNDMORE : 0) | ((flags & ZFRAME_DONTWAIT) ? ZMQ_DONTWAIT : 0);
    return zmq_send(zsock_resolve(socket), bytes, size, options) >= 0;
}

}  // namespace aserver

namespace {

bool acceptAny(const aPacket*, void*) { return true; }

void destroySockets(aServer* server) {
    // The monitor goes before the socket it watches.
    if (server->monitor) {
        zmq_socket_monitor(zsock_resolve(server->frontend), nullptr, 0);
        zsock_destroy(&server->monitor);
    }
    zsock_destroy(&server->frontend);
    zsock_destroy(&server->streamingReader);
    zsock_destroy(&server->streamingWriter);
    zsock_destroy(&server->syncFrontend);
    zsock_destroy(&server->syncBackend);
    zsock_destroy(&server->answerReader);
    zsock_destroy(&server->answerWriter);
    if (!server->authDomain.empty()) aserver::authUnregister(server->authDomain);
    server->authDomain.clear();
}

// Stops whatever of the server runs and frees its sockets; false when a
// thread did not confirm its stop, in which case nothing is freed.
bool teardown(aServer* server) {
    server->stopping = true;
    // After this no reader thread enters the filter, which uses the
    // streaming writer.
    if (server->filterInstalled) aLink_InstallUserPacketFilter(server->deviceLinkId, nullptr, nullptr);
    server->filterInstalled = false;
    bool stopped = true;
    {
        std::lock_guard<std::mutex> guard(server->pipeLock);
        stopped = zActor_Stop(&server->worker, SERVER_STOP_TIMEOUT_MS, server) && stopped;
        stopped = zActor_Stop(&server->broker, SERVER_STOP_TIMEOUT_MS, server) && stopped;
    }
    // The broker polls the beacon, so the responder goes after it.
    stopped = stopped && aserver::stopResponder(server);
    if (!stopped) {
        // A thread that did not confirm may still use the sockets and the
        // record: leaving them is better than freeing them under it.
        aDebug_Printf(aDEBUG_SERVER, "server thread did not stop; its resources are left\n");
        return false;
    }
    if (server->inprocRegistered) {
        uint32_t served = 0;
        aServer_GetInterface(server, &served);
        zInproc_Unregister(served, server->frontendPort);
        server->inprocRegistered = false;
    }
    destroySockets(server);
    server->clients.clear();
    server->connections.clear();
    server->pooledBytes = 0;
    return true;
}

void registerServerOps() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        aLinkServerOps ops{};
        ops.setModuleAddress = aServer_SetModuleAddress;
        ops.setModel = aServer_SetModel;
        ops.flushFifo = aServer_FlushFIFO;
        ops.destroy = aServer_Destroy;
        aLink_RegisterServerOps(&ops);
    });
}

// The device link's type in the advertised numbering; 0 for one that
// cannot be shared.
uint32_t advertisedType(int32_t linkType) {
    switch (linkType) {
        case kLinkTypeUSB: return AFLUX_USB;
        case kLinkTypeTCPIP: return AFLUX_TCPIP;
        case kLinkTypeSerial: return AFLUX_SERIAL;
        default: return 0;
    }
}

}  // namespace

int32_t aLink_CreateServer(int32_t deviceLinkId, uint16_t* port, uint32_t* interface, bool localOnly) {
    return aLink_CreateSecureServer(deviceLinkId, port, interface, localOnly, nullptr, nullptr);
}

int32_t aLink_CreateSecureServer(int32_t deviceLinkId, uint16_t* port, uint32_t* interface, bool localOnly,
                                 const char* certificatePath, const char* clientsDirectory) {
    if (!port || !interface || !deviceLinkId) return 0;
    aServer* server = aServer_Create(deviceLinkId, *interface, localOnly);
    if (!server) {
        aDebug_Printf(aDEBUG_SERVER, "Failed to create server\n");
        return 0;
    }
    int32_t client = 0;
    uint16_t served = 0;
    uint32_t address = 0;
    bool ok = aServer_SetPort(server, *port) == aErrNone &&
              aServer_SetCurve(server, certificatePath, clientsDirectory) == aErrNone &&
              sAttachServer(deviceLinkId, server) == aErrNone;
    bool attached = ok;
    ok = ok && aServer_Start(server) == aErrNone && aServer_GetPort(server, &served) == aErrNone &&
         aServer_GetInterface(server, &address) == aErrNone;
    if (ok) client = aLink_CreateClient(address, served, 0);
    ok = ok && client && sSetLinkedId(client, deviceLinkId) == aErrNone;
    bool configured = false;
    for (int attempt = 0; ok && !configured && attempt < 5; ++attempt) {
        if (attempt) aTime_MSSleep(10);
        configured = _aLink_ConfigureServerDetails(client, server) == aErrNone;
    }
    if (ok && configured) {
        *port = served;
        *interface = address;
        return client;
    }
    aDebug_Printf(aDEBUG_SERVER, "Failed to create server\n");
    // The caller keeps its device link as it was: unlinked from the client
    // and without a server.
    if (client) {
        sSetLinkedId(client, 0);
        aLink_Destroy(&client);
    }
    if (attached) sAttachServer(deviceLinkId, nullptr);
    aServer_Destroy(&server);
    return 0;
}

aServer* aServer_Create(int32_t deviceLinkId, uint32_t interface, bool localOnly) {
    registerServerOps();
    int32_t type = -1;
    int32_t serialNumber = 0;
    {
        // The type is read under a hold so that the record cannot go away
        // while we look.
        LinkHold hold(deviceLinkId);
        aLinkEntry* entry = hold.record() ? sLookupEntryByID(deviceLinkId) : nullptr;
        if (entry) {
            type = entry->type;
            serialNumber = entry->ident0;
        }
    }
    if (type < 0) {
        aDebug_Printf(aDEBUG_SERVER, "Could not find device Item\n");
        return nullptr;
    }
    const uint32_t advertised = advertisedType(type);
    if (!advertised) {
        aDebug_Printf(aDEBUG_SERVER, "Unhandled linkType: %d\n", type);
        return nullptr;
    }
    aServer* server = new (std::nothrow) aServer;
    if (!server) return nullptr;
    server->deviceLinkId = deviceLinkId;
    server->serialNumber = static_cast<uint32_t>(serialNumber);
    server->linkType = advertised;
    server->localOnly = localOnly;
    server->interface = interface ? interface : htonl(INADDR_LOOPBACK);
    return server;
}

namespace {

// Options of the frontend that keep what any one peer can cost bounded.
bool configureFrontend(zsock_t* frontend) {
    void* socket = zsock_resolve(frontend);
    const int64_t maxFrame = SERVER_MAX_FRAME;
    const int handshake = SERVER_HANDSHAKE_MS;
    const int heartbeat = SERVER_HEARTBEAT_MS;
    const int heartbeatTimeout = SERVER_HEARTBEAT_TIMEOUT_MS;
    const int heartbeatTtl = SERVER_HEARTBEAT_TTL_MS;
    // Replies to a client that is gone fail, so that it is forgotten.
    const int mandatory = 1;
    // A client that does not read holds at most this many frames.
    const int sendQueue = 100;
    return zmq_setsockopt(socket, ZMQ_MAXMSGSIZE, &maxFrame, sizeof maxFrame) == 0 &&
           zmq_setsockopt(socket, ZMQ_HANDSHAKE_IVL, &handshake, sizeof handshake) == 0 &&
           zmq_setsockopt(socket, ZMQ_HEARTBEAT_IVL, &heartbeat, sizeof heartbeat) == 0 &&
           zmq_setsockopt(socket, ZMQ_HEARTBEAT_TIMEOUT, &heartbeatTimeout, sizeof heartbeatTimeout) == 0 &&
           zmq_setsockopt(socket, ZMQ_HEARTBEAT_TTL, &heartbeatTtl, sizeof heartbeatTtl) == 0 &&
           zmq_setsockopt(socket, ZMQ_ROUTER_MANDATORY, &mandatory, sizeof mandatory) == 0 &&
           zmq_setsockopt(socket, ZMQ_SNDHWM, &sendQueue, sizeof sendQueue) == 0;
}

// The certificate's secret: present, this user's alone, and holding a key;
// a secret others can read is no secret, and a certificate without one
// would start a server that admits no one.
aErr checkSecret(const std::string& certificatePath, zcert_t** certificate) {
    const std::string secretPath = certificatePath + "_secret";
    struct stat info {};
    if (stat(secretPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        aDebug_Printf(aDEBUG_SERVER, "CURVE: no secret key file %s\n", secretPath.c_str());
        return aErrNotFound;
    }
    if (info.st_mode & (S_IRWXG | S_IRWXO)) {
        aDebug_Printf(aDEBUG_SERVER, "CURVE: secret key file %s is open to group or others\n", secretPath.c_str());
        return aErrPermission;
    }
    *certificate = zcert_load(certificatePath.c_str());
    if (!*certificate) {
        aDebug_Printf(aDEBUG_SERVER, "CURVE: certificate %s cannot be read\n", certificatePath.c_str());
        return aErrNotFound;
    }
    static const uint8_t kNoKey[32] = {};
    if (std::memcmp(zcert_secret_key(*certificate), kNoKey, sizeof kNoKey) == 0) {
        aDebug_Printf(aDEBUG_SERVER, "CURVE: %s holds no secret key\n", secretPath.c_str());
        zcert_destroy(certificate);
        return aErrConfiguration;
    }
    return aErrNone;
}

// Turns CURVE on for the frontend, before it binds, admitting the clients
// whose certificates are in the directory. There is no admit-anyone: a
// directory that does not exist refuses the start.
aErr applyCurve(aServer* server) {
    if (server->curveCertificate.empty()) return aErrNone;
    struct stat info {};
    if (stat(server->curveClients.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        aDebug_Printf(aDEBUG_SERVER, "CURVE: clients directory %s not found\n", server->curveClients.c_str());
        return aErrNotFound;
    }
    zcert_t* certificate = nullptr;
    const aErr secret = checkSecret(server->curveCertificate, &certificate);
    if (secret != aErrNone) return secret;
    static std::atomic<uint32_t> domains{0};
    const std::string domain = "vorlestan-server-" + std::to_string(domains.fetch_add(1));
    const aErr registered = aserver::authRegister(domain, server->curveClients);
    if (registered == aErrNone) {
        server->authDomain = domain;
        zsock_set_zap_domain(server->frontend, domain.c_str());
        zcert_apply(certificate, server->frontend);
        zsock_set_curve_server(server->frontend, 1);
    }
    zcert_destroy(&certificate);
    return registered;
}

}  // namespace

aErr aServer_Start(aServer* server) {
    if (!server) return aErrParam;
    if (server->broker) return aErrNone;
    zSys_Init();
    server->frontend = zsock_new_router(nullptr);
    server->streamingReader = zsock_new_dealer(nullptr);
    server->streamingWriter = zsock_new_dealer(nullptr);
    server->syncFrontend = zsock_new_dealer(nullptr);
    server->syncBackend = zsock_new_dealer(nullptr);
    server->answerReader = zsock_new_dealer(nullptr);
    server->answerWriter = zsock_new_dealer(nullptr);
    if (!server->frontend || !server->streamingReader || !server->streamingWriter || !server->syncFrontend ||
        !server->syncBackend || !server->answerReader || !server->answerWriter ||
        !configureFrontend(server->frontend) || !aserver::startMonitor(server)) {
        destroySockets(server);
        return aErrResource;
    }
    // The responder may choose the interface that the frontend serves.
    if (!aserver::startResponder(server)) {
        aDebug_Printf(aDEBUG_SERVER, "Could not start the discovery responder\n");
        teardown(server);
        return aErrResource;
    }
    const aErr secured = applyCurve(server);
    if (secured != aErrNone) {
        teardown(server);
        return secured;
    }
    char text[INET_ADDRSTRLEN] = "127.0.0.1";
    if (!server->localOnly) {
        struct in_addr address{};
        address.s_addr = server->interface;
        inet_ntop(AF_INET, &address, text, sizeof text);
    }
    int port = -1;
    if (server->requestedPort)
        port = zsock_bind(server->frontend, "tcp://%s:%u", text, server->requestedPort);
    else
        port = zsock_bind(server->frontend, "tcp://%s:*", text);
    const bool paired = zPair_Connect(server->streamingReader, server->streamingWriter) &&
                        zPair_Connect(server->syncFrontend, server->syncBackend) &&
                        zPair_Connect(server->answerReader, server->answerWriter);
    if (port <= 0 || !paired) {
        aDebug_Printf(aDEBUG_SERVER, "Could not find open port\n");
        teardown(server);
        return aErrResource;
    }
    server->frontendPort = static_cast<uint16_t>(port);
    // Clients in this process reach the same frontend in-process.
    uint32_t served = 0;
    aServer_GetInterface(server, &served);
    server->inprocRegistered = zInproc_Serve(server->frontend, served, server->frontendPort);
    server->stopping = false;
    // zactor_new returns once the actor has signalled that its poller is
    // ready (an actor without one ends at once and is stopped below).
    server->broker = zactor_new(aserver::brokerActor, server);
    server->worker = zactor_new(aserver::workerActor, server);
    if (!server->broker || !server->worker) {
        teardown(server);
        return aErrResource;
    }
    // Answers that arrived before the server existed belong to nobody.
    aLink_DrainPackets(server->deviceLinkId, acceptAny, nullptr);
    server->filterInstalled =
        aLink_InstallUserPacketFilter(server->deviceLinkId, aserver::devicePacketFilter, server) == aErrNone;
    return aErrNone;
}

aErr aServer_Destroy(aServer** server) {
    if (!server || !*server) return aErrParam;
    aServer* s = *server;
    *server = nullptr;
    if (!teardown(s)) return aErrTimeout;
    delete s;
    return aErrNone;
}

aErr aServer_GetPort(aServer* server, uint16_t* port) {
    if (!server || !port) return aErrParam;
    *port = server->frontendPort;
    return aErrNone;
}

aErr aServer_GetInterface(aServer* server, uint32_t* interface) {
    if (!server || !interface) return aErrParam;
    *interface = server->localOnly ? htonl(INADDR_LOOPBACK) : server->interface;
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t address) {
    if (!server) return aErrParam;
    server->moduleAddress = address;
    return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model) {
    if (!server) return aErrParam;
    server->model = model;
    return aErrNone;
}

aErr aServer_SetPort(aServer* server, uint16_t port) {
    if (!server) return aErrParam;
    if (server->broker) return aErrBusy;
    server->requestedPort = port;
    return aErrNone;
}

aErr aServer_SetLimits(aServer* server, uint32_t maxClients, uint32_t maxOutstanding) {
    if (!server) return aErrParam;
    if (server->broker) return aErrBusy;
    if (maxClients) server->maxClients = maxClients;
    if (maxOutstanding) server->maxOutstanding = maxOutstanding;
    return aErrNone;
}

aErr aServer_SetCurve(aServer* server, const char* certificatePath, const char* clientsDirectory) {
    if (!server || (!certificatePath != !clientsDirectory)) return aErrParam;
    if (server->broker) return aErrBusy;
    server->curveCertificate = certificatePath ? certificatePath : "";
    server->curveClients = clientsDirectory ? clientsDirectory : "";
    return aErrNone;
}

aErr aServer_GetClientCount(aServer* server, uint32_t* count) {
    if (!server || !count) return aErrParam;
    *count = server->clientCount.load();
    return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server) {
    if (!server) return aErrParam;
    std::lock_guard<std::mutex> guard(server->pipeLock);
    if (!server->broker) return aErrNotReady;
    return zsock_signal(zactor_sock(server->broker), SERVER_SIGNAL_FLUSH) == 0 ? aErrNone : aErrIO;
}
