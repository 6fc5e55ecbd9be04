// The broker: takes the clients' requests from the frontend, hands them to
// the sync worker, and routes answers and stream packets back to the clients
// they belong to.
#include <czmq.h>
#include <zmq.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "aDebugging.h"
#include "aDefs.h"
#include "aServerInternal.h"
#include "aStream_ZeroMQClient.h"
#include "zPlumbing.h"
#include "aUEI.h"
#include "unix_time.h"

namespace aserver {

namespace {

// The stream control entity's enable and disable options, set.
const uint8_t kStreamEnableSet = 1 | OPTION_SET;
const uint8_t kStreamDisableSet = 2 | OPTION_SET;
// Streams one client may enable; enough for every entity of a device.
const size_t kMaxStreamsPerClient = 256;
const uint8_t kAny = 0xFF;

// Sends one frame to a client without waiting: a client that does not read
// loses frames rather than holding up the others. False when the client is
// gone, so that the broker forgets it.
bool sendToClient(aServer* server, const std::string& identity, const void* bytes, size_t size) {
    void* socket = zsock_resolve(server->frontend);
    if (zmq_send(socket, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) {
        if (errno == EHOSTUNREACH) return false;
        aDebug_Printf(aDEBUG_SERVER, "failed to send id\n");
        return true;
    }
    if (zmq_send(socket, bytes, size, ZMQ_DONTWAIT) < 0) aDebug_Printf(aDEBUG_SERVER, "failed to send id\n");
    return true;
}

uint64_t nowMs() { return aTime_GetMSTicks(); }

// The peer of fd when fd is a TCP connection of this frontend.
bool peerOf(const aServer* server, int fd, Peer* peer) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    sockaddr_in remote{};
    socklen_t remoteSize = sizeof remote;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != server->frontendPort ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0 || remote.sin_family != AF_INET)
        return false;
    peer->address = remote.sin_addr.s_addr;
    peer->port = remote.sin_port;
    return true;
}

// True while fd is still the connection from peer: a descriptor may since
// have been closed and its number used again, and one whose peer has left
// may not yet be closed. The peek takes nothing from the socket.
bool connectionLive(const aServer* server, int fd, const Peer& peer) {
    Peer now;
    if (!peerOf(server, fd, &now) || !(now == peer)) return false;
    char byte = 0;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
}

void dropPool(aServer* server, std::map<uint32_t, Pool>& pools, std::map<uint32_t, Pool>::iterator pool) {
    server->pooledBytes -= pool->second.packets.size();
    pools.erase(pool);
}

void eraseClient(aServer* server, std::map<std::string, Client>::iterator client) {
    for (auto& pool : client->second.pools) server->pooledBytes -= pool.second.packets.size();
    server->clients.erase(client);
}

// An in-process client with nothing waiting is forgotten; a network client
// keeps its seat while its connection lives.
void forgetIfIdle(aServer* server, std::map<std::string, Client>::iterator client) {
    if (client->second.fd < 0 && client->second.outstanding == 0 && client->second.streams.empty() &&
        client->second.pools.empty())
        eraseClient(server, client);
}

// Asks an in-process client whether it is still there with an empty frame,
// which its stream takes without passing it on; false when it is gone.
bool probe(aServer* server, const std::string& identity) {
    void* socket = zsock_resolve(server->frontend);
    if (zmq_send(socket, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0)
        return errno != EHOSTUNREACH;
    zmq_send(socket, nullptr, 0, ZMQ_DONTWAIT);
    return true;
}

// Shuts the connection that has waited longest without bringing a request,
// of one peer address (or of any when address is 0); false when none has
// waited longer than a client that is on its way to its first request takes.
bool shutOldestUnseated(aServer* server, uint32_t address) {
    const uint64_t now = nowMs();
    auto oldest = server->connections.end();
    for (auto it = server->connections.begin(); it != server->connections.end(); ++it) {
        if (it->second.seated || (address && it->second.peer.address != address) ||
            now - it->second.accepted < SERVER_SEAT_GRACE_MS)
            continue;
        if (oldest == server->connections.end() || it->second.accepted < oldest->second.accepted) oldest = it;
    }
    if (oldest == server->connections.end()) return false;
    aDebug_Printf(aDEBUG_SERVER, "connection without a request shut to make room\n");
    shutdown(oldest->first, SHUT_RDWR);
    server->connections.erase(oldest);
    return true;
}

void pruneConnections(aServer* server) {
    for (auto it = server->connections.begin(); it != server->connections.end();) {
        if (connectionLive(server, it->first, it->second.peer))
            ++it;
        else
            it = server->connections.erase(it);
    }
}

// A request came over fd: its connection takes a seat. False when every
// seat is taken by a connection that brought requests; the connection is
// then shut.
bool seat(aServer* server, int fd) {
    Peer peer;
    if (!peerOf(server, fd, &peer)) return true;
    auto known = server->connections.find(fd);
    if (known != server->connections.end() && known->second.peer == peer) {
        known->second.seated = true;
        return true;
    }
    pruneConnections(server);
    if (server->connections.size() >= server->maxClients && !shutOldestUnseated(server, 0)) {
        aDebug_Printf(aDEBUG_SERVER, "too many connections; one shut\n");
        shutdown(fd, SHUT_RDWR);
        return false;
    }
    server->connections[fd] = Connection{peer, nowMs(), true};
    return true;
}

void sendToWorker(aServer* server, const std::string& identity, Client& client,
                  const std::vector<std::string>& packets) {
    if (client.outstanding >= server->maxOutstanding) {
        aDebug_Printf(aDEBUG_SERVER, "client has too many requests waiting; request dropped\n");
        return;
    }
    zmsg_t* message = zmsg_new();
    if (!message) return;
    const uint8_t kind = SERVER_WORK_REQUEST;
    zmsg_addmem(message, &kind, 1);
    zmsg_addmem(message, identity.data(), identity.size());
    for (const std::string& packet : packets) zmsg_addmem(message, packet.data(), packet.size());
    if (zmsg_send(&message, server->syncFrontend) != 0) {
        zmsg_destroy(&message);
        aDebug_Printf(aDEBUG_SERVER, "failed to send sync message\n");
        return;
    }
    ++client.outstanding;
}

bool keyMatches(uint32_t wanted, uint32_t key) {
    for (int shift = 0; shift < 32; shift += 8) {
        const uint8_t want = static_cast<uint8_t>(wanted >> shift);
        const uint8_t have = static_cast<uint8_t>(key >> shift);
        // The module address is never a wildcard.
        if (want != have && (shift == 24 || want != kAny)) return false;
    }
    return true;
}

// Keeps the client's stream list in step with its enables and disables; the
// request itself still goes to the device.
void handleStreamControl(Client& client, const aPacket* packet) {
    if (packet->dataSize != 7 || packet->data[0] != cmdSTREAM) return;
    const uint32_t key = aUEI_RetrieveInt(packet->data + 3);
    std::vector<uint32_t>& streams = client.streams;
    if (packet->data[1] == kStreamEnableSet) {
        if (std::find(streams.begin(), streams.end(), key) != streams.end()) return;
        if (streams.size() >= kMaxStreamsPerClient) return;
        streams.push_back(key);
        aDebug_Printf(aDEBUG_SERVER, "Added stream entry\n");
    } else if (packet->data[1] == kStreamDisableSet) {
        streams.erase(std::remove_if(streams.begin(), streams.end(),
                                     [key](uint32_t k) { return keyMatches(key, k); }),
                      streams.end());
    } else {
        aDebug_Printf(aDEBUG_SERVER, "unknown stream enable: %d\n", packet->data[1]);
    }
}

uint32_t poolKey(const aPacket* packet) {
    return static_cast<uint32_t>(packet->address) << 24 | static_cast<uint32_t>(packet->data[0]) << 16 |
           static_cast<uint32_t>(packet->data[1]) << 8 | (packet->data[2] & SPECIFIER_INDEX_MASK);
}

// Pools a multi-packet byte string so that it reaches the device in one run
// as one request; true when the packet was taken (or dropped) here. A
// string belongs to one client and one entity option of one module; any
// other packet, the client's own included, passes on as its own request
// while the string stays open.
bool handleBytes(aServer* server, const std::string& identity, Client& client, const aPacket* packet,
                 const std::string& bytes) {
    // A slice holds command, option, specifier and its sequence byte.
    if (!aUEI_isUEIPayload(packet) || packet->dataSize < 4) return false;
    const uint8_t sequence = aUEI_getBytesSequence(packet);
    const bool continued = isContinuedSlice(packet);
    auto pool = client.pools.find(poolKey(packet));
    if (pool == client.pools.end()) {
        if (!continued) return false;
        // A continuation without its start has nothing to join and no
        // answer to wait for.
        if (sequence != 0) {
            aDebug_Printf(aDEBUG_SERVER, "orphan byte-string slice dropped\n");
            return true;
        }
        if (client.pools.size() >= SERVER_POOLS_PER_CLIENT ||
            server->pooledBytes + bytes.size() > SERVER_POOL_BUDGET) {
            aDebug_Printf(aDEBUG_SERVER, "no room to pool a byte string; slice dropped\n");
            return true;
        }
        Pool& opened = client.pools[poolKey(packet)];
        opened.count = 1;
        opened.packets = bytes;
        opened.touched = nowMs();
        server->pooledBytes += bytes.size();
        return true;
    }
    if (pool->second.count >= SERVER_POOL_MAX_PACKETS || server->pooledBytes + bytes.size() > SERVER_POOL_BUDGET) {
        aDebug_Printf(aDEBUG_SERVER, "byte string too long; dropped\n");
        dropPool(server, client.pools, pool);
        return true;
    }
    if (sequence != static_cast<uint8_t>((pool->second.sequence + 1) & BYTES_SEQUENCE_MASK)) {
        aDebug_Printf(aDEBUG_SERVER, "BOOM: Sequence mix up. slice dropped, its string left to expire\n");
        return true;
    }
    pool->second.packets += bytes;
    ++pool->second.count;
    pool->second.touched = nowMs();
    server->pooledBytes += bytes.size();
    if (continued) {
        pool->second.sequence = sequence;
        return true;
    }
    std::vector<std::string> packets;
    packets.reserve(pool->second.count);
    const std::string& run = pool->second.packets;
    for (size_t at = 0; at + 2 <= run.size(); at += 2u + static_cast<uint8_t>(run[at + 1]))
        packets.push_back(run.substr(at, 2u + static_cast<uint8_t>(run[at + 1])));
    dropPool(server, client.pools, pool);
    sendToWorker(server, identity, client, packets);
    return true;
}

// Takes one message part by part: a message of more parts than the protocol
// has is thrown away as it is read, never held whole.
void brokerFrontend(aServer* server) {
    void* socket = zsock_resolve(server->frontend);
    std::string identity;
    std::string data;
    int parts = 0;
    int fd = -1;
    zmq_msg_t part;
    zmq_msg_init(&part);
    for (bool more = true; more;) {
        if (zmq_msg_recv(&part, socket, ZMQ_DONTWAIT) < 0) break;
        const char* bytes = static_cast<const char*>(zmq_msg_data(&part));
        if (parts == 0) identity.assign(bytes, zmq_msg_size(&part));
        // The connection it came over; the identity part, made by the
        // frontend itself, does not always carry it.
        if (parts == 1) {
            data.assign(bytes, zmq_msg_size(&part));
            fd = zmq_msg_get(&part, ZMQ_SRCFD);
        }
        ++parts;
        more = zmq_msg_more(&part) != 0;
    }
    zmq_msg_close(&part);
    if (parts != 2) {
        aDebug_Printf(aDEBUG_SERVER, "message of %d parts dropped\n", parts);
        return;
    }
    if (fd >= 0 && !seat(server, fd)) return;
    handleClientRequest(server, identity, data, fd);
}

void brokerSync(aServer* server) {
    zmsg_t* message = zmsg_recv(server->syncFrontend);
    if (!message) return;
    zframe_t* idFrame = zmsg_pop(message);
    zframe_t* body = zmsg_pop(message);
    zmsg_destroy(&message);
    if (idFrame && body && zframe_size(body) >= 1) {
        const std::string identity(reinterpret_cast<const char*>(zframe_data(idFrame)), zframe_size(idFrame));
        const uint8_t kind = zframe_data(body)[0];
        auto client = server->clients.find(identity);
        if (client != server->clients.end()) {
            bool present = true;
            if (kind != SERVER_REPLY_DROPPED)
                present = sendToClient(server, identity, zframe_data(body) + 1, zframe_size(body) - 1);
            if (kind != SERVER_REPLY_SLICE && client->second.outstanding > 0) --client->second.outstanding;
            if (!present)
                eraseClient(server, client);
            else
                forgetIfIdle(server, client);
        }
    }
    zframe_destroy(&idFrame);
    zframe_destroy(&body);
}

// The stream packets of a frame that this client enabled.
std::string selectStreams(const Client& client, const uint8_t* bytes, size_t size) {
    std::string selected;
    for (size_t at = 0; at + 2 <= size;) {
        const size_t length = 2u + bytes[at + 1];
        if (at + length > size) break;
        if (length >= 5) {
            const uint32_t key = static_cast<uint32_t>(bytes[at]) << 24 | static_cast<uint32_t>(bytes[at + 2]) << 16 |
                                 static_cast<uint32_t>(bytes[at + 3] & 0x3F) << 8 | (bytes[at + 4] & 0x1F);
            for (uint32_t wanted : client.streams) {
                if (!keyMatches(wanted, key)) continue;
                selected.append(reinterpret_cast<const char*>(bytes + at), length);
                break;
            }
        }
        at += length;
    }
    return selected;
}

void brokerStreaming(aServer* server) {
    zframe_t* frame = zframe_recv(server->streamingReader);
    if (!frame) return;
    for (auto client = server->clients.begin(); client != server->clients.end();) {
        if (client->second.streams.empty()) {
            ++client;
            continue;
        }
        const std::string selected = selectStreams(client->second, zframe_data(frame), zframe_size(frame));
        // A client that left is found here and forgotten.
        if (!selected.empty() && !sendToClient(server, client->first, selected.data(), selected.size())) {
            aDebug_Printf(aDEBUG_SERVER, "stream client gone\n");
            for (auto& pool : client->second.pools) server->pooledBytes -= pool.second.packets.size();
            client = server->clients.erase(client);
        } else {
            ++client;
        }
    }
    zframe_destroy(&frame);
}

// A connection beyond the cap, or beyond one peer address's share of
// connections that have not yet brought a request, costs the connection
// that has waited longest without one, so that peers that never finish
// their handshake can neither take every descriptor of the process nor keep
// new clients out; connections that brought requests keep their seats, and
// when all seats are theirs the new one is shut. The connections are counted
// by checking the descriptors the accept events named, not by pairing
// events: the monitor drops events when it falls behind, and a count that
// missed a disconnect would lock clients out.
void admit(aServer* server, int fd) {
    Peer peer;
    if (!peerOf(server, fd, &peer) || !connectionLive(server, fd, peer)) return;
    auto known = server->connections.find(fd);
    if (known != server->connections.end() && known->second.peer == peer) return;
    pruneConnections(server);
    const uint32_t share = std::max<uint32_t>(1, server->maxClients / 4);
    uint32_t unseated = 0;
    for (const auto& connection : server->connections)
        if (!connection.second.seated && connection.second.peer.address == peer.address) ++unseated;
    if (unseated >= share) shutOldestUnseated(server, peer.address);
    if (server->connections.size() >= server->maxClients && !shutOldestUnseated(server, 0)) {
        aDebug_Printf(aDEBUG_SERVER, "too many connections; one shut\n");
        shutdown(fd, SHUT_RDWR);
        return;
    }
    server->connections[fd] = Connection{peer, nowMs(), false};
}

void brokerMonitor(aServer* server) {
    zmsg_t* message = zmsg_recv(server->monitor);
    if (!message) return;
    zframe_t* event = zmsg_first(message);
    if (event && zframe_size(event) == 6) {
        uint16_t id = 0;
        uint32_t value = 0;
        std::memcpy(&id, zframe_data(event), sizeof id);
        std::memcpy(&value, zframe_data(event) + 2, sizeof value);
        if (id == ZMQ_EVENT_ACCEPTED) admit(server, static_cast<int>(value));
    }
    zmsg_destroy(&message);
}

// True when the broker is to go on.
bool brokerPipe(aServer* server, zsock_t* pipe) {
    zframe_t* frame = zframe_recv(pipe);
    if (!frame) return false;
    const bool flush = zframe_size(frame) == 8 && zframe_data(frame)[0] == SERVER_SIGNAL_FLUSH;
    zframe_destroy(&frame);
    if (!flush) return false;
    const uint8_t kind = SERVER_WORK_FLUSH;
    sendFrame(server->syncFrontend, &kind, 1, 0);
    return true;
}

}  // namespace

void handleClientRequest(aServer* server, const std::string& identity, const std::string& data, int fd) {
    aPacket* packet = frameToPacket(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    if (!packet) {
        aDebug_Printf(aDEBUG_SERVER, "Bad content packet: dSize: %d\n", static_cast<int>(data.size()));
        return;
    }
    const uint64_t now = nowMs();
    auto client = server->clients.find(identity);
    if (client == server->clients.end()) {
        // Connections are capped at maxClients; the table has room for the
        // in-process clients beside them. Clients that left go first.
        if (server->clients.size() >= 2 * server->maxClients) sweepClients(server, now);
        if (server->clients.size() >= 2 * server->maxClients) {
            aDebug_Printf(aDEBUG_SERVER, "too many clients; request dropped\n");
            aPacket_Destroy(&packet);
            return;
        }
        client = server->clients.emplace(identity, Client()).first;
    }
    Client& state = client->second;
    if (fd >= 0 && fd != state.fd) {
        Peer peer;
        if (peerOf(server, fd, &peer)) {
            state.fd = fd;
            state.peer = peer;
        }
    }
    state.heard = now;
    handleStreamControl(state, packet);
    // Only the packet itself goes on, never bytes a client put after it.
    const std::string clean = packetBytes(packet);
    if (!handleBytes(server, identity, state, packet, clean)) {
        // Routing is the server's own business: a client must not turn the
        // device's routing off under the others.
        if (packet->address == cmdFORCEROUTE && packet->dataSize == 1)
            aDebug_Printf(aDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client\n");
        else
            sendToWorker(server, identity, state, {clean});
    }
    aPacket_Destroy(&packet);
    forgetIfIdle(server, client);
}

void sweepClients(aServer* server, uint64_t now) {
    server->lastSweep = now;
    for (auto client = server->clients.begin(); client != server->clients.end();) {
        Client& state = client->second;
        for (auto pool = state.pools.begin(); pool != state.pools.end();) {
            auto next = std::next(pool);
            if (now - pool->second.touched > SERVER_POOL_IDLE_MS) {
                aDebug_Printf(aDEBUG_SERVER, "setUEIBytes is stale, destroying\n");
                dropPool(server, state.pools, pool);
            }
            pool = next;
        }
        bool gone = false;
        if (state.fd >= 0) {
            // The frontend's heartbeats close the connection of a peer that
            // stopped answering; a closed one is found here.
            gone = !connectionLive(server, state.fd, state.peer);
        } else if ((!state.streams.empty() || !state.pools.empty()) && now - state.heard > SERVER_HEARTBEAT_TIMEOUT_MS) {
            gone = !probe(server, client->first);
            state.heard = now;
        }
        auto next = std::next(client);
        if (gone) {
            aDebug_Printf(aDEBUG_SERVER, "client gone; forgotten\n");
            eraseClient(server, client);
        } else {
            forgetIfIdle(server, client);
        }
        client = next;
    }
    pruneConnections(server);
}

bool startMonitor(aServer* server) {
    static std::atomic<uint32_t> monitors{0};
    const std::string endpoint = "inproc://vorlestan-server-monitor-" + std::to_string(monitors.fetch_add(1));
    if (zmq_socket_monitor(zsock_resolve(server->frontend), endpoint.c_str(),
                           ZMQ_EVENT_ACCEPTED) != 0)
        return false;
    server->monitor = zsock_new_pair(nullptr);
    return server->monitor && zsock_connect(server->monitor, "%s", endpoint.c_str()) == 0;
}

void brokerActor(zsock_t* pipe, void* args) {
    aServer* server = static_cast<aServer*>(args);
    zpoller_t* poller = zpoller_new(pipe, server->syncFrontend, server->frontend, server->streamingReader,
                                    server->monitor, nullptr);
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
        } else if (which == server->monitor) {
            brokerMonitor(server);
        } else if (beacon && which == beacon) {
            aserver::handleBeacon(server);
        } else if (zpoller_terminated(poller)) {
            break;
        }
        aserver::tickBeacon(server);
        const uint64_t now = nowMs();
        if (now - server->lastSweep >= SERVER_HEARTBEAT_MS) sweepClients(server, now);
        server->clientCount.store(static_cast<uint32_t>(server->clients.size()));
    }
    zpoller_destroy(&poller);
    zActor_Finished(server);
}

}  // namespace aserver
