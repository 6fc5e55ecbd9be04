// The firmware upgrade as the device's loader sees it: the host streams
// image bytes, asks for their sum, has them written to flash chunk by chunk,
// and finally reboots the device into what it wrote.
#include "sim_upgrade.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "aDefs.h"
#include "aError.h"
#include "sim_module.h"
#include "sim_tcp.h"

namespace sim {

namespace {

// Command bytes carried in data[1] of a cmdUPGRADE packet; kStatus is only ever sent back.
enum : uint8_t { kInit = 0, kData = 1, kLoad = 2, kPrepare = 3, kSum = 4, kWrite = 5, kReboot = 6, kStatus = 7 };
constexpr uint8_t kUEIDataSet = 0x80 | 10;
constexpr uint8_t kUEIDataAck = 0xC0 | 10;
// The slice index sits in the low five bits of data[2] and is echoed in the acknowledgement.
constexpr uint8_t kIndexMask = 0x1F;
constexpr uint8_t kSpecifierError = 0x80;
// Bit 7 of a slice's last byte means more slices follow; its low seven bits are the sequence
// number.
constexpr uint8_t kBytesContinue = 0x80;
// Keys into SimModuleState::values written when the device restarts.
constexpr uint8_t kSystemVersion = 7, kSystemModel = 8, kSystemSerial = 9, kSystemBuild = 43;

// Big-endian: 0x12345678 becomes 12 34 56 78.
void put32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

uint32_t get32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
           static_cast<uint32_t>(in[2]) << 8 | in[3];
}

// Bytes that reached the device: RAM for a loader, the pending chunk once
// the loader runs.
void takeBytes(UpgradeState& state, const uint8_t* bytes, size_t length) {
    // The sum wraps modulo 2^32, matching the 32-bit value SUM returns.
    for (size_t i = 0; i < length; ++i) state.sum += bytes[i];
    if (state.loaderRunning)
        state.pending.insert(state.pending.end(), bytes, bytes + length);
    else
        state.ram[state.preparedAddress].insert(state.ram[state.preparedAddress].end(), bytes, bytes + length);
}

// A new identity from the flashed images, as the new firmware would report it.
void restartFromFlash(UpgradeState& state, SimModuleState& module) {
    // Flash is a map, so the lowest load address whose image holds a complete record supplies the
    // identity.
    std::optional<FirmwareInfo> info;
    for (const auto& [address, image] : state.flash)
        if ((info = findFirmwareInfo(image))) break;
    // Callers already hold the upgrade state's mutex, so the lock order is state first, then
    // module.
    std::lock_guard<std::mutex> lock(module.mutex);
    if (info) {
        module.values[kSystemBuild] = info->build;
        module.values[kSystemVersion] = info->version;
        module.values[kSystemModel] = info->model;
    }
    // Non-zero settings override the model and serial, even over a record found in flash.
    if (state.settings.rebootModel) module.values[kSystemModel] = state.settings.rebootModel;
    if (state.settings.rebootSerial) module.values[kSystemSerial] = state.settings.rebootSerial;
}

struct Reply {
    SimPacket packet;
    bool send = false;
};

// Builds cmdUPGRADE, kStatus, code, then the extra bytes, so length is 3 plus the number of
// extras.
Reply status(uint8_t address, uint8_t code, std::initializer_list<uint8_t> more = {}) {
    Reply reply{{}, true};
    reply.packet.address = address;
    reply.packet.data[0] = cmdUPGRADE;
    reply.packet.data[1] = kStatus;
    reply.packet.data[2] = code;
    reply.packet.length = 3;
    for (uint8_t byte : more) reply.packet.data[reply.packet.length++] = byte;
    return reply;
}

// One byte-string slice of option 10; the last one is acknowledged.
Reply takeSlice(UpgradeState& state, uint8_t address, const SimPacket& request) {
    Reply reply{{}, false};
    const uint8_t index = request.data[2] & kIndexMask;
    reply.packet.address = address;
    reply.packet.data[0] = cmdUPGRADE;
    reply.packet.data[1] = kUEIDataAck;
    reply.packet.data[2] = index;
    reply.packet.length = 3;
    if (request.length < 4) {
        reply.packet.data[2] |= kSpecifierError;
        reply.packet.data[3] = aErrShortCommand;
        reply.packet.length = 4;
        reply.send = true;
        return reply;
    }
    const uint8_t sequenceByte = request.data[request.length - 1];
    const uint8_t sequence = sequenceByte & 0x7F;
    // Sequence 0 always restarts the count, so a host can begin a new string after an error.
    if (sequence == 0) state.ueiSequence = 0;
    // A slice out of order takes no bytes and is answered with aErrPacket.
    if (sequence != state.ueiSequence) {
        reply.packet.data[2] |= kSpecifierError;
        reply.packet.data[3] = aErrPacket;
        reply.packet.length = 4;
        reply.send = true;
        return reply;
    }
    ++state.ueiSlices;
    takeBytes(state, request.data + 3, request.length - 4u);
    state.ueiSequence = static_cast<uint8_t>((sequence + 1) & 0x7F);
    // Continuation slices are taken silently; only the final one is acknowledged.
    if (sequenceByte & kBytesContinue) return reply;
    ++state.ueiStrings;
    reply.send = true;
    return reply;
}

}  // namespace

// The marker is copied, then resize zero-fills up to 17 bytes before build, version and model go
// at offsets 8, 12 and 16.
std::vector<uint8_t> encodeFirmwareInfo(const FirmwareInfo& info) {
    std::vector<uint8_t> record(kFirmwareInfoMarker, kFirmwareInfoMarker + kFirmwareInfoMarkerLength);
    record.resize(kFirmwareInfoLength);
    put32(record.data() + 8, info.build);
    put32(record.data() + 12, info.version);
    record[16] = info.model;
    return record;
}

std::optional<FirmwareInfo> findFirmwareInfo(const std::vector<uint8_t>& image) {
    const auto* marker = reinterpret_cast<const uint8_t*>(kFirmwareInfoMarker);
    auto at = std::search(image.begin(), image.end(), marker, marker + kFirmwareInfoMarkerLength);
    // The record must fit entirely after the marker; a marker within the last 16 bytes counts as
    // not found.
    if (at == image.end() || image.end() - at < static_cast<std::ptrdiff_t>(kFirmwareInfoLength)) return std::nullopt;
    const uint8_t* p = &*at;
    return FirmwareInfo{get32(p + 8), get32(p + 12), p[16]};
}

std::shared_ptr<UpgradeState> installUpgradeHandler(SimDevice& device, std::shared_ptr<SimModuleState> moduleState) {
    auto state = std::make_shared<UpgradeState>();
    state->settings = device.settings().upgrade;
    // The handler holds both shared pointers, so the state lives as long as the handler even if
    // the returned pointer is dropped.
    device.setHandler(cmdUPGRADE, [state, moduleState](SimDevice& d, const SimPacket& request) {
        if (request.length < 2) return;
        const uint8_t address = d.settings().moduleAddress;
        Reply reply;
        std::function<void()> after;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            // A silenced device ignores every cmdUPGRADE request, including INIT.
            if (state->silenced) return;
            if (request.data[1] == kUEIDataSet) {
                reply = takeSlice(*state, address, request);
            } else {
                switch (request.data[1]) {
                // INIT discards loader RAM, pending bytes and the sum, leaves flash untouched, and
                // answers with the load base as four big-endian bytes.
                case kInit:
                    ++state->inits;
                    state->loaderRunning = false;
                    state->ram.clear();
                    state->pending.clear();
                    state->sum = 0;
                    reply = {{}, true};
                    reply.packet.address = address;
                    reply.packet.data[0] = cmdUPGRADE;
                    reply.packet.data[1] = kInit;
                    put32(reply.packet.data + 2, state->settings.loadBase);
                    reply.packet.length = 6;
                    break;
                case kPrepare:
                    ++state->prepares;
                    // The block address is read from data[3..6], so at least 7 bytes are needed; a
                    // refusal answers status 1 with a zero block size.
                    if (request.length < 7 || state->settings.refusePrepare) {
                        reply = status(address, 1, {0, 0});
                        break;
                    }
                    state->preparedAddress = get32(request.data + 3);
                    state->writtenInBlock = 0;
                    state->pending.clear();
                    // Preparing a block erases what an earlier attempt wrote there.
                    if (state->loaderRunning)
                        state->flash[state->preparedAddress].clear();
                    else
                        state->ram[state->preparedAddress].clear();
                    // A successful PREPARE answers the block size as two big-endian bytes.
                    reply = status(address, 0, {static_cast<uint8_t>(state->settings.blockSize >> 8),
                                                static_cast<uint8_t>(state->settings.blockSize)});
                    break;
                case kData: {
                    ++state->dataPackets;
                    // Every byte after the command is payload, so a request of length 66 carries
                    // 64 bytes.
                    const uint8_t n = static_cast<uint8_t>(request.length - 2);
                    state->dataSizes.push_back(n);
                    reply = {{}, true};
                    reply.packet.address = address;
                    reply.packet.data[0] = cmdUPGRADE;
                    reply.packet.data[1] = kData;
                    reply.packet.length = 3;
                    // The faulty-count switches each fire once per remaining count and take no
                    // bytes, so neither the sum nor pending changes for that packet.
                    if (state->settings.wrongDataCounts) {
                        --state->settings.wrongDataCounts;
                        reply.packet.data[2] = static_cast<uint8_t>(n + 1);
                        break;
                    }
                    if (state->settings.shortDataCounts) {
                        --state->settings.shortDataCounts;
                        reply.packet.data[2] = static_cast<uint8_t>(n - 1);
                        break;
                    }
                    takeBytes(*state, request.data + 2, n);
                    reply.packet.data[2] = n;
                    break;
                }
                case kSum: {
                    ++state->sums;
                    // Reading the sum also resets it, so each SUM covers only the bytes since the
                    // previous one.
                    uint32_t sum = state->sum;
                    state->sum = 0;
                    if (state->settings.wrongSums) {
                        --state->settings.wrongSums;
                        ++sum;
                    }
                    uint8_t bytes[4];
                    put32(bytes, sum);
                    reply = status(address, 0, {bytes[0], bytes[1], bytes[2], bytes[3]});
                    break;
                }
                case kWrite: {
                    ++state->writes;
                    // The write length is big-endian in data[2..3]; a short request records length
                    // 0 and fails below.
                    const uint16_t length = request.length >= 4 ? static_cast<uint16_t>(request.data[2] << 8 | request.data[3]) : 0;
                    state->writeLengths.push_back(length);
                    // WRITE needs the loader running and at least length bytes pending; otherwise
                    // it answers status 1 and nothing changes.
                    if (!state->loaderRunning || request.length < 4 || length > state->pending.size()) {
                        reply = status(address, 1);
                        break;
                    }
                    auto& image = state->flash[state->preparedAddress];
                    // The image only grows; bytes land at writtenInBlock, so with 256 already
                    // written a 128-byte WRITE fills offsets 256 to 383.
                    image.resize(std::max<size_t>(image.size(), state->writtenInBlock + length));
                    std::copy_n(state->pending.begin(), length, image.begin() + state->writtenInBlock);
                    state->writtenInBlock += length;
                    // Pending is emptied even when length was smaller than what was taken.
                    state->pending.clear();
                    // The callback is copied under the lock and called after it is released.
                    after = state->onWrite;
                    reply = status(address, 0);
                    break;
                }
                case kLoad:
                    ++state->loads;
                    state->loaderRunning = true;
                    state->pending.clear();
                    state->sum = 0;
                    // With noLoadReply set, LOAD still switches to the loader but sends nothing
                    // back.
                    if (!state->settings.noLoadReply) {
                        reply = {{}, true};
                        reply.packet.address = address;
                        reply.packet.data[0] = cmdUPGRADE;
                        reply.packet.data[1] = kLoad;
                        reply.packet.length = 2;
                    }
                    break;
                case kReboot:
                    ++state->reboots;
                    // This switch leaves the loader flag set and silences the device for good,
                    // with no restart and no onReboot.
                    if (state->settings.silentAfterReboot) {
                        state->silenced = true;
                        break;
                    }
                    state->loaderRunning = false;
                    // A deferred restart only records the time; moduleAway applies flash once
                    // restartLagMs has passed.
                    if (state->deferRestart) {
                        state->rebootedAtMs = steadyMs();
                        state->restartPending = true;
                    } else {
                        restartFromFlash(*state, *moduleState);
                    }
                    after = state->onReboot;
                    break;
                default:
                    break;
                }
            }
        }
        if (reply.send) d.send(reply.packet);
        if (after) after();
    });
    return state;
}

void attachTcpReboot(UpgradeState& state, TcpListener& listener) {
    std::lock_guard<std::mutex> lock(state.mutex);
    // A device that never comes back refuses for a day.
    const uint32_t delay = state.settings.goneAfterReboot ? 86400000u : state.settings.rebootDelayMs;
    // The listener is captured by reference, so it must outlive every call of onReboot.
    state.onReboot = [&listener, delay] {
        // Refusing first, so the host's immediate reconnect finds the device gone.
        listener.refuseFor(delay);
        listener.dropConnection();
    };
}

uint64_t steadyMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool moduleAway(UpgradeState& state, SimModuleState& module, uint64_t nowMs) {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.rebootedAtMs == 0) return false;
    // Example: rebootedAtMs 10000, restartLagMs 2000 and rebootDelayMs 3000 give false before
    // 12000, true from 12000 to 14999 and false from 15000.
    const uint64_t restartAt = state.rebootedAtMs + state.settings.restartLagMs;
    if (nowMs < restartAt) return false;
    // The restart is applied once, by whichever call first reaches restartAt.
    if (state.restartPending) {
        state.restartPending = false;
        restartFromFlash(state, module);
    }
    return state.settings.goneAfterReboot || nowMs < restartAt + state.settings.rebootDelayMs;
}

bool dumpFlash(UpgradeState& state, const std::string& path) {
    std::vector<uint8_t> out;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // Each record is an 8-byte header of address and length followed by the image, in
        // ascending address order.
        for (const auto& [address, image] : state.flash) {
            uint8_t header[8];
            put32(header, address);
            put32(header + 4, static_cast<uint32_t>(image.size()));
            out.insert(out.end(), header, header + 8);
            out.insert(out.end(), image.begin(), image.end());
        }
    }
    // Writing to a temporary file and renaming it means path holds either its previous content or
    // a complete dump.
    const std::string temporary = path + ".tmp";
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) return false;
    // An empty flash makes an empty file (fwrite must not see a null buffer).
    const bool written = out.empty() || std::fwrite(out.data(), 1, out.size(), file) == out.size();
    // The temporary file is left in place on failure and path is not touched.
    if (std::fclose(file) != 0 || !written) return false;
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace sim
