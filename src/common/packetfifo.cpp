#include "packetfifo.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

struct aPacketDeleter {
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using OwnedPacket = std::unique_ptr<aPacket, aPacketDeleter>;
using SerialPacket = std::pair<int64_t, OwnedPacket>;
using Clock = std::chrono::steady_clock;

// Longer time-outs wait as if unbounded; adding them to now would overflow the clock.
constexpr uint64_t kMaxTimeoutMs = 100ull * 365 * 24 * 3600 * 1000;

class packetFifo {
public:
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<SerialPacket> queue;
    std::atomic<bool> open{true};
    std::atomic<int64_t> firstId{0};
    std::atomic<int64_t> nextId{0};
    // Threads blocked in a wait; puts skip the notification while it is 0.
    int waiters = 0;

    template <typename Test>
    bool waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Test test) {
        // A timed wait on a deadline already past still sleeps for the
        // kernel's timer slack, tens of microseconds.
        if (test()) return true;
        if (Clock::now() >= deadline) return false;
        ++waiters;
        const bool met = changed.wait_until(lock, deadline, test);
        --waiters;
        return met;
    }

    // Keeps firstId at the oldest queued id, or at nextId when empty.
    void syncWindow() {
        firstId.store(queue.empty() ? nextId.load(std::memory_order_relaxed) : queue.front().first,
                      std::memory_order_relaxed);
    }

    void clearAndSyncWindow() {
        queue.clear();
        syncWindow();
    }

    // Queues the copies in order, the overflow rule after each, and wakes
    // the waiters once. aErrParam once the FIFO is destroyed.
    aErr append(OwnedPacket* copies, size_t count) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!open.load(std::memory_order_relaxed)) return aErrParam;
            for (size_t i = 0; i < count; ++i) {
                const int64_t elementId = nextId.load(std::memory_order_relaxed);
                queue.emplace_back(elementId, std::move(copies[i]));
                nextId.store(elementId + 1, std::memory_order_relaxed);
                if (queue.size() > aPACKETFIFO_MAX_LENGTH) queue.clear();
            }
            syncWindow();
            if (waiters == 0) return aErrNone;
        }
        changed.notify_all();
        return aErrNone;
    }

    aPacket* steal(std::deque<SerialPacket>::iterator element) {
        // The queued packet is a private copy already; the caller takes it over.
        aPacket* packet = element->second.release();
        if (element == queue.begin())
            queue.pop_front();
        else
            queue.erase(element);
        syncWindow();
        return packet;
    }
};

using FifoPtr = std::shared_ptr<packetFifo>;

std::map<uint64_t, FifoPtr> gpPacketFifoDictionary;
std::mutex gpPacketFifoDictionaryMutex;
std::atomic<uint64_t> gpSequentialId{1};

FifoPtr registryLookup(uint64_t id) {
    try {
        std::lock_guard<std::mutex> lock(gpPacketFifoDictionaryMutex);
        auto found = gpPacketFifoDictionary.find(id);
        return found == gpPacketFifoDictionary.end() ? nullptr : found->second;
    } catch (...) {
        return nullptr;
    }
}

// Each thread remembers the few FIFOs it used last (a link thread uses one
// or two), so put and get take neither the registry mutex nor a reference
// count. The raw entries are trivially destructible so the fast path needs no
// thread-exit bookkeeping; the owners beside them keep each cached FIFO
// alive. An entry is good while its FIFO is open; ids are never reused.
struct CacheEntry {
    uint64_t id;
    packetFifo* fifo;
};
constexpr size_t kCacheSize = 4;
thread_local CacheEntry tlsCache[kCacheSize];
thread_local size_t tlsNext;
thread_local std::array<FifoPtr, kCacheSize> tlsOwners;

// The result is valid until this thread's next look-up; calls that run a
// filter or wait hold their own owner from registryLookup instead.
packetFifo* cachedLookup(uint64_t id) {
    if (id == 0) return nullptr;
    for (size_t i = 0; i < kCacheSize; ++i) {
        CacheEntry& entry = tlsCache[i];
        if (entry.id != id) continue;
        if (entry.fifo->open.load(std::memory_order_acquire)) return entry.fifo;
        entry = CacheEntry{0, nullptr};
        tlsOwners[i].reset();
        return nullptr;
    }
    FifoPtr found = registryLookup(id);
    if (!found) return nullptr;
    const size_t slot = tlsNext;
    tlsNext = (tlsNext + 1) % kCacheSize;
    tlsCache[slot] = CacheEntry{id, found.get()};
    tlsOwners[slot] = std::move(found);
    return tlsCache[slot].fifo;
}

Clock::time_point deadlineAfter(uint64_t timeout) {
    return Clock::now() + std::chrono::milliseconds(std::min(timeout, kMaxTimeoutMs));
}

}  // namespace

uint64_t aPacketFifo_Create() {
    try {
        auto fifo = std::make_shared<packetFifo>();
        std::lock_guard<std::mutex> lock(gpPacketFifoDictionaryMutex);
        uint64_t id = 0;
        while (id == 0) id = gpSequentialId.fetch_add(1);
        gpPacketFifoDictionary.emplace(id, std::move(fifo));
        return id;
    } catch (...) {
        return 0;
    }
}

aErr aPacketFifo_Destroy(uint64_t* id) {
    if (!id) return aErrParam;
    try {
        FifoPtr fifo;
        {
            std::lock_guard<std::mutex> lock(gpPacketFifoDictionaryMutex);
            auto found = gpPacketFifoDictionary.find(*id);
            if (found == gpPacketFifoDictionary.end()) return aErrNotFound;
            fifo = std::move(found->second);
            gpPacketFifoDictionary.erase(found);
        }
        {
            std::lock_guard<std::mutex> lock(fifo->mutex);
            fifo->clearAndSyncWindow();
            fifo->open.store(false);
        }
        fifo->changed.notify_all();
        *id = 0;
        return aErrNone;
    } catch (...) {
        return aErrUnknown;
    }
}

size_t aPacketFifo_GetLength(uint64_t id) {
    packetFifo* fifo = cachedLookup(id);
    if (!fifo) return 0;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    return fifo->queue.size();
}

aPacket* aPacketFifo_Get(uint64_t id) {
    packetFifo* fifo = cachedLookup(id);
    if (!fifo) return nullptr;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    return fifo->queue.empty() ? nullptr : fifo->steal(fifo->queue.begin());
}

aPacket* aPacketFifo_Await(uint64_t id, uint64_t timeout) {
    FifoPtr fifo = registryLookup(id);
    if (!fifo) return nullptr;
    const auto deadline = deadlineAfter(timeout);
    std::unique_lock<std::mutex> lock(fifo->mutex);
    fifo->waitUntil(lock, deadline, [&] { return !fifo->queue.empty() || !fifo->open.load(); });
    return fifo->queue.empty() ? nullptr : fifo->steal(fifo->queue.begin());
}

bool aPacketFifo_AwaitNotEmpty(uint64_t id, uint64_t timeout) {
    FifoPtr fifo = registryLookup(id);
    if (!fifo) return false;
    const auto deadline = deadlineAfter(timeout);
    std::unique_lock<std::mutex> lock(fifo->mutex);
    fifo->waitUntil(lock, deadline, [&] { return !fifo->queue.empty() || !fifo->open.load(); });
    return !fifo->queue.empty();
}

aPacket* aPacketFifo_GetFirst(uint64_t id, aPacketFifoFilterProc proc, void* reference) {
    if (!proc) return nullptr;
    FifoPtr fifo = registryLookup(id);
    if (!fifo) return nullptr;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    for (auto it = fifo->queue.begin(); it != fifo->queue.end(); ++it) {
        if (proc(it->second.get(), reference)) return fifo->steal(it);
    }
    return nullptr;
}

aPacket* aPacketFifo_AwaitFirst(uint64_t id, aPacketFifoFilterProc proc, void* reference,
                                uint64_t timeout) {
    int64_t examined = aPACKETFIFO_NONE_EXAMINED;
    return aPacketFifo_AwaitFirstAfter(id, proc, reference, timeout, &examined);
}

aPacket* aPacketFifo_AwaitFirstAfter(uint64_t id, aPacketFifoFilterProc proc, void* reference,
                                     uint64_t timeout, int64_t* examinedMark) {
    if (!proc || !examinedMark) return nullptr;
    FifoPtr fifo = registryLookup(id);
    if (!fifo) return nullptr;
    const auto deadline = deadlineAfter(timeout);
    std::unique_lock<std::mutex> lock(fifo->mutex);
    auto& queue = fifo->queue;
    int64_t& examined = *examinedMark;
    examined = std::max(examined, fifo->firstId.load(std::memory_order_relaxed) - 1);
    int64_t accepted = -1;
    // Offers only packets newer than the examined mark, so no packet is
    // offered twice however often the thread wakes.
    auto test = [&] {
        for (const auto& element : queue) {
            if (element.first <= examined) continue;
            examined = element.first;
            if (proc(element.second.get(), reference)) {
                accepted = element.first;
                return true;
            }
        }
        return !fifo->open.load();
    };
    fifo->waitUntil(lock, deadline, test);
    if (accepted < 0) return nullptr;
    auto it = std::find_if(queue.begin(), queue.end(),
                           [&](const SerialPacket& element) { return element.first == accepted; });
    return it == queue.end() ? nullptr : fifo->steal(it);
}

size_t aPacketFifo_DrainPackets(uint64_t id, aPacketFifoFilterProc proc, void* reference) {
    if (!proc) return 0;
    FifoPtr fifo = registryLookup(id);
    if (!fifo) return 0;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    auto& queue = fifo->queue;
    const size_t before = queue.size();
    // Oldest to newest, each offered once; rejected packets move forward in order.
    size_t kept = 0;
    for (size_t i = 0; i < before; ++i) {
        if (proc(queue[i].second.get(), reference)) continue;
        if (kept != i) queue[kept] = std::move(queue[i]);
        ++kept;
    }
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(kept), queue.end());
    fifo->syncWindow();
    return before - queue.size();
}

aErr aPacketFifo_Put(uint64_t id, const aPacket* packet) {
    if (!aVALIDPACKET(packet)) return aErrParam;
    packetFifo* fifo = cachedLookup(id);
    if (!fifo) return aErrParam;
    // Copied before locking so that the lock is held for the queue change only.
    OwnedPacket copy(aPacket_Copy(packet));
    if (!copy) return aErrParam;
    try {
        return fifo->append(&copy, 1);
    } catch (...) {
        return aErrResource;
    }
}

aErr aPacketFifo_PutMany(uint64_t id, const aPacket* const* packets, size_t count) {
    if (!packets) return aErrParam;
    for (size_t i = 0; i < count; ++i)
        if (!aVALIDPACKET(packets[i])) return aErrParam;
    packetFifo* fifo = cachedLookup(id);
    if (!fifo) return aErrParam;
    try {
        std::vector<OwnedPacket> copies;
        copies.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            copies.emplace_back(aPacket_Copy(packets[i]));
            if (!copies.back()) return aErrParam;
        }
        return fifo->append(copies.data(), count);
    } catch (...) {
        return aErrResource;
    }
}
