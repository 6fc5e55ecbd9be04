// The sync worker: puts the clients' requests on the device link and matches
// the device's answers to them by module address.
#include <czmq.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "aDebugging.h"
#include "aDefs.h"
#include "aLink.h"
#include "aServerInternal.h"
#include "aStream_ZeroMQClient.h"
#include "zPlumbing.h"
#include "aUEI.h"
#include "unix_time.h"

namespace aserver {

namespace {

struct Request {
    std::string identity;
    std::vector<std::string> packets;
    uint64_t arrived = 0;
};

// What an answer must carry to belong to the request in flight: the
// request's command and, for an entity request, its option code and index;
// a module may still answer an earlier request, whose time ran out, late.
struct Expect {
    bool command = false;
    uint8_t commandByte = 0;
    bool entity = false;
    uint8_t option = 0;
    uint8_t index = 0;
};

Expect expectFor(const std::string& request) {
    Expect expect;
    const size_t length = request.size() - 2;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(request.data()) + 2;
    if (length >= 1) {
        expect.command = true;
        expect.commandByte = data[0];
    }
    aPacket* packet = frameToPacket(reinterpret_cast<const uint8_t*>(request.data()), request.size());
    if (packet && length >= 3 && aUEI_isUEIPayload(packet)) {
        expect.entity = true;
        expect.option = data[1] & OPTION_CODE_MASK;
        expect.index = data[2] & SPECIFIER_INDEX_MASK;
    }
    aPacket_Destroy(&packet);
    return expect;
}

bool answers(const Expect& expect, const aPacket* answer) {
    if (!expect.command) return true;
    if (answer->dataSize < 1 || answer->data[0] != expect.commandByte) return false;
    if (!expect.entity) return true;
    return answer->dataSize >= 3 && (answer->data[1] & OPTION_CODE_MASK) == expect.option &&
           (answer->data[2] & SPECIFIER_INDEX_MASK) == expect.index;
}

// One request on the device per module address: a module answers in order,
// and an answer carries the address and command of its request, so the
// first matching answer from an address belongs to the request in flight
// there. The sync request is answered by the module under its own address
// with no data; such answers have a slot of their own.
struct Address {
    std::deque<Request> waiting;
    bool busy = false;
    std::string identity;
    Expect expect;
    uint64_t deadline = 0;
};

const uint16_t kSyncSlot = 0x100;

uint16_t requestSlot(uint8_t address) { return address == cmdMAGIC ? kSyncSlot : address; }
uint16_t answerSlot(const aPacket* answer) { return answer->dataSize == 0 ? kSyncSlot : answer->address; }

struct Worker {
    aServer* server;
    std::map<uint16_t, Address> addresses;
};

void reply(Worker& worker, const std::string& identity, uint8_t kind, const std::string& packet) {
    zmsg_t* message = zmsg_new();
    if (!message) return;
    zmsg_addmem(message, identity.data(), identity.size());
    std::string body(1, static_cast<char>(kind));
    body += packet;
    zmsg_addmem(message, body.data(), body.size());
    if (zmsg_send(&message, worker.server->syncBackend) != 0) zmsg_destroy(&message);
}

// Puts the request's packets on the device in one run; true when an answer
// is due.
bool put(Worker& worker, const Request& request) {
    std::vector<aPacket*> packets;
    for (const std::string& bytes : request.packets) {
        aPacket* packet = frameToPacket(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        if (!packet) break;
        packets.push_back(packet);
    }
    bool wantsAnswer = false;
    if (packets.size() == request.packets.size()) {
        const aPacket* last = packets.back();
        wantsAnswer = last->address != cmdFORCEROUTE && !isContinuedSlice(last);
        const aErr err = aLink_PutPackets(worker.server->deviceLinkId, packets.data(), packets.size());
        if (err != aErrNone) {
            aDebug_Printf(aDEBUG_SERVER, "Failed to PUT packet: err: %d\n", err);
            wantsAnswer = false;
        }
    }
    for (aPacket* packet : packets) aPacket_Destroy(&packet);
    return wantsAnswer;
}

// Starts the next waiting request of an idle address.
void advance(Worker& worker, uint16_t address) {
    Address& slot = worker.addresses[address];
    while (!slot.busy && !slot.waiting.empty()) {
        Request request = std::move(slot.waiting.front());
        slot.waiting.pop_front();
        // A request that waited longer than two answers may take has been
        // given up by its client; so a module that never answers sheds its
        // queue within two time-outs instead of one request per time-out.
        const bool stale = aTime_GetMSTicks() - request.arrived > 2 * SERVER_ANSWER_TIMEOUT_MS;
        if (!stale && put(worker, request)) {
            slot.busy = true;
            slot.identity = request.identity;
            slot.expect = expectFor(request.packets.back());
            slot.deadline = aTime_GetMSTicks() + SERVER_ANSWER_TIMEOUT_MS;
        } else {
            reply(worker, request.identity, SERVER_REPLY_DROPPED, std::string());
        }
    }
    if (!slot.busy && slot.waiting.empty()) worker.addresses.erase(address);
}

void takeRequest(Worker& worker) {
    zmsg_t* message = zmsg_recv(worker.server->syncBackend);
    if (!message) return;
    zframe_t* kind = zmsg_pop(message);
    const bool flush = kind && zframe_size(kind) == 1 && zframe_data(kind)[0] == SERVER_WORK_FLUSH;
    zframe_destroy(&kind);
    if (flush) {
        aDebug_Printf(aDEBUG_SERVER, "Flushing FIFO\n");
        for (auto& entry : worker.addresses) {
            if (entry.second.busy) reply(worker, entry.second.identity, SERVER_REPLY_DROPPED, std::string());
            entry.second.busy = false;
        }
        std::vector<uint16_t> idle;
        for (auto& entry : worker.addresses) idle.push_back(entry.first);
        for (uint16_t address : idle) advance(worker, address);
        zmsg_destroy(&message);
        return;
    }
    Request request;
    zframe_t* identity = zmsg_pop(message);
    if (identity) request.identity.assign(reinterpret_cast<const char*>(zframe_data(identity)), zframe_size(identity));
    zframe_destroy(&identity);
    for (zframe_t* frame = zmsg_pop(message); frame; frame = zmsg_pop(message)) {
        request.packets.emplace_back(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame));
        zframe_destroy(&frame);
    }
    zmsg_destroy(&message);
    if (request.packets.empty()) return;
    const uint16_t address = requestSlot(static_cast<uint8_t>(request.packets.front()[0]));
    request.arrived = aTime_GetMSTicks();
    worker.addresses[address].waiting.push_back(std::move(request));
    advance(worker, address);
}

void takeAnswer(Worker& worker) {
    zframe_t* frame = zframe_recv(worker.server->answerReader);
    if (!frame) return;
    aPacket* answer = frameToPacket(zframe_data(frame), zframe_size(frame));
    zframe_destroy(&frame);
    if (!answer) return;
    const uint16_t address = answerSlot(answer);
    auto slot = worker.addresses.find(address);
    if (slot == worker.addresses.end() || !slot->second.busy || !answers(slot->second.expect, answer)) {
        aDebug_Printf(aDEBUG_SERVER, "answer from %02X that nobody asked for\n", answer->address);
        aPacket_Destroy(&answer);
        return;
    }
    // A byte string answered in slices keeps its request until the last.
    const bool more = isContinuedSlice(answer);
    reply(worker, slot->second.identity, more ? SERVER_REPLY_SLICE : SERVER_REPLY_FINAL, packetBytes(answer));
    aPacket_Destroy(&answer);
    if (more) {
        slot->second.deadline = aTime_GetMSTicks() + SERVER_ANSWER_TIMEOUT_MS;
        return;
    }
    slot->second.busy = false;
    advance(worker, address);
}

// Drops requests whose answer is overdue; returns how long until the next
// deadline, at most one poll.
int expire(Worker& worker) {
    const uint64_t now = aTime_GetMSTicks();
    uint64_t wait = SERVER_POLL_MS;
    std::vector<uint16_t> overdue;
    for (auto& entry : worker.addresses) {
        if (!entry.second.busy) continue;
        if (entry.second.deadline <= now)
            overdue.push_back(entry.first);
        else
            wait = std::min<uint64_t>(wait, entry.second.deadline - now);
    }
    for (uint16_t address : overdue) {
        Address& slot = worker.addresses[address];
        aDebug_Printf(aDEBUG_SERVER, "Failed to AWAIT packet\n");
        reply(worker, slot.identity, SERVER_REPLY_DROPPED, std::string());
        slot.busy = false;
        advance(worker, address);
    }
    return overdue.empty() ? static_cast<int>(wait) : 0;
}

}  // namespace

void workerActor(zsock_t* pipe, void* args) {
    Worker worker{static_cast<aServer*>(args), {}};
    zpoller_t* poller = zpoller_new(pipe, worker.server->syncBackend, worker.server->answerReader, nullptr);
    zsock_signal(pipe, poller ? 0 : 1);
    if (!poller) return;
    // A terminal interrupt is the program's to handle, not a reason for
    // this thread to end under its clients.
    zpoller_set_nonstop(poller, true);
    int wait = SERVER_POLL_MS;
    for (;;) {
        void* which = zpoller_wait(poller, wait);
        zSysInterruptHandler_process();
        if (which == pipe) {
            zframe_t* frame = zframe_recv(pipe);
            zframe_destroy(&frame);
            break;
        }
        if (which == worker.server->syncBackend) {
            takeRequest(worker);
        } else if (which == worker.server->answerReader) {
            takeAnswer(worker);
        } else if (zpoller_terminated(poller)) {
            break;
        }
        wait = expire(worker);
        while (wait == 0) wait = expire(worker);
    }
    zpoller_destroy(&poller);
    zActor_Finished(worker.server);
}

}  // namespace aserver
