// The stream control entity and the sample sender of the simulated device.
#include "sim_stream.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "aDefs.h"
#include "aError.h"

namespace sim {

namespace {

// In the option byte, 0x40 marks a get and 0x80 a set, and both together form the acknowledge. The
// low six bits are the option number.
constexpr uint8_t kOptionGet = 0x40;
constexpr uint8_t kOptionSet = 0x80;
constexpr uint8_t kOptionAck = 0xC0;
constexpr uint8_t kOptionMask = 0x3F;
constexpr uint8_t kIndexMask = 0x1F;
constexpr uint8_t kSpecifierStream = 0x40;
constexpr uint8_t kSpecifierError = 0x80;
constexpr uint8_t kOptionEnable = 1;
constexpr uint8_t kOptionDisable = 2;
// A key byte of 0xFF matches any command, option or index.
constexpr uint8_t kAny = 0xFF;
// Delays returned to the ticker: the long one while nothing streams, the short one while an
// enabled channel still has samples to send.
constexpr uint64_t kIdleMs = 1000;
constexpr uint64_t kStreamingMs = 1;

uint64_t nowUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

bool fieldMatches(uint32_t key, int shift, uint8_t value) {
    const uint8_t field = static_cast<uint8_t>(key >> shift);
    return field == kAny || field == value;
}

// A key's top byte must equal the module address exactly, while the other three bytes may be
// wildcards. For example, key 0x05FF0102 enables option 1, index 2 of every command on module 5.
bool channelEnabled(const SimStreamState& state, const SimStreamChannel& channel, uint8_t module) {
    for (uint32_t key : state.enabled) {
        if (static_cast<uint8_t>(key >> 24) == module && fieldMatches(key, 16, channel.command) &&
            fieldMatches(key, 8, channel.option) && fieldMatches(key, 0, channel.index))
            return true;
    }
    return false;
}

// A sample: command, option, index with the stream flag, type, [subindex],
// 8-byte timestamp, the value, and sequence byte 0.
SimPacket sample(uint8_t module, const SimStreamChannel& channel, uint64_t timestamp, uint32_t value) {
    SimPacket packet;
    packet.address = module;
    uint8_t* d = packet.data;
    uint8_t n = 0;
    d[n++] = channel.command;
    d[n++] = channel.option & kOptionMask;
    d[n++] = static_cast<uint8_t>((channel.index & kIndexMask) | kSpecifierStream);
    d[n++] = channel.type;
    if (channel.type >= 5) d[n++] = channel.subindex;
    // The timestamp is the number of microseconds since the channel's stream was enabled, high
    // byte first.
    for (int i = 7; i >= 0; --i) d[n++] = static_cast<uint8_t>(timestamp >> (8 * i));
    // Types 1 and 5 give 1 byte, 2 and 6 give 2, and 3 and 7 give 4. The value is cut to that
    // width and sent high byte first, so 300 as type 2 gives 0x01 0x2C.
    const int width = (channel.type - 1) % 4 == 0 ? 1 : (channel.type - 1) % 4 == 1 ? 2 : 4;
    for (int i = width - 1; i >= 0; --i) d[n++] = static_cast<uint8_t>(value >> (8 * i));
    d[n++] = 0;
    packet.length = n;
    return packet;
}

// A get of enable reports whether any key is enabled. A set of enable or disable with four key
// bytes adds or removes a key. Anything else gets aErrInvalidOption with the option byte echoed as
// sent.
void answerControl(SimDevice& device, SimStreamState& state, const SimPacket& request) {
    if (request.length < 3) return;
    const uint8_t module = device.settings().moduleAddress;
    const uint8_t option = request.data[1] & kOptionMask;
    const uint8_t index = request.data[2] & kIndexMask;
    std::lock_guard<std::mutex> lock(state.mutex);
    if ((request.data[1] & kOptionAck) == kOptionGet && option == kOptionEnable) {
        device.send(module, {cmdSTREAM, option, index, static_cast<uint8_t>(state.enabled.empty() ? 0 : 1)});
        return;
    }
    const bool set = (request.data[1] & kOptionAck) == kOptionSet;
    if (!set || (option != kOptionEnable && option != kOptionDisable) || request.length != 7) {
        device.send(module, {cmdSTREAM, request.data[1], static_cast<uint8_t>(index | kSpecifierError),
                             static_cast<uint8_t>(aErrInvalidOption)});
        return;
    }
    const uint8_t ack = static_cast<uint8_t>(option | kOptionAck);
    // A refused set is answered before the key is touched, so the enabled keys stay as they were.
    if (state.refuseCode) {
        device.send(module, {cmdSTREAM, ack, static_cast<uint8_t>(index | kSpecifierError), state.refuseCode});
        return;
    }
    const uint32_t key = static_cast<uint32_t>(request.data[3]) << 24 | static_cast<uint32_t>(request.data[4]) << 16 |
                         static_cast<uint32_t>(request.data[5]) << 8 | request.data[6];
    // Resized here because a test may have added channels since the last tick.
    state.sent.resize(state.channels.size(), 0);
    state.startUs.resize(state.channels.size(), 0);
    // Only channels that were off before the change restart their count. A key that overlaps an
    // already streaming channel leaves its count alone, and disabling never resets counts.
    std::vector<bool> before(state.channels.size());
    for (size_t i = 0; i < state.channels.size(); ++i) before[i] = channelEnabled(state, state.channels[i], module);
    if (option == kOptionEnable) {
        ++state.enableRequests;
        state.enabled.insert(key);
    } else {
        ++state.disableRequests;
        state.enabled.erase(key);
    }
    // A channel that starts streaming starts its counter afresh.
    for (size_t i = 0; i < state.channels.size(); ++i) {
        if (!before[i] && channelEnabled(state, state.channels[i], module)) {
            state.sent[i] = 0;
            state.startUs[i] = nowUs();
        }
    }
    device.send(module, {cmdSTREAM, ack, index});
}

// Sends every sample that is due by now, at each channel's rate.
uint64_t sendDue(SimDevice& device, SimStreamState& state) {
    // Without routing, no samples go out and the ticker waits the long delay.
    if (!device.routed()) return kIdleMs;
    const uint8_t module = device.settings().moduleAddress;
    std::vector<SimPacket> due;
    bool streaming = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.sent.resize(state.channels.size(), 0);
        // Channels added since the last call start their clock now.
        state.startUs.resize(state.channels.size(), nowUs());
        const uint64_t now = nowUs();
        for (size_t i = 0; i < state.channels.size(); ++i) {
            const SimStreamChannel& channel = state.channels[i];
            if (!channelEnabled(state, channel, module)) continue;
            const uint64_t elapsed = now - state.startUs[i];
            // The +1 sends a first sample as soon as a channel starts. At rate 1000 with 2500 µs
            // elapsed, the target is 3. Samples carry the values 1, 2, 3 and so on from the
            // enable.
            uint64_t target = elapsed * channel.rate / 1000000u + 1;
            // A nonzero limit caps the samples sent since the enable, and 0 leaves them uncapped.
            if (channel.limit) target = std::min(target, channel.limit);
            while (state.sent[i] < target) {
                ++state.sent[i];
                due.push_back(sample(module, channel, elapsed, static_cast<uint32_t>(state.sent[i])));
            }
            // Channels that have reached their limit no longer keep the ticker on the short delay.
            if (!channel.limit || state.sent[i] < channel.limit) streaming = true;
        }
        state.samplesSent += due.size();
    }
    // Samples are sent after the lock is released.
    for (const SimPacket& packet : due) device.send(packet);
    return streaming ? kStreamingMs : kIdleMs;
}

}  // namespace

// Takes "command:option:index[:type[:rate[:limit]]]" in decimal, 0x hex or octal, such as
// "0x20:1:0:2:100:50". Fields left off keep SimStreamChannel's defaults. An empty field fails, so
// "1::2" is refused.
bool parseStreamChannel(const std::string& text, SimStreamChannel* channel) {
    std::vector<unsigned long> parts;
    size_t start = 0;
    for (;;) {
        const size_t colon = text.find(':', start);
        const std::string part = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        char* end = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(part.c_str(), &end, 0);
        if (part.empty() || errno != 0 || *end != '\0') return false;
        parts.push_back(value);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() < 3 || parts.size() > 6 || parts[0] > 255 || parts[1] > 0x3F || parts[2] > 0x1F) return false;
    SimStreamChannel parsed;
    parsed.command = static_cast<uint8_t>(parts[0]);
    parsed.option = static_cast<uint8_t>(parts[1]);
    parsed.index = static_cast<uint8_t>(parts[2]);
    if (parts.size() > 3) {
        // Types 1 to 7 are accepted, except 4.
        if (parts[3] == 0 || parts[3] == 4 || parts[3] > 7) return false;
        parsed.type = static_cast<uint8_t>(parts[3]);
    }
    if (parts.size() > 4) {
        if (parts[4] == 0 || parts[4] > 1000000) return false;
        parsed.rate = static_cast<uint32_t>(parts[4]);
    }
    if (parts.size() > 5) parsed.limit = parts[5];
    *channel = parsed;
    return true;
}

// The handler and the ticker share one state. The ticker ignores its time argument and uses its
// own clock.
std::shared_ptr<SimStreamState> installStreamHandler(SimDevice& device) {
    auto state = std::make_shared<SimStreamState>();
    state->channels = device.settings().streams;
    device.setHandler(cmdSTREAM, [state](SimDevice& d, const SimPacket& p) { answerControl(d, *state, p); });
    device.addTicker([state](SimDevice& d, uint64_t) { return sendDue(d, *state); });
    return state;
}

}  // namespace sim
