#pragma once
#include <umockdev.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_usb.h"

// The emulated bus's inner parts, shared by the bus (sim_usb.cpp) and the
// handling of the calls made on its nodes (sim_usb_calls.cpp).
namespace sim {

// How long a device stays off the bus when it restarts.
constexpr uint32_t kReplugGapMs = 50;

// One transfer submitted on a usbfs node.
struct Urb {
    UMockdevIoctlData* urb = nullptr;     // owned reference
    UMockdevIoctlData* buffer = nullptr;  // owned reference, may be null
    uint8_t type = 0;
    uint8_t endpoint = 0;
    int length = 0;
    // The open file that submitted it: only that one reaps it, as each file
    // of a usbfs node has its own transfers.
    UMockdevIoctlClient* client = nullptr;
};

struct Face;

// One appearance of a device on the bus: its node and the handler of the
// calls made on it. A node whose device has left answers ENODEV.
struct Node {
    Face* face = nullptr;
    std::string path;
    UMockdevIoctlBase* handler = nullptr;
    UMockdevTestbed* servedBy = nullptr;  // the testbed whose thread answers its calls
    std::atomic<bool> gone{false};
    std::mutex mutex;  // the lists below, and the device's feed
    std::deque<Urb> pendingIn;
    std::deque<Urb> done;
    bool lastReapEmpty = false;
    // The kernel node's open files, each with the device session it was
    // opened in.
    std::map<UMockdevIoctlClient*, uint64_t> sessions;
};

struct Face {
    UsbBus::Impl* bus = nullptr;
    size_t index = 0;
    SimDevice* device = nullptr;
    std::shared_ptr<SimModuleState> state;
    UsbOptions options;
    UsbStats stats;
    std::string portPath;
    int address = 0;
    std::string sysPath;
    std::string nodePath;
    // Device output not yet taken by bulk IN, under outMutex.
    std::mutex outMutex;
    std::deque<uint8_t> out;
    std::vector<std::unique_ptr<Node>> nodes;
    std::unique_ptr<Node> kernel;
    // A testbed of the device's own, whose thread answers its calls: a
    // testbed answers every call on one thread, and the host's side of each
    // call waits while the handler reads the caller's memory, so devices
    // sharing one would wait on each other as no real bus makes them.
    UMockdevTestbed* own = nullptr;
    uint32_t stallIn = 0;
    uint32_t transferErrors = 0;
    // Bumped whenever the device leaves the bus: the kernel driver's files
    // opened before answer "no device" from then on, as the driver's do.
    std::atomic<uint64_t> session{1};
    std::atomic<bool> onBus{false};
    // Appearances on the bus when the last LOAD came; 0 before any LOAD.
    std::atomic<uint64_t> loadEnumeration{0};
    std::atomic<uint32_t> loaderReplugs{0};
    std::atomic<bool> fallen{false};
};

struct UsbBus::Impl {
    UMockdevTestbed* testbed = nullptr;
    std::mutex mutex;
    std::vector<std::unique_ptr<Face>> faces;
    UsbPorts ports;

    // Restarts run on a thread of their own: the handler must not change the
    // testbed while it answers a call.
    std::mutex taskMutex;
    std::condition_variable taskReady;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> tasks;
    bool stopping = false;
    std::thread worker;

    void later(uint32_t ms, std::function<void()> task) {
        std::lock_guard<std::mutex> hold(taskMutex);
        // In order of when they are due: a device plugged in later must not
        // hold up another's restart queued after it.
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        const auto after = std::find_if(tasks.begin(), tasks.end(), [due](const auto& t) { return t.first > due; });
        tasks.emplace(after, due, std::move(task));
        taskReady.notify_all();
    }
    void run() {
        std::unique_lock<std::mutex> hold(taskMutex);
        while (!stopping) {
            if (tasks.empty()) {
                taskReady.wait(hold);
                continue;
            }
            if (taskReady.wait_until(hold, tasks.front().first) != std::cv_status::timeout && !stopping) continue;
            if (stopping) break;
            auto task = std::move(tasks.front().second);
            tasks.pop_front();
            hold.unlock();
            task();
            hold.lock();
        }
    }

    void plug(Face& face);
    void unplug(Face& face);
    // Set by the program's thread once the bus runs, called on the bus's.
    std::mutex fallHookLock;
    UsbBus::FallHook fallHook;
    // The device drops into its boot ROM: off the bus for good, its port
    // handed to the ROM the hook brings up.
    void fall(Face& face) {
        unplug(face);
        face.fallen = true;
        ports.release(face.portPath);
        UsbBus::FallHook hook;
        {
            std::lock_guard<std::mutex> hold(fallHookLock);
            hook = fallHook;
        }
        if (hook) hook(face.portPath, *face.device, *face.state);
    }
    void restart(Face& face, uint32_t gapMs) {
        unplug(face);
        later(gapMs, [this, &face] { plug(face); });
    }
};

// Ends a transfer with status and the bytes moved; node.mutex held.
void completeUrb(Node& node, Urb& urb, int status, int actual);
// The udev records of the device and of the kernel driver's node.
std::string usbRecord(Face& face);
std::string kernelRecord(Face& face);
// Connects the node's handler to the calls of a usbfs node, or of the kernel
// driver's node.
void handleCalls(Node& node, bool kernel);

}  // namespace sim
