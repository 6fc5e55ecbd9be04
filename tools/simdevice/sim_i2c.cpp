// The I2C entity of the simulated device: raw transfers to the targets on
// its bus, which include the modules a routing device carries.
#include "aDefs.h"
#include "aError.h"
#include "sim_module.h"

namespace sim {

namespace {

constexpr uint8_t kStatusError = 0x80;
constexpr uint8_t kMaxTransfer = 23;
constexpr uint8_t kPullupAddress = 1;

// Echoes the request's index and target, then writes count and status; read bytes follow from
// data[5], so the packet length is 5 plus their number.
void reply(SimDevice& device, const SimPacket& request, uint8_t count, uint8_t status,
           const std::vector<uint8_t>& bytes = {}) {
    SimPacket packet;
    packet.address = device.settings().moduleAddress;
    packet.data[0] = cmdI2C;
    packet.data[1] = request.data[1];
    packet.data[2] = request.data[2];
    packet.data[3] = count;
    packet.data[4] = status;
    packet.length = 5;
    for (uint8_t byte : bytes) packet.data[packet.length++] = byte;
    device.send(packet);
}

void answerI2C(SimDevice& device, SimModuleState& state, const SimPacket& request) {
    if (request.length < 4) return;
    const uint8_t index = request.data[1];
    const uint8_t target = request.data[2];
    std::unique_lock<std::mutex> lock(state.mutex);
    const uint8_t count = state.entities[cmdI2C].count;
    // Target 1 with exactly four bytes is the pullup switch, and a non-zero data[3] turns it on.
    // An out-of-range index leaves pullup as it is but is still answered with an error. The count
    // echoes data[3].
    if (target == kPullupAddress && request.length == 4) {
        if (index < count) state.pullup = request.data[3] != 0;
        lock.unlock();
        return reply(device, request, request.data[3], index < count ? 0 : kStatusError | aErrIndexRange);
    }
    // A transfer carries its speed byte in data[4]; a shorter request gets no answer.
    if (request.length < 5) return;
    const uint8_t length = request.data[3];
    // The low bit marks a read, and the lookup clears it, so a read at 0x43 returns what was
    // written at 0x42.
    const bool read = target & 1;
    auto fail = [&](aErr code) {
        lock.unlock();
        reply(device, request, 0, static_cast<uint8_t>(kStatusError | code));
    };
    if (index >= count) return fail(aErrIndexRange);
    if (length > kMaxTransfer) return fail(aErrSize);
    // A write carries exactly length bytes after the five header bytes: a length of 3 needs
    // request.length 8.
    if (!read && request.length != 5u + length) return fail(aErrSize);
    state.lastI2CSpeed = request.data[4];
    const auto found = state.i2c.find(static_cast<uint8_t>(target & 0xFE));
    if (found == state.i2c.end()) return fail(aErrNotFound);
    if (read) {
        // A read returns the last bytes written, cut or zero-padded to length: after writing 2
        // bytes, a read of 4 gives those 2 bytes and then 0, 0.
        std::vector<uint8_t> bytes(found->second);
        bytes.resize(length, 0);
        lock.unlock();
        return reply(device, request, length, 0, bytes);
    }
    found->second.assign(request.data + 5, request.data + 5 + length);
    lock.unlock();
    reply(device, request, 0, 0);
}

}  // namespace

void installI2CHandler(SimDevice& device, std::shared_ptr<SimModuleState> state) {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // Count 1 means only index 0 passes the range checks in answerI2C.
        state->entities[cmdI2C] = {1, 0, 1};
        // operator[] makes an empty entry, so configured targets and routed modules are found
        // before anything is written, and reads from them give zeros.
        for (uint8_t address : device.settings().i2cTargets) state->i2c[address];
        for (const SimSettings& module : device.settings().busModules) state->i2c[module.moduleAddress];
    }
    device.setHandler(cmdI2C, [state](SimDevice& d, const SimPacket& p) { answerI2C(d, *state, p); });
}

}  // namespace sim
