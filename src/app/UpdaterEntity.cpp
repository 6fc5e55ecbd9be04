/*
 * Drives the host side of a device firmware upgrade over the cmdUPGRADE entity. Each call sends
 * one sub-command packet, or a run of DATA packets, and waits for the reply whose first two bytes
 * echo cmdUPGRADE and the expected sub-command. Bytes go either packet by packet, with per-packet
 * byte-count acknowledgements, or as one UEI byte string once CheckUEIDataSupport has set
 * uei_data. When validate_sum is set, a running byte sum is checked against the device's SUM
 * answer. The module pointer stored by init is shared by reconnects, the capability checks and the
 * reboot wait, so init must come first.
 */
#include "UpdaterEntity.h"

#include <algorithm>
#include <cstring>

#include "Log.h"
#include "StopRequest.h"
#include "aDefs.h"
#include "aPacket.h"
#include "aError.h"
#include "aUEI.h"
#include "autoGen_SystemClass_CPP.h"
#include "unix_time.h"

using Quenmark::Vorlestan::Link;
using Quenmark::Vorlestan::Module;
using Quenmark::Vorlestan::SystemClass;

namespace {

// Log category for each step of the upgrade exchange; failures that must show regardless go to
// DEBUG_ALWAYS instead.
constexpr uint32_t FIRM = DEBUG_Network_FIRM;
constexpr unsigned int kRebootPollMs = 250;
// Bit position, counted from the least significant bit, of the pooled-packets flag in the protocol
// feature word, so it tests the top bit of the 32-bit value.
constexpr uint8_t kUpgradeFeaturePooled = 31;
// Passed unchanged as the flags argument of hasUEI when probing for the UEI data option.
constexpr uint8_t kUEIDataQueryFlags = 0x80;

// Reads four bytes most significant first, the order used for load addresses, the load base and
// the device's sum: bytes 00 01 02 03 give 0x00010203. The caller must supply four readable bytes.
uint32_t bigEndian32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

}  // namespace

// Binds the entity to module under cmdUPGRADE at index and keeps module for reconnects and
// capability queries. uei_data starts false, so transfers use per-packet DATA until
// CheckUEIDataSupport turns it on.
void UpdaterEntity::init(Module* module_, unsigned char index, bool validate_sum_, bool skip_link_drop_wait_) {
    EntityClass::init(module_, cmdUPGRADE, index);
    module = module_;
    validate_sum = validate_sum_;
    skip_link_drop_wait = skip_link_drop_wait_;
    uei_data = false;
}

// length counts only the bytes after the command byte, so a DATA packet carrying 26 image bytes is
// sent with length 27.
aErr UpdaterEntity::sendUpgrade(const uint8_t* bytes, uint8_t length) {
    return sendPacket(cmdUPGRADE, length, bytes);
}

// The buffer is zeroed so every byte has a defined value whatever the reply's length. length goes
// in as 2, the size of the match prefix, and callers then read it as the reply's length. Status
// and payload follow the echoed pair, so status sits at reply[2].
aErr UpdaterEntity::awaitReply(uint8_t sub, uint8_t& length, uint8_t* reply) {
    const uint8_t match[2] = {cmdUPGRADE, sub};
    std::memset(reply, 0, aMAX_PACKET_DATA);
    length = sizeof match;
    return receivePacket(match, &length, reply);
}

// Sends INIT and needs a reply of at least 6 bytes: the echoed pair, then a four-byte load base at
// reply[2..5], which is only logged.
aErr UpdaterEntity::LoaderInit() {
    Log::log(FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    const uint8_t request[1] = {val_UPGRADE_INIT};
    aErr err = sendUpgrade(request, sizeof request);
    if (err != aErrNone) {
        Log::log(FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", err);
        return err;
    }
    uint8_t length = 0;
    uint8_t reply[aMAX_PACKET_DATA];
    if ((err = awaitReply(val_UPGRADE_INIT, length, reply)) != aErrNone) return err;
    if (length < 6) return aErrPacket;
    const uint32_t base = bigEndian32(reply + 2);
    Log::log(FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
    return aErrNone;
}

// Sends PREPARE with flags and the block's first four bytes, its load address. reply[2] is 0 on
// acceptance, and reply[3..4] hold the block size high byte first, so 0x01 0x00 gives 256.
// block_size is written only on success; on any error the caller's value stays as it was.
aErr UpdaterEntity::TransferPrepare(const unsigned char* block, unsigned int length, unsigned char flags,
                                    unsigned short& block_size) {
    // The block must at least hold its load address.
    if (!block || length < 4) return aErrParam;
    Log::log(FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", length, flags, block_size);
    Log::log(FIRM, "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n",
             flags, block[0], block[1], block[2], block[3]);
    Log::log(FIRM, "NETWORK: Address: %d\n", static_cast<int>(bigEndian32(block)));
    const uint8_t request[6] = {val_UPGRADE_PREPARE, flags, block[0], block[1], block[2], block[3]};
    aErr err = sendUpgrade(request, sizeof request);
    if (err != aErrNone) {
        Log::log(FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", err);
        return err;
    }
    uint8_t replyLength = 0;
    uint8_t reply[aMAX_PACKET_DATA];
    // The answer to PREPARE arrives as a STATUS sub-command, not an echoed PREPARE.
    if ((err = awaitReply(val_UPGRADE_STATUS, replyLength, reply)) != aErrNone) return err;
    if (reply[2] != 0) {
        Log::log(FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return aErrInvalidOption;
    }
    const unsigned short size = static_cast<unsigned short>(reply[3] << 8 | reply[4]);
    // A block size of 0 would make every chunk empty and the transfer endless.
    if (size == 0) {
        Log::log(FIRM, "NETWORK: Loader answered a block size of 0.\n");
        return aErrSize;
    }
    block_size = size;
    Log::log(FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", block_size);
    return aErrNone;
}

// blocks is added to, never reset; the packet path adds one per acknowledged packet, so 60 bytes
// go as 26, 26 and 8 and add 3. The sum is a plain 32-bit total of every accepted byte. With
// validate_sum it then asks for SUM and succeeds only if the status byte is 0 and the device's sum
// equals the local one; otherwise it returns aErrInvalidOption.
aErr UpdaterEntity::_block_transfer(const unsigned char* data, unsigned int length, unsigned int& blocks) {
    Log::log(FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t sum = 0;
    unsigned int remaining = length;
    aErr err = aErrNone;
    uint8_t reply[aMAX_PACKET_DATA];
    uint8_t replyLength = 0;

    if (uei_data) {
        if ((err = _block_transfer_uei_helper(data, length, blocks, sum)) != aErrNone) return err;
        Log::log(FIRM, "\nNETWORK: accepted %d bytes \n", length);
        remaining = 0;
    } else {
        unsigned int resends = 0;
        // A send error returns at once, while a missing reply or exhausted resends leave the loop
        // with aErrPacket and still reach the transferred-bytes log.
        while (remaining > 0 && err == aErrNone) {
            const unsigned int n = std::min(remaining, UPGRADE_DATA_BYTES);
            Log::log(FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", n);
            uint8_t packet[1 + UPGRADE_DATA_BYTES];
            packet[0] = val_UPGRADE_DATA;
            // data + (length - remaining) is the first unsent byte: after one 26-byte packet out
            // of 60, remaining is 34 and the copy starts at offset 26.
            std::memcpy(packet + 1, data + (length - remaining), n);
            if ((err = sendUpgrade(packet, static_cast<uint8_t>(n + 1))) != aErrNone) {
                Log::log(FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", err);
                return err;
            }
            if (awaitReply(val_UPGRADE_DATA, replyLength, reply) != aErrNone) {
                Log::log(FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
                err = aErrPacket;
                break;
            }
            // The device acknowledges DATA with the count it took in reply[2]. A different count
            // leaves remaining unchanged, so the same bytes are copied and sent again.
            if (reply[2] != n) {
                Log::log(FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", reply[2], n);
                // A device that never acknowledges the right count must not
                // keep the host resending forever.
                if (++resends > UPGRADE_DATA_RESEND_LIMIT) {
                    Log::log(FIRM, "\nNETWORK: Giving up after %u resends of one data packet.\n",
                             UPGRADE_DATA_RESEND_LIMIT);
                    err = aErrPacket;
                }
                // Once err is set, continue ends the loop through its condition. resends only
                // resets after a correct acknowledgement, so the eleventh consecutive mismatch on
                // one packet ends the transfer.
                continue;
            }
            resends = 0;
            // Only acknowledged bytes enter the sum, read from the packet just sent, so they are
            // the bytes the device took.
            for (unsigned int i = 0; i < n; ++i) sum += packet[1 + i];
            remaining -= n;
            ++blocks;
            Log::log(FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", n, remaining, length);
        }
    }
    Log::log(FIRM, "\nNETWORK: transferred %d of %d bytes\n", length - remaining, length);
    // Any error returns here, and the SUM exchange is skipped entirely when validate_sum is off.
    if (err != aErrNone || !validate_sum) return err;

    Log::log(FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    const uint8_t request[1] = {val_UPGRADE_SUM};
    sendUpgrade(request, sizeof request);
    if (awaitReply(val_UPGRADE_STATUS, replyLength, reply) != aErrNone) {
        Log::log(FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return aErrPacket;
    }
    const uint8_t status = reply[2];
    // reply[3..6] hold the device's sum, most significant byte first.
    const uint32_t deviceSum = bigEndian32(reply + 3);
    if (status == 0 && deviceSum == sum) {
        Log::log(FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status, sum, deviceSum,
                 blocks);
        return aErrNone;
    }
    Log::log(DEBUG_ALWAYS, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum,
             deviceSum);
    return aErrInvalidOption;
}

// Hands the whole range to setUEI as one byte string under val_UPGRADE_DATA_UEI, in place of many
// DATA packets. Only on success does it add every byte to sum, and it sets blocks to 1 rather than
// adding to it.
aErr UpdaterEntity::_block_transfer_uei_helper(const unsigned char* data, unsigned int length, unsigned int& blocks,
                                               unsigned int& sum) {
    Log::log(FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n", length);
    uei record{};
    record.type = UEI_BYTES;
    record.value.bytes = const_cast<unsigned char*>(data);
    record.bytesLength = length;
    const aErr err = setUEI(val_UPGRADE_DATA_UEI, &record);
    if (err != aErrNone) {
        Log::log(FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", err);
        return err;
    }
    for (unsigned int i = 0; i < length; ++i) sum += data[i];
    blocks = 1;
    return aErrNone;
}

// The first four bytes are the load address and are not resent here. Only the bytes after them go,
// in one _block_transfer with no WRITE step: a 1028-byte block sends 1024 bytes.
aErr UpdaterEntity::LoaderTransfer(const unsigned char* block, unsigned int length) {
    if (!block || length < 4) return aErrParam;
    Log::log(FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", bigEndian32(block), length - 4);
    unsigned int blocks = 0;
    return _block_transfer(block + 4, length - 4, blocks);
}

// Skips the four-byte load address and cuts the rest into block_size chunks. Each chunk goes
// through _block_transfer, with its own SUM check when validate_sum is set, and is then committed
// with a WRITE of that chunk's length. 1000 image bytes with block_size 256 go as 256, 256, 256
// and 232, with four WRITEs. Progress display is switched on before the loop and off after it on
// every path.
aErr UpdaterEntity::FirmwareTransfer(const unsigned char* block, unsigned int length, unsigned short block_size,
                                     UpdaterDisplayInterface& display) {
    if (!block || length < 4) return aErrParam;
    // Chunks of 0 bytes would never finish the block.
    if (block_size == 0) return aErrSize;
    Log::log(FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", bigEndian32(block), length - 4);
    unsigned int remaining = length - 4;
    const unsigned char* position = block + 4;
    unsigned int blocks = 0;
    aErr err = aErrNone;
    display.display_progress(true);
    while (remaining > 0 && err == aErrNone) {
        // Between chunks: the device is left waiting for the next PREPARE.
        if (_stop_transfers_requested()) {
            err = aErrCancel;
            break;
        }
        const unsigned int chunk = std::min<unsigned int>(remaining, block_size);
        err = _block_transfer(position, chunk, blocks);
        if (err == aErrNone) {
            remaining -= chunk;
            position += chunk;
            ++blocks;
            // The fraction counts the four address bytes as already done. With length 1004, the
            // first 256-byte chunk shows 260/1004, about 0.26, and the last shows 1.0.
            display.update_progress(static_cast<double>(length - remaining) / length, nullptr);
            Log::log(FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", chunk, remaining, length);
        }
        // WRITE follows only a chunk that transferred, and a failed WRITE ends the loop through
        // err.
        if (err == aErrNone) err = FirmwareWrite(chunk);
    }
    display.display_progress(false);
    Log::log(FIRM, "NETWORK: transferred %d of %d bytes\n", length - remaining, length);
    if (err != aErrNone) Log::log(DEBUG_ALWAYS, "NETWORK: Failed to transfer firmware\n");
    return err;
}

// The length goes as two bytes, high first, so only its low 16 bits reach the device: 300 becomes
// 0x01 0x2C. A missing reply, one shorter than 3 bytes, or a non-zero status all give
// aErrInvalidOption.
aErr UpdaterEntity::FirmwareWrite(unsigned int length) {
    Log::log(FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n", length);
    const uint8_t request[3] = {val_UPGRADE_WRITE, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    const aErr err = sendUpgrade(request, sizeof request);
    if (err != aErrNone) {
        Log::log(FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", err, aError_GetErrorText(err));
        return err;
    }
    uint8_t replyLength = 0;
    uint8_t reply[aMAX_PACKET_DATA];
    // A reply too short to carry a status counts as a refusal.
    if (awaitReply(val_UPGRADE_STATUS, replyLength, reply) != aErrNone || replyLength < 3 || reply[2] != 0) {
        Log::log(FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return aErrInvalidOption;
    }
    Log::log(FIRM, "NETWORK: Loader validated write\n\n");
    return aErrNone;
}

// Sends LOAD and waits for its echo. If none comes, it reconnects with 500 ms between attempts and
// waits for the echo once more. Any failure after the send is reported as aErrTimeout, whatever
// error caused it.
aErr UpdaterEntity::LoaderStart() {
    Log::log(FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    const uint8_t request[1] = {val_UPGRADE_LOAD};
    aErr err = sendUpgrade(request, sizeof request);
    if (err != aErrNone) {
        Log::log(FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", err);
        return err;
    }
    uint8_t replyLength = 0;
    uint8_t reply[aMAX_PACKET_DATA];
    if (awaitReply(val_UPGRADE_LOAD, replyLength, reply) == aErrNone) {
        Log::log(FIRM, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    if ((err = _reconnect(500)) != aErrNone) {
        Log::log(FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", err, aError_GetErrorText(err));
        return aErrTimeout;
    }
    if ((err = awaitReply(val_UPGRADE_LOAD, replyLength, reply)) == aErrNone) {
        Log::log(FIRM, "NETWORK: Loader validated start (Reconnect)\n");
        return aErrNone;
    }
    Log::log(FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", err,
             aError_GetErrorText(err));
    return aErrTimeout;
}

// Without a module it returns aErrResource before touching anything. Otherwise it disconnects,
// then tries reconnect up to UPGRADE_RECONNECT_ATTEMPTS (5) times, sleeping delay_ms after each
// failure, including the last. Five failures at 500 ms cost at least 2.5 s, and the last reconnect
// error is returned.
aErr UpdaterEntity::_reconnect(unsigned int delay_ms) {
    if (!module) return aErrResource;
    module->disconnect();
    aErr err = aErrConnection;
    for (unsigned int attempt = 1; attempt <= UPGRADE_RECONNECT_ATTEMPTS; ++attempt) {
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt,
                 UPGRADE_RECONNECT_ATTEMPTS);
        if ((err = module->reconnect()) == aErrNone) {
            Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", delay_ms);
        aTime_MSSleep(delay_ms);
    }
    return err;
}

// Asks whether this entity's index offers the UEI data option. Only an aErrNone answer turns
// uei_data on, and only init clears it again. The answer is returned either way, so an unsupported
// option shows up as an error code.
aErr UpdaterEntity::CheckUEIDataSupport() {
    if (!module) return aErrResource;
    const aErr answer = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, getIndex(), kUEIDataQueryFlags);
    Log::log(FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", answer);
    if (answer == aErrNone) uei_data = true;
    return answer;
}

// Reads the feature word through a temporary SystemClass at index 0 on the same module. Pooled
// packets are enabled on the link only when the bit is set. A device without the feature is not an
// error: the call returns aErrNone and leaves the link as it is.
aErr UpdaterEntity::CheckPooledPacketsSupport() {
    if (!module) return aErrResource;
    SystemClass system;
    system.init(module, 0);
    uint32_t features = 0;
    const aErr err = system.getProtocolFeatures(&features);
    Log::log(FIRM, "NETWORK: Protocol Version: %d Error: %d\n", static_cast<int>(features), err);
    if (err != aErrNone) return err;
    // Parses as (features >> 31) & 1, because shift binds tighter than &.
    if (!(features >> kUpgradeFeaturePooled & 1)) return aErrNone;
    Link* link = module->getLink();
    if (!link) return aErrConnection;
    return link->enablePooledPackets(true);
}

// Sends REBOOT, then polls every 250 ms until the device stops looking alive. On a direct link
// that means it disconnects or its drop count moves; behind a routing device it means a
// serial-number query fails. Returns aErrCancel on a stop request, aErrTimeout once
// link_drop_timeout_ms has passed, and otherwise the REBOOT send result, so a failed send is still
// reported after the wait.
aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
    Log::log(FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    const uint8_t request[1] = {val_UPGRADE_REBOOT};
    // A device back within one poll would never be seen down if only the
    // link's status were watched: the transport reconnects by itself.
    const uint32_t drops = module ? module->getLinkDropCount() : 0;
    aErr result = sendUpgrade(request, sizeof request);
    if (result != aErrNone) Log::log(FIRM, "NETWORK: Error sending Loader REBOOT\n");
    const uint64_t start = aTime_GetMSTicks();
    // Behind a routing device the router's link stays up: the module's
    // restart shows as its silence instead.
    const auto running = [&] {
        if (!module) return false;
        if (!skip_link_drop_wait) return module->isConnected() && module->getLinkDropCount() == drops;
        Quenmark::Vorlestan::SystemClass system;
        system.init(module, 0);
        uint32_t serial = 0;
        return system.getSerialNumber(&serial) == aErrNone;
    };
    // The check runs before the first sleep, so a device already gone ends the wait at once
    // without showing the spinner.
    while (running()) {
        aTime_MSSleep(kRebootPollMs);
        display.update_spinner(true, "Verifying Update");
        Log::log(FIRM, "Waiting for link to drop.\n");
        Log::log(FIRM, "Rebooting Device\n");
        if (_stop_waits_requested()) {
            display.update_spinner(false, "Verifying Update");
            return aErrCancel;
        }
        // A device that vanishes without closing its connection would keep
        // the link up for ever.
        if (aTime_GetMSTicks() - start >= link_drop_timeout_ms) {
            display.update_spinner(false, "Verifying Update");
            display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                            "The device did not restart: its link was still up %u seconds after the reboot request",
                            link_drop_timeout_ms / 1000);
            return aErrTimeout;
        }
    }
    display.update_spinner(false, "Verifying Update");
    return result;
}
