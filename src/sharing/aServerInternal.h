#pragma once
// The server record and the pieces of the server that live in their own
// files: the discovery responder and the stream filter.
#include <czmq.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "aServer.h"
#include "discover.h"

// Stream packets are gathered into frames of at most this many bytes; a frame
// is sent once it could not take another whole packet.
#define SERVER_STREAM_BUFFER 4096
#define SERVER_STREAM_FLUSH_ABOVE (SERVER_STREAM_BUFFER - 31)

namespace aserver {

// One client's multi-packet byte string, held until its last packet.
struct Pool {
    std::string identity;
    int ttl = SERVER_POOL_TTL;
    uint8_t sequence = 0;
    std::vector<std::string> packets;
};

}  // namespace aserver

struct aServer {
    int32_t deviceLinkId = 0;
    uint32_t serialNumber = 0;
    uint32_t linkType = 0;
    bool localOnly = true;
    // Network order; after start, the interface actually served.
    uint32_t interface = 0;
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};

    zsock_t* frontend = nullptr;
    // Read by the discovery responder, which starts before the frontend is bound.
    std::atomic<uint16_t> frontendPort{0};
    // The streaming pair: the broker reads the bound end, the stream filter
    // writes the connected one.
    zsock_t* streamingReader = nullptr;
    zsock_t* streamingWriter = nullptr;
    // The sync pair: the broker's end is bound, the worker's connected.
    zsock_t* syncFrontend = nullptr;
    zsock_t* syncBackend = nullptr;
    zactor_t* broker = nullptr;
    zactor_t* worker = nullptr;

    // Discovery: a beacon polled by the broker, or the loopback multicast
    // responder in an actor of its own.
    bool usesBeacon = false;
    uint32_t beaconHost = 0;
    aBeaconResponder* beacon = nullptr;
    aMulticastResponder* multicast = nullptr;
    zactor_t* responder = nullptr;

    // Set before the threads are told to end, so that a worker waiting for
    // the device gives up within one slice.
    std::atomic<bool> stopping{false};
    // The broker's pipe is used by API threads (flush) and the destroyer.
    std::mutex pipeLock;

    bool filterInstalled = false;
    bool inprocRegistered = false;
    // Stream filter-owned (it runs one call at a time under the link's
    // filter lock).
    uint8_t streamBuffer[SERVER_STREAM_BUFFER] = {};
    uint16_t streamFill = 0;

    // Broker-owned.
    std::deque<std::string> pending;
    std::vector<std::string> streaming;
    std::vector<aserver::Pool> pools;
    uint16_t expectedReplies = 0;
};

namespace aserver {

// The linkSpec that discovery replies carry for this server.
linkSpec networkSpec(const aServer* server);

// Chooses the interface and starts the discovery responder; false when it
// cannot be started.
bool startResponder(aServer* server);
// Stops the responder; false when its thread did not confirm the stop.
bool stopResponder(aServer* server);
// The broker's share of the beacon: one message from the beacon actor.
void handleBeacon(aServer* server);
// After every broker wait: ends a publication that has run its time.
void tickBeacon(aServer* server);

// The device link's user filter while the server runs.
bool streamingPacketFilter(const aPacket* packet, void* reference);

}  // namespace aserver
