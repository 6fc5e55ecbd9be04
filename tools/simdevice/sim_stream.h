#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "SimDevice.h"
#include "sim_data_settings.h"

// Stream samples of the simulated device: the stream control entity
// (cmdSTREAM) and, while the host has enabled a stream and asked for
// routing, samples of the matching channels sent at a set rate.
namespace sim {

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

// Installs the stream control handler and the ticker that sends samples;
// the channels start as the device's settings give them.
std::shared_ptr<SimStreamState> installStreamHandler(SimDevice& device);

}  // namespace sim
