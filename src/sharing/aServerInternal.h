#pragma once
// The server record and the pieces of the server that live in their own
// files: the broker, the sync worker, the discovery responder and the
// device link's packet filter.
#include <czmq.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "aServer.h"
#include "aServerLimits.h"
#include "discoverInternal.h"

// Stream packets are gathered into frames of at most this many bytes; a frame
// is sent once it could not take another whole packet.
#define SERVER_STREAM_BUFFER 4096
#define SERVER_STREAM_FLUSH_ABOVE (SERVER_STREAM_BUFFER - 31)

// Broker to worker: [kind, identity, packet...]; a request's packets reach
// the device in one run.
#define SERVER_WORK_REQUEST 0
#define SERVER_WORK_FLUSH 1

// Worker to broker: [identity, kind + packet bytes]. A slice is followed by
// more answers to the same request; final and dropped end it.
#define SERVER_REPLY_DROPPED 0
#define SERVER_REPLY_SLICE 1
#define SERVER_REPLY_FINAL 2

// Heartbeats: the time the server tells its clients to wait for traffic
// before they take it as gone; the server's own interval and time-out are in
// aServer.h.
#define SERVER_HEARTBEAT_TTL_MS 6000
// A connection gets this long to bring its first request before it may be
// shut to make room for another.
#define SERVER_SEAT_GRACE_MS 250
// A byte string whose next slice does not come within this is dropped.
#define SERVER_POOL_IDLE_MS 2000
// Byte strings one client may pool at once, and bytes all pools may hold.
#define SERVER_POOLS_PER_CLIENT 4
#define SERVER_POOL_BUDGET (8u << 20)

namespace aserver {

// One client's multi-packet byte string to one entity option of one
// module, held until its last packet: the packets' wire forms back to back.
struct Pool {
    uint8_t sequence = 0;
    uint32_t count = 0;
    std::string packets;
    // When its last slice came (milliseconds); an abandoned string expires.
    uint64_t touched = 0;
};

// The TCP connection a client talks through, as the system names it: a
// descriptor number is used again once closed, the peer's address and port
// tell the connections on it apart.
struct Peer {
    uint32_t address = 0;
    uint16_t port = 0;
    bool operator==(const Peer& other) const { return address == other.address && port == other.port; }
};

// A connection the frontend accepted. One that has not yet brought a
// request holds no seat: under pressure it is the first to be shut.
struct Connection {
    Peer peer;
    uint64_t accepted = 0;
    bool seated = false;
};

// What the broker keeps of a client: requests not yet answered, streams
// enabled, byte strings being pooled. A network client keeps its entry while
// its connection lives; an in-process one (no descriptor) while it has state.
struct Client {
    uint32_t outstanding = 0;
    // Low 32 bits of the stream keys this client enabled; 0xFF fields match any.
    std::vector<uint32_t> streams;
    // By module address, command, option and index.
    std::map<uint32_t, Pool> pools;
    int fd = -1;
    Peer peer;
    // When it last sent anything, or answered a probe (milliseconds).
    uint64_t heard = 0;
};

}  // namespace aserver

struct aServer {
    int32_t deviceLinkId = 0;
    uint32_t serialNumber = 0;
    uint32_t linkType = 0;
    bool localOnly = true;
    // Network order; after start, the interface actually served.
    uint32_t interface = 0;
    // Asked for by the creator; 0 picks a free one.
    uint16_t requestedPort = 0;
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};
    // CURVE: this server's certificate file and the directory of the
    // client certificates it admits; both empty for the plain protocol.
    std::string curveCertificate;
    std::string curveClients;
    // The authentication domain of this server's frontend while CURVE is on.
    std::string authDomain;
    // Limits, fixed before start.
    uint32_t maxClients = SERVER_DEFAULT_MAX_CLIENTS;
    uint32_t maxOutstanding = SERVER_DEFAULT_MAX_OUTSTANDING;

    zsock_t* frontend = nullptr;
    // Read by the discovery responder, which starts before the frontend is bound.
    std::atomic<uint16_t> frontendPort{0};
    // The streaming pair: the broker reads the bound end, the packet filter
    // writes the connected one.
    zsock_t* streamingReader = nullptr;
    zsock_t* streamingWriter = nullptr;
    // The sync pair: the broker's end is bound, the worker's connected.
    zsock_t* syncFrontend = nullptr;
    zsock_t* syncBackend = nullptr;
    // The answer pair: the packet filter hands the device's answers to the
    // worker through it.
    zsock_t* answerReader = nullptr;
    zsock_t* answerWriter = nullptr;
    // Connection events of the frontend, read by the broker.
    zsock_t* monitor = nullptr;
    zactor_t* broker = nullptr;
    zactor_t* worker = nullptr;

    // Discovery: a beacon polled by the broker, or the loopback multicast
    // responder in an actor of its own.
    bool usesBeacon = false;
    uint32_t beaconHost = 0;
    aBeaconResponder* beacon = nullptr;
    aMulticastResponder* multicast = nullptr;
    zactor_t* responder = nullptr;

    // Set before the threads are told to end.
    std::atomic<bool> stopping{false};
    // The broker's pipe is used by API threads (flush) and the destroyer.
    std::mutex pipeLock;

    bool filterInstalled = false;
    bool inprocRegistered = false;
    // Filter-owned (it runs one call at a time under the link's filter lock).
    uint8_t streamBuffer[SERVER_STREAM_BUFFER] = {};
    uint16_t streamFill = 0;

    // Broker-owned.
    std::map<std::string, aserver::Client> clients;
    // The frontend's TCP connections by descriptor, from its accept events
    // and from the requests that came over them; some may since have closed.
    std::map<int, aserver::Connection> connections;
    // Bytes held in pools, all clients together.
    size_t pooledBytes = 0;
    // When the broker last looked for clients that left (milliseconds).
    uint64_t lastSweep = 0;
    // The size of the client table, published by the broker after each event.
    std::atomic<uint32_t> clientCount{0};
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

// The device link's user filter while the server runs: stream packets to
// the broker, answers to the worker.
bool devicePacketFilter(const aPacket* packet, void* reference);

// Frame to packet: address, length, data; 2 to 30 bytes, and a length byte
// that the frame actually carries. Bytes after the packet are ignored.
aPacket* frameToPacket(const uint8_t* bytes, size_t size);
std::string packetBytes(const aPacket* packet);
// A full byte-string slice that more slices follow.
bool isContinuedSlice(const aPacket* packet);
bool sendFrame(zsock_t* socket, const void* bytes, size_t size, int flags);

// One frame from a client, on the broker: pooled, handed to the worker, or
// dropped. Frames from the network are outside input: any bytes are taken.
// fd is the TCP connection it came over, -1 for an in-process client.
void handleClientRequest(aServer* server, const std::string& identity, const std::string& data, int fd = -1);
// Forgets clients whose connection has gone, in-process clients that no
// longer answer, and byte strings abandoned half-way.
void sweepClients(aServer* server, uint64_t now);

// CURVE: admits the clients whose certificates are in clientsDirectory to
// the servers authenticating under domain, starting the process's one
// authentication handler with the first; unregister when the server's
// frontend is gone.
aErr authRegister(const std::string& domain, const std::string& clientsDirectory);
void authUnregister(const std::string& domain);

// Watches the frontend's connections; false when that cannot be set up.
bool startMonitor(aServer* server);
void brokerActor(zsock_t* pipe, void* args);
void workerActor(zsock_t* pipe, void* args);

}  // namespace aserver
