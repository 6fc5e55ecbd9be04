#include "aServer.h"

#include "aServerInternal.h"

#include <arpa/inet.h>
#include <czmq.h>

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
#include "discover.h"
#include "aUEI.h"
#include "unix_time.h"

using aserver::Pool;

namespace {

// The device link's answer wait is cut into slices so that a stopping
// server is not held up by a device that does not answer.
const uint64_t kAnswerSliceMs = 50;

// Frame to packet: address, length, data; 2 to 30 bytes, and a length byte
// that the frame actually carries. Bytes after the packet are ignored.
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

bool sendFrame(zsock_t* socket, const void* bytes, size_t size, int flags) {
    zframe_t* frame = zframe_new(bytes, size);
    if (!frame) return false;
    if (zframe_send(&frame, socket, flags) != 0) {
        zframe_destroy(&frame);
        return false;
    }
    return true;
}

bool sendToClient(zsock_t* frontend, const std::string& identity, const void* bytes, size_t size) {
    // A ROUTER drops frames for a client that is gone; that client's own
    // request then times out on its side.
    if (!sendFrame(frontend, identity.data(), identity.size(), ZFRAME_MORE) ||
        !sendFrame(frontend, bytes, size, 0)) {
        aDebug_Printf(aDEBUG_SERVER, "failed to send id\n");
        return false;
    }
    return true;
}

void sendToWorker(aServer* server, const std::string& bytes) {
    if (!sendFrame(server->syncFrontend, bytes.data(), bytes.size(), 0))
        aDebug_Printf(aDEBUG_SERVER, "failed to send sync message\n");
}

// Pools a multi-packet byte string so that it reaches the device in one
// run and costs one pending entry; true when the packet was taken.
bool handleSetUEIBytes(aServer* server, const std::string& identity, const aPacket* packet,
                       const std::string& bytes) {
    if (!aUEI_isUEIPayload(packet)) return false;
    // The time to live counts byte-string packets, not time.
    for (auto it = server->pools.begin(); it != server->pools.end();) {
        if (it->ttl == 0) {
            aDebug_Printf(aDEBUG_SERVER, "setUEIBytes is stale, destroying\n");
            it = server->pools.erase(it);
        } else {
            --it->ttl;
            ++it;
        }
    }
    auto pool = std::find_if(server->pools.begin(), server->pools.end(),
                             [&](const Pool& p) { return p.identity == identity; });
    const uint8_t sequence = aUEI_getBytesSequence(packet);
    if (pool == server->pools.end()) {
        if (packet->dataSize != aMAX_PACKET_DATA || sequence != 0 || !aUEI_getBytesContinue(packet))
            return false;
        Pool fresh;
        fresh.identity = identity;
        fresh.packets.push_back(bytes);
        server->pools.push_back(std::move(fresh));
        return true;
    }
    if (sequence != static_cast<uint8_t>((pool->sequence + 1) & BYTES_SEQUENCE_MASK)) {
        aDebug_Printf(aDEBUG_SERVER, "BOOM: Sequence mix up. ttl will clean it up. \n");
        return true;
    }
    pool->packets.push_back(bytes);
    if (aUEI_getBytesContinue(packet) && aUEI_getBytesFullPacket(packet)) {
        pool->sequence = sequence;
        return true;
    }
    server->pending.push_back(identity);
    for (const std::string& pooled : pool->packets) sendToWorker(server, pooled);
    server->pools.erase(pool);
    return true;
}

// The stream control entity's enable option, set.
const uint8_t kStreamEnableSet = 1 | OPTION_SET;

// A client that enables streaming gets every streaming frame from now on;
// the request itself still goes to the device.
void handleStreamEnable(aServer* server, const std::string& identity, const aPacket* packet) {
    if (packet->dataSize != 7 || packet->data[0] != cmdSTREAM) return;
    if (packet->data[1] != kStreamEnableSet) {
        aDebug_Printf(aDEBUG_SERVER, "unknown stream enable: %d\n", packet->data[1]);
        return;
    }
    if (std::find(server->streaming.begin(), server->streaming.end(), identity) != server->streaming.end()) return;
    server->streaming.push_back(identity);
    aDebug_Printf(aDEBUG_SERVER, "Added stream entry\n");
}

void brokerStreaming(aServer* server) {
    zframe_t* frame = zframe_recv(server->streamingReader);
    if (!frame) return;
    for (const std::string& identity : server->streaming)
        sendToClient(server->frontend, identity, zframe_data(frame), zframe_size(frame));
    zframe_destroy(&frame);
}

void brokerFrontend(aServer* server) {
    zmsg_t* message = zmsg_recv(server->frontend);
    if (!message) return;
    zframe_t* idFrame = zmsg_pop(message);
    zframe_t* dataFrame = zmsg_pop(message);
    zmsg_destroy(&message);
    if (idFrame && dataFrame) {
        const std::string identity(reinterpret_cast<const char*>(zframe_data(idFrame)), zframe_size(idFrame));
        const std::string bytes(reinterpret_cast<const char*>(zframe_data(dataFrame)), zframe_size(dataFrame));
        aPacket* packet = frameToPacket(zframe_data(dataFrame), zframe_size(dataFrame));
        if (!packet) {
            aDebug_Printf(aDEBUG_SERVER, "Bad content packet: dSize: %d\n", static_cast<int>(bytes.size()));
        } else {
            handleStreamEnable(server, identity, packet);
            // Only the packet itself goes on, never bytes a client put after it.
            const std::string clean = packetBytes(packet);
            if (!handleSetUEIBytes(server, identity, packet, clean)) {
                if (packet->address != cmdFORCEROUTE) server->pending.push_back(identity);
                // Routing is the server's own business: a client must not
                // turn the device's routing off under the others.
                if (packet->address == cmdFORCEROUTE && packet->dataSize == 1)
                    aDebug_Printf(aDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client\n");
                else
                    sendToWorker(server, clean);
            }
            aPacket_Destroy(&packet);
        }
    }
    zframe_destroy(&idFrame);
    zframe_destroy(&dataFrame);
}

void brokerSync(aServer* server) {
    zframe_t* frame = zframe_recv(server->syncFrontend);
    if (!frame) return;
    const uint8_t* bytes = zframe_data(frame);
    const size_t size = zframe_size(frame);
    if (server->pending.empty()) {
        aDebug_Printf(aDEBUG_SERVER, "no id to pop\n");
        zframe_destroy(&frame);
        return;
    }
    const std::string identity = server->pending.front();
    server->pending.pop_front();
    if (size == 4 && bytes[0] == SERVER_SYNC_KIND_COMMAND) {
        if (bytes[1] == SERVER_CMD_INCOMING_PACKETS) {
            const uint16_t count = static_cast<uint16_t>((bytes[2] << 8) | bytes[3]);
            for (uint16_t i = 0; i < count; ++i) server->pending.push_front(identity);
            server->expectedReplies = count;
        } else if (bytes[1] == SERVER_CMD_DROPPED_PACKET) {
            aDebug_Printf(aDEBUG_SERVER, "dropping id: fifo size: %d\n", static_cast<int>(server->pending.size()));
        } else {
            aDebug_Printf(aDEBUG_SERVER, "Unknown Server cmd: %d\n", bytes[1]);
        }
    } else if (size >= 1 && bytes[0] == SERVER_SYNC_KIND_ANSWER) {
        sendToClient(server->frontend, identity, bytes + 1, size - 1);
        if (server->expectedReplies == 0)
            aDebug_Printf(aDEBUG_SERVER, "Error, sending more packets then expected\n");
        else
            --server->expectedReplies;
    }
    zframe_destroy(&frame);
}

// True when the broker is to go on.
bool brokerPipe(aServer* server, zsock_t* pipe) {
    zframe_t* frame = zframe_recv(pipe);
    if (!frame) return false;
    const bool flush = zframe_size(frame) == 8 && zframe_data(frame)[0] == SERVER_SIGNAL_FLUSH;
    zframe_destroy(&frame);
    if (!flush) return false;
    aDebug_Printf(aDEBUG_SERVER, "Flushing FIFO\n");
    server->pending.clear();
    return true;
}

void brokerActor(zsock_t* pipe, void* args) {
    aServer* server = static_cast<aServer*>(args);
    zpoller_t* poller = zpoller_new(pipe, server->syncFrontend, server->frontend, server->streamingReader, nullptr);
    void* beacon = server->usesBeacon ? aBeaconResponder_Actor(server->beacon) : nullptr;
    const bool ready = poller && (!beacon || zpoller_add(poller, beacon) == 0);
    zsock_signal(pipe, ready ? 0 : 1);
    if (!ready) {
        zpoller_destroy(&poller);
        return;
    }
    // A terminal interrupt is the program's to handle, not a reason for
    // this thread to end under its clients.
    zpoller_set_nonstop(poller, true);
    for (;;) {
        void* which = zpoller_wait(poller, SERVER_POLL_MS);
        zSysInterruptHandler_process();
        if (which == pipe) {
            if (!brokerPipe(server, pipe)) break;
        } else if (which == server->syncFrontend) {
            brokerSync(server);
        } else if (which == server->frontend) {
            brokerFrontend(server);
        } else if (which == server->streamingReader) {
            brokerStreaming(server);
        } else if (beacon && which == beacon) {
            aserver::handleBeacon(server);
        } else if (zpoller_terminated(poller)) {
            break;
        }
        aserver::tickBeacon(server);
    }
    zpoller_destroy(&poller);
}

void sendCommand(zsock_t* backend, uint8_t command, uint16_t count) {
    const uint8_t frame[4] = {SERVER_SYNC_KIND_COMMAND, command, static_cast<uint8_t>(count >> 8),
                              static_cast<uint8_t>(count & 0xFF)};
    sendFrame(backend, frame, sizeof frame, 0);
}

bool acceptAny(const aPacket*, void*) { return true; }

// Waits up to the answer time-out for the next inbound packet of the device
// link; null when none came, the link is down or the server is stopping.
aPacket* awaitAnswer(aServer* server) {
    const uint64_t start = aTime_GetMSTicks();
    while (!server->stopping) {
        aPacket* packet = aLink_AwaitFirst(server->deviceLinkId, acceptAny, nullptr, kAnswerSliceMs);
        if (packet) return packet;
        if (aLink_GetStatus(server->deviceLinkId) != kLinkRunning) return nullptr;
        if (aTime_GetMSTicks() - start >= SERVER_ANSWER_TIMEOUT_MS) return nullptr;
    }
    return nullptr;
}

void workerBackend(aServer* server) {
    zframe_t* frame = zframe_recv(server->syncBackend);
    if (!frame) return;
    aPacket* request = frameToPacket(zframe_data(frame), zframe_size(frame));
    zframe_destroy(&frame);
    if (!request) {
        aDebug_Printf(aDEBUG_SERVER, "bad-packet\n");
        return;
    }
    const aErr err = aLink_PutPacket(server->deviceLinkId, request);
    if (err != aErrNone) {
        aDebug_Printf(aDEBUG_SERVER, "Failed to PUT packet: err: %d\n", err);
        sendCommand(server->syncBackend, SERVER_CMD_DROPPED_PACKET, 0);
        aPacket_Destroy(&request);
        return;
    }
    const bool wantsAnswer = request->address != cmdFORCEROUTE && !isContinuedSlice(request);
    aPacket_Destroy(&request);
    if (!wantsAnswer) {
        aDebug_Printf(aDEBUG_SERVER, "don't wait on this packet\n");
        return;
    }
    // One request at a time: whatever arrives next is this request's answer;
    // a byte string answered in slices keeps coming until its last slice.
    std::vector<std::string> answers;
    for (;;) {
        aPacket* answer = awaitAnswer(server);
        if (!answer) break;
        std::string bytes(1, static_cast<char>(SERVER_SYNC_KIND_ANSWER));
        bytes += packetBytes(answer);
        answers.push_back(std::move(bytes));
        const bool more = isContinuedSlice(answer);
        aPacket_Destroy(&answer);
        if (!more) break;
    }
    if (answers.empty()) {
        aDebug_Printf(aDEBUG_SERVER, "Failed to AWAIT packet\n");
        sendCommand(server->syncBackend, SERVER_CMD_DROPPED_PACKET, 0);
        return;
    }
    sendCommand(server->syncBackend, SERVER_CMD_INCOMING_PACKETS, static_cast<uint16_t>(answers.size()));
    for (const std::string& answer : answers) sendFrame(server->syncBackend, answer.data(), answer.size(), 0);
}

void workerActor(zsock_t* pipe, void* args) {
    aServer* server = static_cast<aServer*>(args);
    zpoller_t* poller = zpoller_new(pipe, server->syncBackend, nullptr);
    zsock_signal(pipe, poller ? 0 : 1);
    if (!poller) return;
    // A terminal interrupt is the program's to handle, not a reason for
    // this thread to end under its clients.
    zpoller_set_nonstop(poller, true);
    for (;;) {
        void* which = zpoller_wait(poller, SERVER_POLL_MS);
        zSysInterruptHandler_process();
        if (which == pipe) {
            zframe_t* frame = zframe_recv(pipe);
            zframe_destroy(&frame);
            break;
        }
        if (which == server->syncBackend) {
            workerBackend(server);
        } else if (zpoller_terminated(poller)) {
            break;
        }
    }
    zpoller_destroy(&poller);
}

void destroySockets(aServer* server) {
    zsock_destroy(&server->frontend);
    zsock_destroy(&server->streamingReader);
    zsock_destroy(&server->streamingWriter);
    zsock_destroy(&server->syncFrontend);
    zsock_destroy(&server->syncBackend);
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
        stopped = zActor_Stop(&server->worker, SERVER_STOP_TIMEOUT_MS) && stopped;
        stopped = zActor_Stop(&server->broker, SERVER_STOP_TIMEOUT_MS) && stopped;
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
    server->pools.clear();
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
    if (!port || !interface || !deviceLinkId) return 0;
    aServer* server = aServer_Create(deviceLinkId, *interface, localOnly);
    if (!server) {
        aDebug_Printf(aDEBUG_SERVER, "Failed to create server\n");
        return 0;
    }
    int32_t client = 0;
    uint16_t served = 0;
    uint32_t address = 0;
    bool ok = sAttachServer(deviceLinkId, server) == aErrNone;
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

aErr aServer_Start(aServer* server) {
    if (!server) return aErrParam;
    if (server->broker) return aErrNone;
    server->frontend = zsock_new_router(nullptr);
    server->streamingReader = zsock_new_dealer(nullptr);
    server->streamingWriter = zsock_new_dealer(nullptr);
    server->syncFrontend = zsock_new_dealer(nullptr);
    server->syncBackend = zsock_new_dealer(nullptr);
    if (!server->frontend || !server->streamingReader || !server->streamingWriter || !server->syncFrontend ||
        !server->syncBackend) {
        destroySockets(server);
        return aErrResource;
    }
    // The responder may choose the interface that the frontend serves.
    if (!aserver::startResponder(server)) {
        aDebug_Printf(aDEBUG_SERVER, "Could not start the discovery responder\n");
        teardown(server);
        return aErrResource;
    }
    // A ROUTER that cannot route a reply (client gone) drops it silently.
    int port = -1;
    if (server->localOnly) {
        port = zsock_bind(server->frontend, "tcp://127.0.0.1:*");
    } else {
        char text[INET_ADDRSTRLEN] = {};
        struct in_addr address{};
        address.s_addr = server->interface;
        inet_ntop(AF_INET, &address, text, sizeof text);
        port = zsock_bind(server->frontend, "tcp://%s:*", text);
    }
    const bool paired = zPair_Connect(server->streamingReader, server->streamingWriter) &&
                        zPair_Connect(server->syncFrontend, server->syncBackend);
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
    server->broker = zactor_new(brokerActor, server);
    server->worker = zactor_new(workerActor, server);
    if (!server->broker || !server->worker) {
        teardown(server);
        return aErrResource;
    }
    server->filterInstalled =
        aLink_InstallUserPacketFilter(server->deviceLinkId, aserver::streamingPacketFilter, server) == aErrNone;
    // Answers that arrived before the server existed belong to nobody.
    aLink_DrainPackets(server->deviceLinkId, acceptAny, nullptr);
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

aErr aServer_FlushFIFO(aServer* server) {
    if (!server) return aErrParam;
    std::lock_guard<std::mutex> guard(server->pipeLock);
    if (!server->broker) return aErrNotReady;
    return zsock_signal(zactor_sock(server->broker), SERVER_SIGNAL_FLUSH) == 0 ? aErrNone : aErrIO;
}
