// Stream samples: the stream table, the filter that fills it from inbound
// stream packets, and the worker that runs the callbacks.
#include <algorithm>
#include <chrono>
#include <thread>

#include "LinkImpl.h"
#include "aDefs.h"
#include "aLink.h"
#include "aUEI.h"

namespace Quenmark::Vorlestan {

namespace {

// Value that stands for "any" in a key field and in the filter arguments; registerStreamCallback
// puts it in the subindex so one registration covers every subindex.
constexpr uint8_t kAny = 0xFF;
constexpr uint8_t kStreamEnableOption = 1;
constexpr uint8_t kStreamDisableOption = 2;
constexpr uint8_t kStreamStateOption = 1;
constexpr uint8_t kStreamControlIndex = 0;
// One wildcard mask for each non-empty subset of the four maskable fields (index, option, command,
// subindex); the module field is never masked.
constexpr int kWildcardMasks = 15;
// How long the worker sleeps after its queue runs dry before it polls again.
constexpr auto kWorkerIdle = std::chrono::milliseconds(1);

// Sample data lengths by stream packet type; 0 where there is no sample.
constexpr uint8_t kSampleLength[8] = {0, 14, 15, 17, 0, 15, 16, 18};

// 0xFF in every field of the set given by the bits of selector + 1 (index,
// option, command, subindex); 0 for other selectors.
uint64_t _getGenericStreamKeyMask(int selector) {
    // Out-of-range selectors give 0, which the filter's key | mask == key test skips. Example:
    // selector 4 gives fields 5 (bits 1 and 4), so index and command, mask 0xFF00FF; selector 14
    // gives fields 15, all four, mask 0xFF00FFFFFF.
    if (selector < 0 || selector >= kWildcardMasks) return 0;
    const unsigned fields = static_cast<unsigned>(selector) + 1;
    uint64_t mask = 0;
    if (fields & 1) mask |= 0xFFull;
    if (fields & 2) mask |= 0xFFull << 8;
    if (fields & 4) mask |= 0xFFull << 16;
    // The subindex sits above the module byte at bits 32-39, so its mask jumps over bits 24-31.
    if (fields & 8) mask |= 0xFFull << 32;
    return mask;
}

bool _checkStreamSampleLength(uint8_t type, uint8_t length) {
    // Types 0 and 4 have no listed length and types past the table are rejected, so only an exact
    // length counts; e.g. type 1 needs 14 bytes: 4 header, 8 timestamp, 1 value, 1 sequence.
    return type < sizeof kSampleLength && kSampleLength[type] != 0 && kSampleLength[type] == length;
}

bool fieldMatches(uint64_t key, uint8_t element, uint8_t wanted) {
    // A wanted 0xFF matches anything, but a stored 0xFF only matches a wanted 0xFF.
    return wanted == kAny || Link::getStreamKeyElement(key, element) == wanted;
}

// Linear scan in ascending key order; the caller must hold streamMutex, which
// filterActiveStreamKeys arranges when asked to.
std::vector<uint64_t> matchingKeys(const std::map<uint64_t, StreamEntry>& table, uint8_t module, uint8_t command,
                                   uint8_t option, uint8_t index, uint8_t subindex) {
    std::vector<uint64_t> keys;
    for (const auto& [key, entry] : table) {
        if (fieldMatches(key, Link::STREAM_KEY_MODULE, module) && fieldMatches(key, Link::STREAM_KEY_COMMAND, command) &&
            fieldMatches(key, Link::STREAM_KEY_OPTION, option) && fieldMatches(key, Link::STREAM_KEY_INDEX, index) &&
            fieldMatches(key, Link::STREAM_KEY_SUBINDEX, subindex))
            keys.push_back(key);
    }
    return keys;
}

// The module byte is skipped: masks never cover it and registerStreamCallback refuses odd modules,
// 0xFF among them.
bool hasWildcard(uint64_t key) {
    for (uint8_t element = Link::STREAM_KEY_COMMAND; element <= Link::STREAM_KEY_SUBINDEX; ++element)
        if (Link::getStreamKeyElement(key, element) == kAny) return true;
    return false;
}

// Queues the entry's callback with a copy of the packet; a full queue drops it.
void queueCallback(Link::impl& state, const StreamEntry& entry, const aPacket* packet) {
    // Entries made by enableStream or by the filter itself hold no callback and queue nothing.
    if (!entry.callback) return;
    // The worker runs the callback later on its own thread, so the item carries its own packet
    // copy, which the worker releases after the call.
    asyncPacket item{entry.callback, entry.reference, OwnedPacket(aPacket_Copy(packet))};
    // A failed copy and a full queue both count in droppedCallbacks, read through
    // droppedStreamCallbacks; the filter never waits for room.
    if (!item.packet || !state.callbackQueue.push(std::move(item))) state.droppedCallbacks.fetch_add(1);
}

// The link's user packet filter: consumes every stream packet of a valid
// type. It runs on whichever thread reads the link, the engine's reader or a
// caller awaiting its reply, one at a time under the engine's filter lock;
// it only queues callbacks, which the worker runs.
bool linkStreamFilter(const aPacket* packet, void* reference) {
    uint8_t type = 0;
    // Returning false leaves every other packet unconsumed.
    if (!Link::getStreamPacketType(packet, &type)) return false;
    auto& state = *static_cast<Link::impl*>(reference);
    // Only subindex types carry a subindex byte at data[4]; other packets get subindex 0 in their
    // key.
    const uint8_t subindex = Link::isSubindexType(type) ? packet->data[4] : 0;
    // The module is the sender address and the command is data[0]; option and index are masked out
    // of data[1] and data[2].
    const uint64_t key = Link::createStreamKey(packet->address, packet->data[0], packet->data[1] & OPTION_CODE_MASK,
                                               packet->data[2] & SPECIFIER_INDEX_MASK, subindex);
    uint32_t value = 0;
    // Byte-string packets and packets of the wrong length still run callbacks but store no value.
    const bool sample = Link::getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;

    // Held for the rest of the call, so the lookups, value updates and insertion here cannot
    // interleave with registration or value queries.
    std::lock_guard<std::mutex> lock(state.streamMutex);
    auto exact = state.streamTable.find(key);
    if (exact != state.streamTable.end()) {
        queueCallback(state, exact->second, packet);
        // The stored value is the latest sample; fresh lets getStreamValue report each sample
        // once.
        if (sample) {
            exact->second.value = value;
            exact->second.fresh = true;
        }
    }
    // A packet whose own fields hold 0xFF reaches the same wildcard key
    // through several masks: each entry is called once.
    uint64_t seen[kWildcardMasks];
    int seenCount = 0;
    bool wildcardMatched = false;
    for (int selector = 0; selector < kWildcardMasks; ++selector) {
        // Example: a U16 packet without subindex has key subindex 0; selector 7 (fields 8,
        // subindex only) turns it into the key registerStreamCallback stored with subindex 0xFF.
        const uint64_t wildcard = key | _getGenericStreamKeyMask(selector);
        // Example: with packet subindex 0xFF, selector 7 gives the key itself, already handled as
        // the exact match, and selectors 0 and 8 give the same wildcard, so the second is skipped.
        if (wildcard == key || std::find(seen, seen + seenCount, wildcard) != seen + seenCount) continue;
        seen[seenCount++] = wildcard;
        auto found = state.streamTable.find(wildcard);
        if (found == state.streamTable.end()) continue;
        wildcardMatched = true;
        queueCallback(state, found->second, packet);
    }
    // A sample that reached only wildcard entries gets a concrete entry without callback, so
    // getStreamValue and getStreamStatus can report it; later packets update it through the exact
    // branch, and packets nobody registered for create nothing.
    if (exact == state.streamTable.end() && wildcardMatched && sample) {
        StreamEntry entry;
        entry.key = key;
        entry.value = value;
        entry.fresh = true;
        state.streamTable.emplace(key, std::move(entry));
    }
    // Every stream packet of a valid type is consumed, matched or not.
    return true;
}

void runWorker(Link::impl* state) {
    asyncPacket item;
    for (;;) {
        // The queue is drained before the stop flag is read, so callbacks queued before a stop
        // still run.
        while (state->callbackQueue.pop(item)) {
            item.callback(item.packet.get(), item.reference);
            // Resetting frees the packet copy and the callback right after the call instead of
            // holding them until the next pop.
            item = asyncPacket{};
        }
        if (state->workerStop.load(std::memory_order_acquire)) return;
        // Polls instead of waiting on a signal: an empty queue costs one wake-up per kWorkerIdle.
        std::this_thread::sleep_for(kWorkerIdle);
    }
}

}  // namespace

aErr Link::impl::installStreamFilter(bool enable) {
    // Installing needs an open link; removal goes on without one so the table and the worker are
    // still cleared.
    if (!linkId && enable) return aErrConnection;
    // filterMutex serializes this with endWorker, so two callers never start or join the worker at
    // once.
    std::lock_guard<std::mutex> installing(filterMutex);
    if (enable) {
        // The impl itself is the filter's reference, cast back inside linkStreamFilter.
        const aErr err = aLink_InstallUserPacketFilter(linkId, linkStreamFilter, this);
        if (err != aErrNone) return err;
        filterInstalled = true;
        // Called on every registration while streams remain; the worker is started only when none
        // is running.
        if (!worker.joinable()) worker = std::thread(runWorker, this);
        return aErrNone;
    }
    // Once removed, the filter is not running and cannot run again. A link
    // that never installed it leaves alone whatever filter another user of
    // the same engine link has.
    aErr err = filterInstalled ? aLink_InstallUserPacketFilter(linkId, nullptr, nullptr) : aErrNone;
    // Without a link the result is aErrConnection, yet the table and the worker are still cleared
    // below.
    if (!linkId) err = aErrConnection;
    filterInstalled = false;
    {
        std::lock_guard<std::mutex> lock(streamMutex);
        streamTable.clear();
    }
    // A callback that removed the last stream cannot wait for its own thread:
    // the worker then stays until the next removal or the link's end.
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) {
        workerStop.store(true, std::memory_order_release);
        worker.join();
        // Clearing the flag lets a worker started by a later install keep running; left set, it
        // would return as soon as its queue first ran dry.
        workerStop.store(false);
    }
    return err;
}

void Link::impl::endWorker() {
    std::lock_guard<std::mutex> installing(filterMutex);
    // Nothing to stop when no worker was started or the last removal already joined it.
    if (!worker.joinable()) return;
    workerStop.store(true, std::memory_order_release);
    worker.join();
}

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex) {
    // Layout: index bits 0-7, option 8-15, command 16-23, module 24-31, subindex 32-39. Example:
    // (6, 3, 22, 1, 9) gives 0x0906031601.
    return static_cast<uint64_t>(subindex) << 32 | static_cast<uint64_t>(module) << 24 |
           static_cast<uint64_t>(command) << 16 | static_cast<uint64_t>(option) << 8 | index;
}

uint8_t Link::getStreamKeyElement(uint64_t key, uint8_t element) {
    switch (element) {
    case STREAM_KEY_MODULE:
        return static_cast<uint8_t>(key >> 24);
    case STREAM_KEY_COMMAND:
        return static_cast<uint8_t>(key >> 16);
    case STREAM_KEY_OPTION:
        return static_cast<uint8_t>(key >> 8);
    case STREAM_KEY_INDEX:
        return static_cast<uint8_t>(key);
    case STREAM_KEY_SUBINDEX:
        return static_cast<uint8_t>(key >> 32);
    // Unknown element numbers give 0 rather than an error.
    default:
        return 0;
    }
}

bool Link::isStreamPacket(const aPacket* packet) {
    return aUEI_isStreamPacket(packet);
}

bool Link::getStreamPacketType(const aPacket* packet, uint8_t* type) {
    uint8_t found = STREAM_PACKET_INVALID;
    if (isStreamPacket(packet)) {
        // A non-zero last byte marks a piece of a byte string whatever data[3] holds; only with a
        // zero last byte does data[3] name the sample type.
        if (packet->data[packet->dataSize - 1] != 0)
            found = STREAM_PACKET_BYTES;
        else if (packet->data[3] >= STREAM_PACKET_U8 && packet->data[3] <= STREAM_PACKET_SUBINDEX_U32)
            found = packet->data[3];
    }
    // The type is written even on failure, as STREAM_PACKET_INVALID.
    if (type) *type = found;
    return found != STREAM_PACKET_INVALID;
}

bool Link::isSubindexType(uint8_t type) {
    return type >= STREAM_PACKET_SUBINDEX_U8 && type <= STREAM_PACKET_SUBINDEX_U32;
}

bool Link::isStreamSample(const aPacket* packet) {
    uint8_t type = 0;
    // Beyond a valid type, a sample needs a zero sequence byte and exactly the length listed for
    // its type.
    return getStreamPacketType(packet, &type) && packet->data[packet->dataSize - 1] == 0 &&
           _checkStreamSampleLength(type, packet->dataSize);
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex) {
    uint8_t type = 0;
    if (!getStreamPacketType(packet, &type)) return aErrPacket;
    if (type == STREAM_PACKET_BYTES) return aErrSize;
    if (!isStreamSample(packet)) return aErrPacket;
    const bool sub = isSubindexType(type);
    // After the 4 header bytes come an optional subindex byte, 8 timestamp bytes most significant
    // first, the value, and the zero sequence byte.
    const uint8_t* at = packet->data + (sub ? 5 : 4);
    uint64_t stamp = 0;
    for (int i = 0; i < 8; ++i) stamp = stamp << 8 | at[i];
    at += 8;
    uint32_t decoded = 0;
    // Subindex types sit 4 above their plain counterparts, so type - 4 picks the same width; the
    // 32-bit types fall to the default.
    switch (sub ? type - 4 : type) {
    case STREAM_PACKET_U8:
        decoded = at[0];
        break;
    case STREAM_PACKET_U16:
        decoded = aUEI_RetrieveShort(at);
        break;
    default:
        decoded = aUEI_RetrieveInt(at);
        break;
    }
    // Every output is optional, and none is written unless the whole packet checks out.
    if (timestamp) *timestamp = stamp;
    if (value) *value = decoded;
    if (subindex) *subindex = sub ? packet->data[4] : 0;
    return aErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
    if (high) *high = static_cast<uint32_t>(timestamp >> 32);
    if (low) *low = static_cast<uint32_t>(timestamp);
}

// 0xFF in any argument matches every value of that field.
std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                   uint8_t subindex, bool lock) {
    // lock false is for callers already holding streamMutex, as registerStreamCallback does;
    // locking a std::mutex again on the thread that owns it is undefined.
    if (!lock) return matchingKeys(m_impl->streamTable, module, command, option, index, subindex);
    std::lock_guard<std::mutex> hold(m_impl->streamMutex);
    return matchingKeys(m_impl->streamTable, module, command, option, index, subindex);
}

uint64_t Link::droppedStreamCallbacks() const {
    return m_impl->droppedCallbacks.load();
}

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                  StreamCallback callback, void* reference) {
    // Odd module addresses are refused before anything else, 0xFF among them.
    if (module & 1) return aErrParam;
    // Registration always stores subindex 0xFF, so one entry serves every subindex and, through
    // the subindex mask, packets without one.
    const uint64_t key = createStreamKey(module, command, option, index, kAny);
    bool empty = false;
    {
        std::lock_guard<std::mutex> lock(m_impl->streamMutex);
        auto& table = m_impl->streamTable;
        if (enable) {
            // Creates the entry, or replaces the callback and reference of an existing one.
            StreamEntry& entry = table[key];
            entry.key = key;
            entry.callback = std::move(callback);
            entry.reference = reference;
        } else {
            // Removes the registration and every concrete entry the filter created for these
            // fields, whatever their subindex.
            for (uint64_t doomed : filterActiveStreamKeys(module, command, option, index, kAny, false))
                table.erase(doomed);
        }
        empty = table.empty();
    }
    // The filter is installed, or removed once the table is empty, before the device is asked to
    // start or stop, so the first samples after the reply already find it.
    aErr err = m_impl->installStreamFilter(!empty);
    if (err == aErrNone) {
        uei request{};
        request.module = module;
        request.command = cmdSTREAM;
        request.option = (enable ? kStreamEnableOption : kStreamDisableOption) | OPTION_SET;
        request.specifier = kStreamControlIndex | SPECIFIER_REQUEST;
        request.type = UEI_INT;
        // Only the low 32 bits go out: module, command, option and index, without the subindex.
        request.value.intVal = static_cast<uint32_t>(key);
        err = sendUEI(request);
        if (err == aErrNone) {
            const uint8_t ack = (enable ? kStreamEnableOption : kStreamDisableOption) | OPTION_SET_ACK;
            uei reply{};
            reply.type = UEI_VOID;
            err = receiveUEI(module, cmdSTREAM, ack, kStreamControlIndex, &reply);
            // On an error reply the byte value is the device's error code.
            if (err == aErrNone && (reply.specifier & SPECIFIER_ERROR)) err = static_cast<aErr>(reply.value.byteVal);
        }
    }
    // Any failure, on enable or disable, removes the entries for these fields again; e.g.
    // enableStream on a link without connection returns aErrConnection and leaves no entry.
    if (err != aErrNone) {
        std::lock_guard<std::mutex> lock(m_impl->streamMutex);
        for (uint64_t doomed : filterActiveStreamKeys(module, command, option, index, kAny, false))
            m_impl->streamTable.erase(doomed);
    }
    return err;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable) {
    // Registers without a callback: the device streams and samples still land in the table for
    // getStreamValue.
    return registerStreamCallback(module, command, option, index, enable, StreamCallback{}, nullptr);
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* state) {
    if (!state) return aErrParam;
    uei request{};
    request.module = module;
    request.command = cmdSTREAM;
    request.option = kStreamStateOption | OPTION_GET;
    request.specifier = kStreamControlIndex | SPECIFIER_REQUEST;
    request.type = UEI_VOID;
    aErr err = sendUEI(request);
    if (err != aErrNone) return err;
    uei reply{};
    reply.type = UEI_VOID;
    // The reply carries the state option without an acknowledgement bit.
    err = receiveUEI(module, cmdSTREAM, kStreamStateOption, kStreamControlIndex, &reply);
    if (err != aErrNone) return err;
    if (reply.specifier & SPECIFIER_ERROR) return static_cast<aErr>(reply.value.byteVal);
    *state = reply.value.byteVal;
    return aErrNone;
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                          uint32_t* value) {
    if (!value) return aErrParam;
    std::lock_guard<std::mutex> lock(m_impl->streamMutex);
    // Exact lookup only: a stream without subindex must be asked for with subindex 0, and 0xFF
    // matches only a key that holds 0xFF.
    auto found = m_impl->streamTable.find(createStreamKey(module, command, option, index, subindex));
    if (found == m_impl->streamTable.end()) return aErrNotFound;
    *value = found->second.value;
    if (!found->second.fresh) return aErrStreamStale;
    // Each sample reads as fresh once; later reads give aErrStreamStale until another sample
    // arrives.
    found->second.fresh = false;
    return aErrNone;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                           StreamStatusEntry* entries, size_t capacity, size_t* count) {
    if (!isConnected()) return aErrConnection;
    if (!entries || !count || capacity == 0) return aErrParam;
    // Keys are collected under one lock and looked up again under a second, so entries removed in
    // between are skipped.
    const std::vector<uint64_t> keys = filterActiveStreamKeys(module, command, option, index, subindex, true);
    *count = 0;
    std::lock_guard<std::mutex> lock(m_impl->streamMutex);
    for (uint64_t key : keys) {
        // Registrations, which hold subindex 0xFF, are left out; the list shows concrete streams
        // with their last values.
        if (hasWildcard(key)) continue;
        auto found = m_impl->streamTable.find(key);
        if (found == m_impl->streamTable.end()) continue;
        // When more streams match than fit, the first capacity entries are filled and aErrSize is
        // returned.
        if (*count == capacity) return aErrSize;
        entries[*count] = StreamStatusEntry{key, found->second.value};
        ++*count;
    }
    return aErrNone;
}

}  // namespace Quenmark::Vorlestan
