#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "SimDevice.h"

// Store slots (cmdSLOT) and factory data (cmdFACTORY) of the simulated
// device, answered from the device's side of the raw slot and factory
// protocols.
namespace sim {

struct SimSlot {
    std::vector<uint8_t> content;
    uint16_t capacity = 1024;
};

// A test may read or change it while the device runs, holding mutex.
struct SimSlotState {
    std::mutex mutex;
    // Slots by (store, slot); a slot that is not here cannot be opened.
    std::map<std::pair<uint8_t, uint8_t>, SimSlot> slots;
    // Factory data blocks by selector (0 to 15).
    std::map<uint8_t, std::vector<uint8_t>> factory;

    // Every slot and factory request taken, as its data bytes, in order.
    std::vector<std::vector<uint8_t>> requests;

    // Fault switches.
    uint32_t wrongWriteSums = 0;  // SLOT_WRITE answers with a wrong sum
    bool silentReads = false;     // SLOT_READ goes unanswered
    uint8_t readChunk = 25;       // content bytes per SLOT_READ answer (1 to 25)
};

std::shared_ptr<SimSlotState> installSlotHandlers(SimDevice& device);

}  // namespace sim
