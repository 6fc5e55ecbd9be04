/*
 * Carries out get, set and call requests on one entity (a command and index on a module) over the
 * link the module holds. Sets build a record with valueRecord and go through exchange, which sends
 * the request and then reuses the same record to receive the reply. Gets try the link's stream
 * table first and ask the device only when no streamed value exists. Byte strings are read slice
 * by slice, with sUEIBytesFilter writing into the caller's buffer, and discardRemainingSlices
 * drains the tail of an answer too long for that buffer. The impl keeps only a module pointer,
 * command and index, set by init.
 */
#include "Entity.h"

#include <cstring>
#include <utility>

#include "aDefs.h"

namespace Quenmark::Vorlestan {

namespace {

// Takes the next slice of a byte string into the record: only the slice
// with the expected sequence number is taken, the others stay queued.
bool sUEIBytesFilter(const aPacket* packet, UEIMatch* match) {
    // Returning false leaves the packet for another waiter, so replies to other options or
    // entities are never consumed here.
    if (!aUEI_IsReply(packet, match->module, match->command, match->option, match->index)) return false;
    uei* record = match->record;
    // An error reply ends the read: the specifier keeps SPECIFIER_ERROR for the caller, and the
    // code is data[3] when the packet carries it, else aErrUnknown.
    if (packet->data[2] & SPECIFIER_ERROR) {
        record->specifier = packet->data[2];
        record->value.byteVal = packet->dataSize > 3 ? packet->data[3] : static_cast<uint8_t>(aErrUnknown);
        return true;
    }
    // A slice always ends with its sequence byte.
    if (packet->dataSize < 4) return false;
    const uint8_t sequence = aUEI_getBytesSequence(packet);
    if (sequence != record->sequence) return false;
    // Payload starts at data[3] and the last byte is the sequence, so four bytes are overhead: a
    // 28-byte packet carries 24 payload bytes.
    const size_t payload = packet->dataSize - 4u;
    // Only an empty string travels without payload, as its single packet: an
    // empty slice anywhere else would let a device keep the read going
    // without end.
    if (payload == 0 && (aUEI_getBytesContinue(packet) || *record->bytesReceived > 0 || sequence != 0)) {
        // The error is ORed into the specifier and continues is cleared, so getUEIBytes stops
        // reading and returns aErrPacket without draining.
        record->specifier |= SPECIFIER_ERROR;
        record->value.byteVal = aErrPacket;
        record->continues = 0;
        return true;
    }
    // Nothing of an overflowing slice is copied. With capacity 30 and 24 bytes already received, a
    // 24-byte slice gives 48 > 30 and the result is aErrMemory. continues is kept so the caller
    // knows whether more slices are still coming.
    if (*record->bytesReceived + payload > record->bytesLength) {
        record->specifier |= SPECIFIER_ERROR;
        record->value.byteVal = aErrMemory;
        record->continues = aUEI_getBytesContinue(packet) ? 1 : 0;
        return true;
    }
    std::memcpy(record->value.bytes, packet->data + 3, payload);
    // value.bytes works as a write cursor and ends past the last byte written, not at the buffer
    // start.
    record->value.bytes += payload;
    *record->bytesReceived += payload;
    // The accepted sequence is stored so the caller can compute the next expected one.
    record->sequence = sequence;
    record->continues = aUEI_getBytesContinue(packet) ? 1 : 0;
    return true;
}

// The type of an answer whose length fits none of the value types.
constexpr int32_t kNoValueType = -1;

// Zeroed record of type UEI_VOID, the base for requests that carry no value. Its sequence starts
// at 0, the first slice expected.
uei emptyRecord() {
    uei record{};
    record.type = UEI_VOID;
    return record;
}

}  // namespace

// owner points back to the entity; module is not owned; command and index address the entity on
// every request.
struct EntityClass::impl {
    EntityClass* owner = nullptr;
    Module* module = nullptr;
    uint8_t command = 0;
    uint8_t index = 0;

    // The link is fetched from the module on each call rather than cached, so every operation uses
    // whatever link the module holds at that moment.
    Link* link() const { return module ? module->getLink() : nullptr; }
};

EntityClass::EntityClass() : m_impl(std::make_unique<impl>()) {
    m_impl->owner = this;
}

EntityClass::~EntityClass() = default;

// Only stores its arguments; nothing is checked or sent, so it can be called again to retarget the
// entity.
void EntityClass::init(Module* module, uint8_t command, uint8_t index) {
    m_impl->module = module;
    m_impl->command = command;
    m_impl->index = index;
}

uint8_t EntityClass::getIndex() const {
    return m_impl->index;
}

Module* EntityClass::module() const {
    return m_impl->module;
}

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
    Link* link = m_impl->link();
    if (!link) return aErrResource;
    return link->sendPacket(m_impl->module->getModuleAddress(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer) {
    Link* link = m_impl->link();
    if (!link) return aErrResource;
    return link->receivePacket(m_impl->module->getModuleAddress(), match, length, buffer);
}

aErr EntityClass::getUEI(uint8_t option, uei* record) {
    Link* link = m_impl->link();
    if (!link) return aErrResource;
    if (!record) return aErrParam;
    // A streamed option is answered from the link's latest sample.
    const uint8_t subindex = record->type == UEI_BYTE ? record->value.byteVal : 0;
    uint32_t value = 0;
    const aErr streamed = link->getStreamValue(m_impl->module->getModuleAddress(), m_impl->command, option,
                                               m_impl->index, subindex, &value);
    // Any result except aErrNotFound, aErrStreamStale included, counts as answered from the
    // stream: the record becomes a 32-bit int and the device is not asked.
    if (streamed != aErrNotFound) {
        record->type = UEI_INT;
        record->value.intVal = value;
        return streamed;
    }
    return getFromDevice(option, record);
}

aErr EntityClass::getFromDevice(uint8_t option, uei* record) {
    // The reply carries the bare option, without OPTION_GET.
    return exchange(option | OPTION_GET, option, record, nullptr);
}

// Sends the request with requestOption and waits for the device's answer
// carrying replyOption; an error answer gives its code.
aErr EntityClass::exchange(uint8_t requestOption, uint8_t replyOption, uei* record, const uint8_t* subindex) {
    Link* link = m_impl->link();
    if (!link) return aErrResource;
    if (!record) return aErrParam;
    const uint8_t module = m_impl->module->getModuleAddress();
    record->module = module;
    record->command = m_impl->command;
    record->option = requestOption;
    record->specifier = m_impl->index | SPECIFIER_REQUEST;
    aErr err = subindex ? link->sendUEI(*record, *subindex) : link->sendUEI(*record);
    if (err != aErrNone) return err;
    // The same record receives the answer, so option and specifier are rewritten to what the reply
    // carries: no request flag, and replyOption instead of requestOption.
    record->option = replyOption;
    record->specifier = m_impl->index;
    // The answer's shape decides its type; one of no known shape has none.
    // A byte string keeps its type, which sets the answer's longer wait.
    if (record->type != UEI_BYTES) record->type = kNoValueType;
    err = link->receiveUEI(module, m_impl->command, replyOption, m_impl->index, record);
    if (err != aErrNone) return err;
    // A successful exchange can still carry the device's own error, returned as the result.
    if (record->specifier & SPECIFIER_ERROR) return static_cast<aErr>(record->value.byteVal);
    return aErrNone;
}

aErr EntityClass::setUEI(uint8_t option, uei* record) {
    // The device acknowledges a set with OPTION_SET_ACK added to the option, which is what
    // exchange waits for.
    return exchange(option | OPTION_SET, option | OPTION_SET_ACK, record, nullptr);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* record) {
    return exchange(option | OPTION_SET, option | OPTION_SET_ACK, record, &subindex);
}

aErr EntityClass::callUEI(uint8_t option) {
    // An action is a set carrying a UEI_VOID record.
    uei record = emptyRecord();
    return setUEI(option, &record);
}

namespace {

// The value is truncated to the type's width: UEI_BYTE with 0x1234 stores 0x34.
uei valueRecord(int32_t type, uint32_t value) {
    uei record = emptyRecord();
    record.type = type;
    if (type == UEI_BYTE)
        record.value.byteVal = static_cast<uint8_t>(value);
    else if (type == UEI_SHORT)
        record.value.shortVal = static_cast<uint16_t>(value);
    else
        record.value.intVal = value;
    return record;
}

}  // namespace

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
    uei record = valueRecord(UEI_BYTE, value);
    return setUEI(option, &record);
}

aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
    uei record = valueRecord(UEI_SHORT, value);
    return setUEI(option, &record);
}

aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
    uei record = valueRecord(UEI_INT, value);
    return setUEI(option, &record);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
    uei record = valueRecord(UEI_BYTE, value);
    return setUEI(option, subindex, &record);
}

aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
    uei record = valueRecord(UEI_SHORT, value);
    return setUEI(option, subindex, &record);
}

aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
    uei record = valueRecord(UEI_INT, value);
    return setUEI(option, subindex, &record);
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
    // Null data is accepted only with length 0, the empty string.
    if (!data && length) return aErrParam;
    uei record = emptyRecord();
    record.type = UEI_BYTES;
    record.value.bytes = const_cast<uint8_t*>(data);
    record.bytesLength = length;
    return setUEI(option, &record);
}

// A subindexed get goes out as a get carrying one value byte, the subindex.
// *streamed tells a value from the stream table, which holds 32 bits
// whatever the option's width.
aErr EntityClass::getValue(uint8_t option, const uint8_t* subindex, uei* record, bool* streamed) {
    *streamed = false;
    *record = subindex ? valueRecord(UEI_BYTE, *subindex) : emptyRecord();
    Link* link = m_impl->link();
    if (!link) return aErrResource;
    uint32_t value = 0;
    const aErr err = link->getStreamValue(m_impl->module->getModuleAddress(), m_impl->command, option, m_impl->index,
                                          subindex ? *subindex : 0, &value);
    // No streamed value: the record prepared above, with the subindex as its byte value, goes to
    // the device as the request.
    if (err == aErrNotFound) return getFromDevice(option, record);
    *streamed = true;
    record->type = UEI_INT;
    record->value.intVal = value;
    return err;
}

namespace {

// Results after which a value was written to the caller.
bool stored(aErr err) {
    return err == aErrNone || err == aErrStreamStale;
}

}  // namespace

// Every typed get: the value is written only when the device gave one of
// the requested width; an answer of another shape is aErrSize.
template <typename T, T ueiValue::*Member>
aErr EntityClass::getTyped(uint8_t option, const uint8_t* subindex, T* value) {
    if (!value) return aErrParam;
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4);
    // The expected reply type follows T's width: a 2-byte T expects UEI_SHORT.
    constexpr int32_t wanted = sizeof(T) == 1 ? UEI_BYTE : sizeof(T) == 2 ? UEI_SHORT : UEI_INT;
    uei record;
    bool streamed = false;
    const aErr err = getValue(option, subindex, &record, &streamed);
    if (!stored(err)) return err;
    // A streamed value is narrowed to T without a type check: 0x00012345 read through getUEI16
    // gives 0x2345.
    if (streamed) {
        *value = static_cast<T>(record.value.intVal);
        return err;
    }
    // A 4-byte answer to getUEI8 gives aErrSize and leaves *value unchanged.
    if (record.type != wanted) return aErrSize;
    *value = record.value.*Member;
    return err;
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
    return getTyped<uint8_t, &ueiValue::byteVal>(option, nullptr, value);
}

aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
    return getTyped<uint16_t, &ueiValue::shortVal>(option, nullptr, value);
}

aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
    return getTyped<uint32_t, &ueiValue::intVal>(option, nullptr, value);
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
    return getTyped<uint8_t, &ueiValue::byteVal>(option, &subindex, value);
}

aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
    return getTyped<uint16_t, &ueiValue::shortVal>(option, &subindex, value);
}

aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
    return getTyped<uint32_t, &ueiValue::intVal>(option, &subindex, value);
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* count) {
    // capacity 0 is rejected, since even the empty string needs a valid read.
    if (!buffer || !count || capacity == 0) return aErrParam;
    *count = 0;
    Link* link = m_impl->link();
    if (!link) return aErrResource;
    const uint8_t module = m_impl->module->getModuleAddress();
    uei request = emptyRecord();
    request.module = module;
    request.command = m_impl->command;
    request.option = option | OPTION_GET;
    request.specifier = m_impl->index | SPECIFIER_REQUEST;
    aErr err = link->sendUEI(request);
    if (err != aErrNone) return err;

    // The receiving record points at the caller's buffer and count; the filter adds each slice's
    // payload to *count.
    uei record = emptyRecord();
    record.module = module;
    record.command = m_impl->command;
    record.option = option;
    record.specifier = m_impl->index;
    record.value.bytes = buffer;
    record.bytesLength = capacity;
    record.bytesReceived = count;
    for (;;) {
        err = link->receiveUEI(module, m_impl->command, option, m_impl->index, &record, sUEIBytesFilter);
        if (err != aErrNone) return err;
        if (record.specifier & SPECIFIER_ERROR) {
            // Only aErrMemory can leave slices still on the way; every other error ends the
            // answer.
            if (record.value.byteVal == aErrMemory)
                discardRemainingSlices(link, record);
            return static_cast<aErr>(record.value.byteVal);
        }
        if (!record.continues) return aErrNone;
        // The sequence wraps through BYTES_SEQUENCE_MASK, so after the mask value the next slice
        // expected is 0.
        record.sequence = static_cast<uint8_t>((record.sequence + 1) & BYTES_SEQUENCE_MASK);
    }
}

// The record is taken by value, so the caller's copy is untouched.
void EntityClass::discardRemainingSlices(Link* link, uei record) {
    // The rest of an answer too long for the caller's buffer is still on its
    // way; a later read of the same option must not take it for its own.
    uint8_t scratch[aMAX_PACKET_DATA];
    size_t received = 0;
    // One packet's data always fits the scratch buffer, because received is reset before each
    // slice.
    record.bytesLength = sizeof scratch;
    record.bytesReceived = &received;
    // Ends when the filter clears continues or receiveUEI fails, for example by timing out.
    while (record.continues) {
        // Reset each pass because the filter ORs error bits into the specifier.
        record.specifier = m_impl->index;
        record.value.bytes = scratch;
        received = 0;
        record.sequence = static_cast<uint8_t>((record.sequence + 1) & BYTES_SEQUENCE_MASK);
        if (link->receiveUEI(record.module, record.command, record.option, m_impl->index, &record, sUEIBytesFilter) !=
            aErrNone)
            break;
    }
}

aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unitSize) {
    if (!count || unitSize == 0) return aErrParam;
    // count 10 with unitSize 4 gives aErrMemory and leaves count unchanged; count 12 becomes 3.
    if (*count % unitSize != 0) return aErrMemory;
    *count /= unitSize;
    return aErrNone;
}

uint8_t EntityClass::getUEIBytesSequence(const aPacket* packet) {
    return aUEI_getBytesSequence(packet);
}

bool EntityClass::getUEIBytesContinue(const aPacket* packet) {
    return aUEI_getBytesContinue(packet);
}

aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t) {
    if (!value) return aErrParam;
    Link* link = m_impl->link();
    if (!link) return aErrResource;
    // No request is sent: this only waits, with receiveUEI's usual timeout, for a reply to this
    // option that the device sends on its own.
    uei record = emptyRecord();
    const aErr err = link->receiveUEI(m_impl->module->getModuleAddress(), m_impl->command, option, m_impl->index, &record);
    if (err != aErrNone) return err;
    if (record.specifier & SPECIFIER_ERROR) return static_cast<aErr>(record.value.byteVal);
    *value = record.value.intVal;
    return aErrNone;
}

aErr EntityClass::drainUEI(uint8_t option) {
    Link* link = m_impl->link();
    if (!link) return aErrResource;
    // Removes matching packets already queued without waiting for more; unlike the other calls, it
    // needs only a link id, not a running link.
    return link->dropMatchingUEIPackets(m_impl->module->getModuleAddress(), m_impl->command, option, m_impl->index);
}

// The store entity names its target as command * 256 + index.
aErr EntityClass::storeOperation(uint8_t option) {
    if (!m_impl->link()) return aErrResource;
    // A temporary entity on the same module at cmdSTORE index 0; the set waits for the
    // acknowledgement inside, so nothing depends on it after return.
    EntityClass store;
    store.init(m_impl->module, cmdSTORE, 0);
    // The target is packed as command << 8 | index: command 0x12 and index 3 give 0x1203.
    return store.setUEI32(option, static_cast<uint32_t>(m_impl->command) << 8 | m_impl->index);
}

aErr EntityClass::saveEntityToStore() {
    return storeOperation(0);
}

aErr EntityClass::resetEntityToFactoryDefaults() {
    return storeOperation(1);
}

aErr EntityClass::loadEntityFromStore() {
    return storeOperation(2);
}

aErr EntityClass::setStreamEnabled(bool enable) {
    Link* link = m_impl->link();
    if (!link) return aErrResource;
    return link->enableStream(m_impl->module->getModuleAddress(), m_impl->command, 0xFF, m_impl->index, enable);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, Link::StreamCallback callback, void* reference) {
    Link* link = m_impl->link();
    if (!link) return aErrResource;
    return link->registerStreamCallback(m_impl->module->getModuleAddress(), m_impl->command, option, m_impl->index,
                                        enable, std::move(callback), reference);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count) {
    Link* link = m_impl->link();
    if (!link) return aErrResource;
    return link->getStreamStatus(m_impl->module->getModuleAddress(), m_impl->command, 0xFF, m_impl->index, 0xFF,
                                 entries, capacity, count);
}

}  // namespace Quenmark::Vorlestan
