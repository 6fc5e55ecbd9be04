#pragma once
// Link's private state, shared by the files that implement Link.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Link.h"
#include "LocklessQueue.h"
#include "aLogger.h"

namespace Quenmark::Vorlestan {

struct PacketDeleter {
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using OwnedPacket = std::unique_ptr<aPacket, PacketDeleter>;

// The latest sample of one stream and the callback registered for it.
struct StreamEntry {
    uint64_t key = 0;
    bool fresh = false;
    Link::StreamCallback callback;
    void* reference = nullptr;
    uint32_t value = 0;
};

// One callback waiting for the worker, with its own copy of the packet.
struct asyncPacket {
    Link::StreamCallback callback;
    void* reference = nullptr;
    OwnedPacket packet;
};

constexpr uint16_t kStreamQueueCapacity = 500;

struct Link::impl {
    Link* owner = nullptr;
    // Read by any thread using the link while a callback may disconnect it.
    std::atomic<int32_t> linkId{0};
    aLogger* logger = nullptr;
    aFluxConfig config;

    // The stream table, guarded by streamMutex; the filter that fills it runs
    // on whichever thread reads the link, the worker runs the callbacks.
    std::mutex streamMutex;
    std::map<uint64_t, StreamEntry> streamTable;
    std::thread worker;
    LocklessQueue_SPSC<asyncPacket> callbackQueue{kStreamQueueCapacity};
    std::atomic<bool> workerStop{false};
    // Guards the filter's installation and the worker's start and end.
    std::mutex filterMutex;
    bool filterInstalled = false;
    std::atomic<uint64_t> droppedCallbacks{0};

    std::string name;
    bool hasName = false;
    std::unique_ptr<linkSpec> specifier;

    aErr createAndWait();
    aErr waitForLink(int polls);
    aErr attempt(linkType type, uint32_t serialNumber, uint8_t model);
    // Installs (and starts the worker) or removes (clearing the table and
    // stopping the worker) the stream filter; aErrConnection without a link.
    aErr installStreamFilter(bool enable);
    // Stops and joins the callback worker whatever the link's state; run
    // last by the destructor.
    void endWorker();
    // Ends the packet log and its logger, if any.
    void closePacketLog();
};

}  // namespace Quenmark::Vorlestan
