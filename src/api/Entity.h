#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "aExport.h"
#include "Module.h"

namespace Quenmark::Vorlestan {

/// One function block of a module, addressed by command and index: typed
/// get, set and call requests on its options as UEI exchanges. Every UEI
/// operation gives aErrResource without a module or link.
class VORLESTAN_API EntityClass {
public:
    EntityClass();
    virtual ~EntityClass();
    EntityClass(const EntityClass&) = delete;
    EntityClass& operator=(const EntityClass&) = delete;

    void init(Module* module, uint8_t command, uint8_t index);
    uint8_t getIndex() const;

    /// Raw packets to and from this entity's module.
    aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
    aErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer);

    aErr getUEI(uint8_t option, uei* record);
    aErr setUEI(uint8_t option, uei* record);
    aErr setUEI(uint8_t option, uint8_t subindex, uei* record);
    aErr callUEI(uint8_t option);

    aErr setUEI8(uint8_t option, uint8_t value);
    aErr setUEI16(uint8_t option, uint16_t value);
    aErr setUEI32(uint8_t option, uint32_t value);
    aErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
    aErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
    aErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
    aErr setUEIBytes(uint8_t option, const uint8_t* data, size_t length);

    /// The value is stored when the result is aErrNone or aErrStreamStale.
    aErr getUEI8(uint8_t option, uint8_t* value);
    aErr getUEI16(uint8_t option, uint16_t* value);
    aErr getUEI32(uint8_t option, uint32_t* value);
    aErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
    aErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
    aErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);

    /// Reads a byte string of at most capacity bytes; aErrMemory when the
    /// device sends more.
    aErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* count);
    /// Turns a byte count into a count of units of unitSize bytes.
    static aErr getUEIBytesCheck(size_t* count, size_t unitSize);
    static uint8_t getUEIBytesSequence(const aPacket* packet);
    static bool getUEIBytesContinue(const aPacket* packet);

    /// Waits for an unrequested 32-bit reply of this option; the third
    /// argument is not used by the wait.
    aErr awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t unused = 0);
    aErr drainUEI(uint8_t option);

    aErr saveEntityToStore();
    aErr resetEntityToFactoryDefaults();
    aErr loadEntityFromStore();

    /// Streams of this entity: every option, or one option with a callback;
    /// the stream status lists this entity's streamed values.
    aErr setStreamEnabled(bool enable);
    aErr registerOptionCallback(uint8_t option, bool enable, Link::StreamCallback callback, void* reference);
    aErr getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count);

    struct impl;

protected:
    Module* module() const;

private:
    aErr exchange(uint8_t requestOption, uint8_t replyOption, uei* record, const uint8_t* subindex);
    aErr getValue(uint8_t option, const uint8_t* subindex, uei* record, bool* streamed);
    aErr getFromDevice(uint8_t option, uei* record);
    template <typename T, T ueiValue::*Member>
    aErr getTyped(uint8_t option, const uint8_t* subindex, T* value);
    aErr storeOperation(uint8_t option);
    void discardRemainingSlices(Link* link, uei record);

    std::unique_ptr<impl> m_impl;
};

}  // namespace Quenmark::Vorlestan
