// Frames from a sharing server's clients come from the network: the broker
// must take any sequence of them from any clients, keep what it holds per
// client bounded, and hand the device worker only well-formed requests.
#include <czmq.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "aDefs.h"
#include "aServerInternal.h"
#include "aStream_ZeroMQClient.h"
#include "zPlumbing.h"
#include "aUEI.h"

namespace {

// The sockets go before the messaging library's own end-of-process check.
struct Harness {
    Harness() : server(makeServer()) {}
    ~Harness() {
        zsock_destroy(&server->syncFrontend);
        zsock_destroy(&server->syncBackend);
        delete server;
    }
    static aServer* makeServer();
    aServer* server;
};

aServer* Harness::makeServer() {
    zsys_init();
    aServer* server = new aServer;
    server->syncFrontend = zsock_new_dealer(nullptr);
    server->syncBackend = zsock_new_dealer(nullptr);
    if (!server->syncFrontend || !server->syncBackend || !zPair_Connect(server->syncFrontend, server->syncBackend))
        abort();
    zsock_set_rcvtimeo(server->syncBackend, 0);
    server->maxOutstanding = 4;
    return server;
}

void check(bool condition) {
    if (!condition) abort();
}

// Every request handed on: a known kind, an identity, and packets that each
// parse back to themselves; a run of several is one byte string, slices in
// sequence from 0 with all but the last continued.
void drainWorker(aServer* server) {
    for (zmsg_t* message = zmsg_recv(server->syncBackend); message; message = zmsg_recv(server->syncBackend)) {
        check(zmsg_size(message) >= 3);
        zframe_t* kind = zmsg_pop(message);
        check(zframe_size(kind) == 1 && zframe_data(kind)[0] == SERVER_WORK_REQUEST);
        zframe_destroy(&kind);
        zframe_t* identity = zmsg_pop(message);
        zframe_destroy(&identity);
        const size_t count = zmsg_size(message);
        size_t index = 0;
        for (zframe_t* frame = zmsg_pop(message); frame; frame = zmsg_pop(message), ++index) {
            aPacket* packet = aserver::frameToPacket(zframe_data(frame), zframe_size(frame));
            check(packet != nullptr);
            check(aserver::packetBytes(packet).size() == zframe_size(frame));
            check(!(packet->address == cmdFORCEROUTE && packet->dataSize == 1));
            if (count > 1) {
                check(aUEI_isUEIPayload(packet));
                check(aUEI_getBytesSequence(packet) == (index & BYTES_SEQUENCE_MASK));
                check(aserver::isContinuedSlice(packet) == (index + 1 < count));
            }
            aPacket_Destroy(&packet);
            zframe_destroy(&frame);
        }
        check(count <= SERVER_POOL_MAX_PACKETS + 1);
        zmsg_destroy(&message);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness harness;
    aServer* server = harness.server;
    server->clients.clear();
    // Each message: a client byte (eight clients), a length byte, the frame.
    for (size_t at = 0; at + 2 <= size;) {
        const std::string identity(1, static_cast<char>(data[at] & 7));
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        const std::string frame(reinterpret_cast<const char*>(data + at + 2), length);
        at += 2 + length;
        aserver::handleClientRequest(server, identity, frame);
        check(server->clients.size() <= 8);
        for (const auto& client : server->clients) {
            check(client.second.outstanding <= server->maxOutstanding);
            check(client.second.pools.size() <= SERVER_POOLS_PER_CLIENT);
            for (const auto& pool : client.second.pools) check(pool.second.count <= SERVER_POOL_MAX_PACKETS);
            check(client.second.streams.size() <= 256);
        }
        drainWorker(server);
    }
    return 0;
}
