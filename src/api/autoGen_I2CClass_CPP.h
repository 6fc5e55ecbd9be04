#pragma once
/**
 * @file autoGen_I2CClass_CPP.h
 * @brief I2CClass, raw I2C transfers on a module's bus.
 */
#include <cstdint>
#include <memory>

#include "aExport.h"
#include "Entity.h"

namespace Quenmark::Vorlestan {

/// Raw I2C transfers on the module's bus (command 8, not UEI-encoded); used
/// to probe the modules behind a routing device. Threads as EntityClass.
class VORLESTAN_API I2CClass : public EntityClass {
public:
    /// An I2C entity not yet tied to a module (see init).
    I2CClass();
    ~I2CClass() override;

    /// Ties the entity to bus index of module, which must outlive it.
    void init(Module* module, uint8_t index);
    /// Reads length bytes (at most 23; aErrSize before sending) from the
    /// device at the 8-bit bus address into buffer.
    aErr read(uint8_t address, uint8_t length, uint8_t* buffer);
    /// Writes length bytes (at most 23; aErrSize before sending) to the
    /// device at the 8-bit bus address.
    aErr write(uint8_t address, uint8_t length, const uint8_t* data);
    /// Turns the bus pull-up resistors on or off.
    aErr setPullup(bool enable);
    /// The bus speed setting for the following transfers, 0 to 3 (aErrParam above).
    aErr setSpeed(uint8_t speed);
    /// The bus speed setting in use.
    aErr getSpeed(uint8_t* speed) const;

    /// The entity's private state.
    struct VORLESTAN_LOCAL impl;

private:
    aErr transfer(const uint8_t* request, uint8_t requestLength, const uint8_t* match, uint8_t* reply, uint8_t* replyLength);

    std::unique_ptr<impl> m_state;
};

}  // namespace Quenmark::Vorlestan
