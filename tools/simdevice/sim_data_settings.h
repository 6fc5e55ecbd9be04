#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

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

// One store slot the device starts with.
struct SimSlotSetting {
    uint8_t store = 0;
    uint8_t slot = 0;
    uint16_t capacity = 1024;
    std::vector<uint8_t> content;
};

// Parse the program's option values: "CMD:OPTION:INDEX[:TYPE[:RATE[:LIMIT]]]",
// "STORE:SLOT[:CAPACITY[:HEX]]" and "SELECTOR:HEX" (numbers decimal or 0x).
bool parseStreamChannel(const std::string& text, SimStreamChannel* channel);
bool parseSlotSetting(const std::string& text, SimSlotSetting* slot);
bool parseFactorySetting(const std::string& text, uint8_t* selector, std::vector<uint8_t>* data);

}  // namespace sim
