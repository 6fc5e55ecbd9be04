/*
 * I2CClass sends raw command-8 requests through EntityClass's sendPacket and receivePacket. All of
 * them go through transfer, which matches the reply on a prefix and turns its status byte into an
 * error. Each request starts with the entity index, then the bus address or a selector, a length
 * or value, and for read and write the speed stored by setSpeed. The speed lives in an atomic in
 * the private state, so setSpeed and transfers on other threads share it without a lock.
 */
#include "autoGen_I2CClass_CPP.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "aDefs.h"

namespace Quenmark::Vorlestan {

namespace {

constexpr uint8_t kMaxTransfer = 23;
constexpr uint8_t kMaxSpeed = 3;
constexpr uint8_t kStatusError = 0x80;
// A reply's data starts after command, index, address, count and status, bytes 0 to 4.
constexpr uint8_t kHeader = 5;

}  // namespace

// Behind a pointer, so that a new member never changes the size of an
// I2CClass that a program made on its stack.
struct I2CClass::impl {
    std::atomic<uint8_t> speed{0};
};

I2CClass::I2CClass() : m_state(std::make_unique<impl>()) {}

I2CClass::~I2CClass() = default;

void I2CClass::init(Module* module, uint8_t index) {
    EntityClass::init(module, cmdI2C, index);
}

// request holds the data after the command byte; the reply is matched on
// its first *replyLength data bytes and carries a status byte at data[4].
aErr I2CClass::transfer(const uint8_t* request, uint8_t requestLength, const uint8_t* match, uint8_t* reply,
                        uint8_t* replyLength) {
    aErr err = sendPacket(cmdI2C, requestLength, request);
    if (err != aErrNone) return err;
    err = receivePacket(match, replyLength, reply);
    if (err != aErrNone) return err;
    // A reply of 4 bytes or fewer has no status byte to check.
    if (*replyLength <= 4) return aErrPacket;
    // The high bit marks failure, and the low seven bits are returned as the error.
    if (reply[4] & kStatusError) return static_cast<aErr>(reply[4] & ~kStatusError);
    return aErrNone;
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buffer) {
    if (length > kMaxTransfer) return aErrSize;
    if (!buffer && length) return aErrParam;
    // Sets the low, read bit of the 8-bit address; write sends the address unchanged.
    const uint8_t target = static_cast<uint8_t>(address | 1);
    const uint8_t request[4] = {getIndex(), target, length, m_state->speed};
    const uint8_t match[3] = {cmdI2C, getIndex(), target};
    uint8_t reply[aMAX_PACKET_DATA];
    uint8_t replyLength = sizeof match;
    const aErr err = transfer(request, sizeof request, match, reply, &replyLength);
    if (err != aErrNone) return err;
    // Copies the smallest of the device's count, the asked length and the bytes present: length
    // 10, reply[3] 8 and replyLength 13 copy 8. transfer has made replyLength at least 5, so the
    // subtraction cannot wrap.
    const size_t copied = std::min<size_t>({reply[3], length, static_cast<size_t>(replyLength - kHeader)});
    if (copied) std::memcpy(buffer, reply + kHeader, copied);
    return aErrNone;
}

aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* data) {
    if (length > kMaxTransfer) return aErrSize;
    if (!data && length) return aErrParam;
    // Sized for the largest transfer; only the first 4 + length bytes are sent.
    uint8_t request[4 + kMaxTransfer] = {getIndex(), address, length, m_state->speed};
    if (length) std::memcpy(request + 4, data, length);
    // The fourth match byte is 0, so the reply's fourth byte must be 0 as well.
    const uint8_t match[4] = {cmdI2C, getIndex(), address, 0};
    uint8_t reply[aMAX_PACKET_DATA];
    uint8_t replyLength = sizeof match;
    return transfer(request, static_cast<uint8_t>(4 + length), match, reply, &replyLength);
}

aErr I2CClass::setPullup(bool enable) {
    // Puts 1 where read and write put the bus address, and the reply is matched on it too.
    const uint8_t request[3] = {getIndex(), 1, static_cast<uint8_t>(enable ? 1 : 0)};
    const uint8_t match[3] = {cmdI2C, getIndex(), 1};
    uint8_t reply[aMAX_PACKET_DATA];
    uint8_t replyLength = sizeof match;
    return transfer(request, sizeof request, match, reply, &replyLength);
}

aErr I2CClass::setSpeed(uint8_t speed) {
    if (speed > kMaxSpeed) return aErrParam;
    // Only stored: the device sees it in the next read or write request.
    m_state->speed = speed;
    return aErrNone;
}

aErr I2CClass::getSpeed(uint8_t* speed) const {
    if (!speed) return aErrParam;
    *speed = m_state->speed;
    return aErrNone;
}

}  // namespace Quenmark::Vorlestan
