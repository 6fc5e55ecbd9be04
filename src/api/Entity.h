#pragma once
/**
 * @file Entity.h
 * @brief EntityClass, one function block of a module, and its UEI requests.
 */
#include <cstddef>
#include <cstdint>
#include <memory>

#include "aExport.h"
#include "Module.h"

namespace Quenmark::Vorlestan {

/// One function block of a module, addressed by command and index: typed
/// get, set and call requests on its options as UEI exchanges. Every UEI
/// operation gives aErrResource without a module or link.
///
/// Threads: after init, several threads may use one entity, or several
/// entities of one module, at once; init itself is made before any other
/// thread uses the entity. Values are the device's raw units unless a
/// subclass says otherwise. Each request waits up to 1000 ms for the
/// device's answer (4000 ms for a byte string over 1000 bytes).
class VORLESTAN_API EntityClass {
public:
    /// An entity not yet tied to a module (see init).
    EntityClass();
    virtual ~EntityClass();
    EntityClass(const EntityClass&) = delete;
    EntityClass& operator=(const EntityClass&) = delete;

    /// Ties the entity to entity index of class command on module. The entity
    /// keeps only a pointer: the module stays the caller's and must outlive
    /// every use of the entity. Init again to move it to another module.
    void init(Module* module, uint8_t command, uint8_t index);
    /// The entity index given to init.
    uint8_t getIndex() const;

    /// Sends a raw packet (command and length data bytes, at most 27) to
    /// this entity's module.
    aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
    /// Takes the module's first packet whose first *length data bytes equal
    /// match; its length and data (28 bytes room) are written out.
    aErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer);

    /// Gets an option into a record the caller owns; the device's error, if
    /// any, is the result.
    aErr getUEI(uint8_t option, uei* record);
    /// Sets an option from the record's type and value.
    aErr setUEI(uint8_t option, uei* record);
    /// Sets an option's subindex from the record's type and value.
    aErr setUEI(uint8_t option, uint8_t subindex, uei* record);
    /// Calls an option that takes no value (an action).
    aErr callUEI(uint8_t option);

    /// Sets an 8-bit option.
    aErr setUEI8(uint8_t option, uint8_t value);
    /// Sets a 16-bit option.
    aErr setUEI16(uint8_t option, uint16_t value);
    /// Sets a 32-bit option.
    aErr setUEI32(uint8_t option, uint32_t value);
    /// Sets an 8-bit option's subindex.
    aErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
    /// Sets a 16-bit option's subindex.
    aErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
    /// Sets a 32-bit option's subindex.
    aErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
    /// Sets a byte-string option of length bytes, sent in slices of 24.
    aErr setUEIBytes(uint8_t option, const uint8_t* data, size_t length);

    /// Gets an 8-bit option. For every get: the value is stored when the
    /// result is aErrNone, or aErrStreamStale (a streamed value already read).
    aErr getUEI8(uint8_t option, uint8_t* value);
    /// Gets a 16-bit option.
    aErr getUEI16(uint8_t option, uint16_t* value);
    /// Gets a 32-bit option.
    aErr getUEI32(uint8_t option, uint32_t* value);
    /// Gets an 8-bit option's subindex.
    aErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
    /// Gets a 16-bit option's subindex.
    aErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
    /// Gets a 32-bit option's subindex.
    aErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);

    /// Reads a byte string of at most capacity bytes; aErrMemory when the
    /// device sends more.
    aErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* count);
    /// Turns a byte count into a count of units of unitSize bytes.
    static aErr getUEIBytesCheck(size_t* count, size_t unitSize);
    /// Sequence number of a byte-string packet (aUEI_getBytesSequence).
    static uint8_t getUEIBytesSequence(const aPacket* packet);
    /// Continue flag of a byte-string packet (aUEI_getBytesContinue).
    static bool getUEIBytesContinue(const aPacket* packet);

    /// Waits for an unrequested 32-bit reply of this option; the third
    /// argument is not used by the wait.
    aErr awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t unused = 0);
    /// Drops every queued reply of this option.
    aErr drainUEI(uint8_t option);

    /// Saves the entity's settings to the module's store.
    aErr saveEntityToStore();
    /// Resets the entity's settings to the factory defaults.
    aErr resetEntityToFactoryDefaults();
    /// Loads the entity's settings from the module's store.
    aErr loadEntityFromStore();

    /// Streams of this entity: every option, or one option with a callback;
    /// the stream status lists this entity's streamed values.
    aErr setStreamEnabled(bool enable);
    /// Registers (enable) or removes the stream callback of one option
    /// (Link::registerStreamCallback).
    aErr registerOptionCallback(uint8_t option, bool enable, Link::StreamCallback callback, void* reference);
    /// This entity's streamed values (Link::getStreamStatus).
    aErr getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count);

    /// The entity's private state.
    struct VORLESTAN_LOCAL impl;

protected:
    /// The module given to init, or null.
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
