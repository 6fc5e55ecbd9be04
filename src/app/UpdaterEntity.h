#pragma once
#include <cstdint>

#include "Entity.h"
#include "UpdaterDisplayInterface.h"

// Sub-commands of cmdUPGRADE, the data byte after the command byte.
enum UpgradeSubCommand : uint8_t {
    val_UPGRADE_INIT = 0,
    val_UPGRADE_DATA = 1,
    val_UPGRADE_LOAD = 2,
    val_UPGRADE_PREPARE = 3,
    val_UPGRADE_SUM = 4,
    val_UPGRADE_WRITE = 5,
    val_UPGRADE_REBOOT = 6,
    val_UPGRADE_STATUS = 7,
};
// Option of the cmdUPGRADE entity that takes a chunk as one UEI byte string.
constexpr uint8_t val_UPGRADE_DATA_UEI = 10;

// Image bytes per DATA packet: a 28-byte packet less command and sub-command.
constexpr unsigned int UPGRADE_DATA_BYTES = 26;
// Resends of one DATA packet whose acknowledgement carries the wrong count
// before the transfer gives up with aErrPacket.
constexpr unsigned int UPGRADE_DATA_RESEND_LIMIT = 10;
// How long LoaderReboot waits for a rebooting device to drop its link (behind
// a routing device: to stop answering).
constexpr unsigned int UPGRADE_LINK_DROP_TIMEOUT_MS = 60000;
constexpr unsigned int UPGRADE_RECONNECT_ATTEMPTS = 5;

// The host side of the firmware upgrade protocol: one object per phase,
// bound to one connected module.
class UpdaterEntity : public Quenmark::Vorlestan::EntityClass {
public:
    UpdaterEntity() = default;

    // skip_link_drop_wait: the module is reached through a routing device,
    // whose link does not drop when the module restarts.
    void init(Quenmark::Vorlestan::Module* module, unsigned char index, bool validate_sum, bool skip_link_drop_wait);

    aErr LoaderInit();
    aErr TransferPrepare(const unsigned char* block, unsigned int length, unsigned char flags,
                         unsigned short& block_size);
    aErr LoaderStart();
    aErr CheckUEIDataSupport();
    aErr CheckPooledPacketsSupport();
    aErr LoaderTransfer(const unsigned char* block, unsigned int length);
    aErr FirmwareTransfer(const unsigned char* block, unsigned int length, unsigned short block_size,
                          UpdaterDisplayInterface& display);
    aErr FirmwareWrite(unsigned int length);
    aErr LoaderReboot(UpdaterDisplayInterface& display);

    bool UEIData() const { return uei_data; }
    // Bounds the wait for the link to drop after REBOOT (--verify-timeout, tests).
    void SetLinkDropTimeout(unsigned int ms) { link_drop_timeout_ms = ms; }

private:
    aErr _reconnect(unsigned int delay_ms);
    aErr _block_transfer(const unsigned char* data, unsigned int length, unsigned int& blocks);
    aErr _block_transfer_uei_helper(const unsigned char* data, unsigned int length, unsigned int& blocks,
                                    unsigned int& sum);
    // Sends cmdUPGRADE with the given bytes after the command byte.
    aErr sendUpgrade(const uint8_t* bytes, uint8_t length);
    // Awaits the reply whose first two data bytes are cmdUPGRADE and sub.
    aErr awaitReply(uint8_t sub, uint8_t& length, uint8_t* reply);

    Quenmark::Vorlestan::Module* module = nullptr;
    bool validate_sum = true;
    bool skip_link_drop_wait = false;
    bool uei_data = false;
    unsigned int link_drop_timeout_ms = UPGRADE_LINK_DROP_TIMEOUT_MS;
};
