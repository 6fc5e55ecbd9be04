#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "SimDevice.h"

// Stream samples of the simulated device: the stream control entity
// (cmdSTREAM) and, while the host has enabled a stream and asked for
// routing, samples of the matching channels sent at a set rate.
namespace sim {

// One value the device can stream. Each sample carries the next value of a
// counter that starts at 1 when the stream is enabled, cut to the type's
// width, so that a host can tell lost and repeated samples.
struct SimStreamChannel {
    uint8_t command = 0;
    uint8_t option = 0;
    uint8_t index = 0;
    uint8_t type = 3;  // 1-3: 8, 16, 32 bits; 5-7: the same with a subindex
    uint8_t subindex = 0;
    // Samples per second, and how many to send in all (0: no end).
    uint32_t rate = 1000;
    uint64_t limit = 0;
};

// A test may read or change it while the device runs, holding mutex.
struct SimStreamState {
    std::mutex mutex;
    std::vector<SimStreamChannel> channels;
    // Stream keys (low 32 bits, 0xFF as wildcard) the host enabled.
    std::set<uint32_t> enabled;
    // Per channel: samples sent since its stream was enabled and when that was.
    std::vector<uint64_t> sent;
    std::vector<uint64_t> startUs;
    uint64_t samplesSent = 0;
    uint32_t enableRequests = 0;
    uint32_t disableRequests = 0;
    // Fault switch: answer stream control sets with this error code (0: none).
    uint8_t refuseCode = 0;
};

// Installs the stream control handler and the ticker that sends samples.
std::shared_ptr<SimStreamState> installStreamHandler(SimDevice& device);

}  // namespace sim
