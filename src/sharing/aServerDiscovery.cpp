// The server's discovery responder and its device packet filter.
#include <arpa/inet.h>
#include <zmq.h>

#include <cerrno>
#include <cstring>

#include "aDebugging.h"
#include "aDefs.h"
#include "aServerInternal.h"
#include "aStream_ZeroMQClient.h"
#include "zPlumbing.h"
#include "aUEI.h"

namespace aserver {

namespace {

const uint32_t kMaxInterfaces = 50;

// Answers loopback multicast requests until told to stop on its pipe; it
// waits on the pipe and the request socket together, so a stop is seen at
// once rather than after a request's time-out.
void multicastActor(zsock_t* pipe, void* args) {
    aServer* server = static_cast<aServer*>(args);
    zsock_signal(pipe, 0);
    zmq_pollitem_t items[2] = {};
    items[0].socket = zsock_resolve(pipe);
    items[0].events = ZMQ_POLLIN;
    items[1].fd = aMulticastResponder_Descriptor(server->multicast);
    items[1].events = ZMQ_POLLIN;
    for (;;) {
        const int ready = zmq_poll(items, 2, SERVER_POLL_MS);
        zSysInterruptHandler_process();
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (items[0].revents & ZMQ_POLLIN) {
            zframe_t* frame = zframe_recv(pipe);
            zframe_destroy(&frame);
            break;
        }
        if (items[1].revents & ZMQ_POLLIN) {
            const linkSpec spec = networkSpec(server);
            aMulticastResponder_Serve(server->multicast, &spec);
        }
    }
    zActor_Finished(server);
}

}  // namespace

linkSpec networkSpec(const aServer* server) {
    linkSpec spec{};
    spec.type = static_cast<linkType>(server->linkType);
    spec.serialNumber = server->serialNumber;
    spec.module = server->moduleAddress.load();
    spec.model = server->model.load();
    spec.ipAddress = server->localOnly ? htonl(INADDR_LOOPBACK) : server->beaconHost;
    spec.ipPort = server->frontendPort;
    return spec;
}

bool startResponder(aServer* server) {
    uint32_t interfaces[kMaxInterfaces] = {};
    const uint32_t count = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
    if (!server->localOnly && count > 0) {
        if (server->interface == 0 || server->interface == htonl(INADDR_LOOPBACK)) server->interface = interfaces[0];
        char text[INET_ADDRSTRLEN] = {};
        if (!aDiscovery_ConvertIPv4Interface(server->interface, text, sizeof text)) return false;
        server->beacon = aBeaconResponder_Create(text, false);
        if (!server->beacon) return false;
        server->beaconHost = aBeaconResponder_Host(server->beacon);
        server->usesBeacon = true;
        return true;
    }
    server->beaconHost = htonl(INADDR_LOOPBACK);
    server->usesBeacon = false;
    server->multicast = aMulticastResponder_Create();
    if (!server->multicast) return false;
    server->responder = zactor_new(multicastActor, server);
    return server->responder != nullptr;
}

bool stopResponder(aServer* server) {
    // The beacon actor answers its own destroy at once.
    aBeaconResponder_Destroy(&server->beacon);
    const bool stopped = zActor_Stop(&server->responder, SERVER_STOP_TIMEOUT_MS, server);
    if (stopped) aMulticastResponder_Destroy(&server->multicast);
    return stopped;
}

void handleBeacon(aServer* server) {
    const linkSpec spec = networkSpec(server);
    aBeaconResponder_Handle(server->beacon, &spec);
}

void tickBeacon(aServer* server) {
    if (server->beacon) aBeaconResponder_Tick(server->beacon);
}

bool devicePacketFilter(const aPacket* packet, void* reference) {
    aServer* server = static_cast<aServer*>(reference);
    const bool heartbeat = packet->dataSize == 2 && packet->data[0] == cmdHEARTBEAT;
    bool consumed = false;
    if (aUEI_isStreamPacket(packet)) {
        const size_t size = 2u + packet->dataSize;
        // The flush below keeps room for a whole packet.
        if (server->streamFill + size <= SERVER_STREAM_BUFFER) {
            uint8_t* at = server->streamBuffer + server->streamFill;
            at[0] = packet->address;
            at[1] = packet->dataSize;
            std::memcpy(at + 2, packet->data, packet->dataSize);
            server->streamFill = static_cast<uint16_t>(server->streamFill + size);
        }
        consumed = true;
    } else if (!heartbeat) {
        // Every other packet is an answer: the worker matches it to the
        // request it belongs to. A full queue loses it, as a late answer.
        uint8_t bytes[2 + aMAX_PACKET_DATA];
        bytes[0] = packet->address;
        bytes[1] = packet->dataSize;
        std::memcpy(bytes + 2, packet->data, packet->dataSize);
        sendFrame(server->answerWriter, bytes, 2u + packet->dataSize, ZFRAME_DONTWAIT);
        consumed = true;
    }
    // Heartbeats pace the streaming output; the heartbeat itself goes on to
    // the link engine, which answers it.
    if ((heartbeat || server->streamFill > SERVER_STREAM_FLUSH_ABOVE) && server->streamFill > 0) {
        sendFrame(server->streamingWriter, server->streamBuffer, server->streamFill, ZFRAME_DONTWAIT);
        server->streamFill = 0;
    }
    return consumed;
}

}  // namespace aserver
