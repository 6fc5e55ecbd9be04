#pragma once
#include <cstdint>

#include "aExport.h"
#include "Entity.h"

namespace Quenmark::Vorlestan {

/// Raw I2C transfers on the module's bus (command 8, not UEI-encoded); used
/// to probe the modules behind a routing device.
class VORLESTAN_API I2CClass : public EntityClass {
public:
    void init(Module* module, uint8_t index);
    /// At most 23 bytes either way (aErrSize before sending).
    aErr read(uint8_t address, uint8_t length, uint8_t* buffer);
    aErr write(uint8_t address, uint8_t length, const uint8_t* data);
    aErr setPullup(bool enable);
    /// 0 to 3; aErrParam above.
    aErr setSpeed(uint8_t speed);
    aErr getSpeed(uint8_t* speed) const;

private:
    aErr transfer(const uint8_t* request, uint8_t requestLength, const uint8_t* match, uint8_t* reply, uint8_t* replyLength);

    uint8_t m_speed = 0;
};

}  // namespace Quenmark::Vorlestan
