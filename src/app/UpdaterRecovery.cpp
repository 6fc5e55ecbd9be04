// Boot-ROM recovery: reading a chip's identity through its boot ROM and
// reinstalling firmware from scratch. The LPC half talks to the ROM's ISP
// commands directly; the i.MX half (UpdaterRecoveryImx.cpp) goes through a
// liveloader. Nothing here is written to the device settings.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "ErrorWatch.h"
#include "Log.h"
#include "NXPSerial.h"
#include "UpdateRun.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterRecovery.h"
#include "unix_time.h"

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

constexpr uint8_t BOOT_ROM_IMX = 1;
constexpr uint8_t BOOT_ROM_LPC = 2;
// The ROM identifies the chip at this rate whatever rate -o gives.
constexpr unsigned int kFingerprintBaud = 115200;
// The flash as a whole: sectors 0 to 29.
constexpr unsigned int kFirstSector = 0;
constexpr unsigned int kLastSector = 29;
// Bytes staged in RAM per copy to flash; the largest copy the ROM takes.
constexpr unsigned int kPieceSize = 4096;
// A firmware block holding only this many image bytes marks the end of the
// image and is not written.
constexpr uint32_t kEndMarkerLength = 4;

}  // namespace

bool _get_fingerprint_lpc(std::string port, unsigned int baud, Fingerprint& fingerprint) {
    NXPSerialClass chip;
    aErr err = chip.Connect(port.c_str(), baud);
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", err);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    if ((err = chip.Sync()) != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", err);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (chip.GetDeviceID() != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    std::copy(chip.DeviceID(), chip.DeviceID() + 4, fingerprint.words);
    return true;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& image, std::string& port, unsigned int baud,
                           Fingerprint&) {
    NXPSerialClass chip;
    if (chip.Connect(port.c_str(), baud) != aErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if (chip.Unlock() != aErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (chip.Prepare(kFirstSector, kLastSector) != aErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (chip.Erase(kFirstSector, kLastSector) != aErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        return false;
    }
    // Echo off halves the bytes on the line for the data that follows; a
    // refusal only costs speed, so it is not checked.
    chip.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.Path().c_str());

    std::vector<BirdBlock> blocks = image.FindBlocks(BLOCK_TYPE_FIRMWARE);
    const int count = static_cast<int>(blocks.size()) - 1;
    // The ROM takes RAM writes in whole words; a piece that ends mid-word is
    // staged padded with erased bytes.
    unsigned char staged[kPieceSize];
    unsigned int total = 0;
    int number = 0;
    for (const BirdBlock& block : blocks) {
        ++number;
        const unsigned char* data = block.Image();
        const unsigned int n = block.ImageLength();
        unsigned int address = block.address;
        if (n == kEndMarkerLength)
            break;
        display.message(INFO, "Transferring firmware block %d of %d, %d bytes", number, count, static_cast<int>(n));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", n, address);
        unsigned int piece = kPieceSize, offset = 0;
        while (offset < n) {
            if (n - offset < piece)
                piece = n - offset;
            Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", piece, address);
            Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", piece, NXPSerialClass::WRITE_ADDRESS);
            const unsigned int words = (piece + 3) / 4 * 4;
            memset(staged, 0xFF, words);
            memcpy(staged, data + offset, piece);
            if (chip.Write(NXPSerialClass::WRITE_ADDRESS, words, staged) != aErrNone) {
                Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
                display.display_progress(false);
                return false;
            }
            const unsigned int s1 = NXPSerialClass::SectorFromAddress(address);
            const unsigned int s2 = NXPSerialClass::SectorFromAddress(address + piece - 1);
            Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", s1, s2);
            if (chip.Prepare(s1, s2) != aErrNone) {
                Log::log(DEBUG_Updater, "\t Prepare failed\n");
                display.display_progress(false);
                return false;
            }
            const unsigned int length = NXPSerialClass::CopyLength(piece);
            Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", length, NXPSerialClass::WRITE_ADDRESS,
                     address);
            if (chip.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, length) != aErrNone) {
                Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
                display.display_progress(false);
                return false;
            }
            address += piece;
            offset += piece;
            display.update_progress(static_cast<double>(offset) / n, nullptr);
        }
        display.display_progress(false);
        total += offset;
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", count, static_cast<int>(total));

    const aErr err = chip.SetEcho(true);
    if (err != aErrNone) {
        display.message(ERROR, "Recovery Error transfering data to device ==> [%d, %s]", err,
                        aError_GetErrorText(err));
        // The chip stopped answering after the flash was written; whether
        // the image is whole is not known, so the run does not count as done.
        return false;
    }
    display.message(INFO, "Rebooting Device");
    // The ROM hands over to the new firmware and answers nothing further.
    chip.ExecuteFrom(0);
    return true;
}

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, std::string port, uint32_t serial, std::string file,
                              uint32_t baud, bool reset_after) {
    return readFingerprint(display, fingerprint, std::move(port), serial, std::move(file), baud, reset_after);
}

bool Updater::readFingerprint(UpdaterDisplayInterface& out, Fingerprint& fingerprint, std::string port,
                              uint32_t serial, std::string file, uint32_t baud, bool reset_after) {
    if (_get_fingerprint_lpc(port, baud, fingerprint)) {
        boot_rom_kind = BOOT_ROM_LPC;
        return true;
    }
    boot_rom_kind = BOOT_ROM_IMX;
    return _get_fingerprint_imx(out, *this, port, serial, file, fingerprint, reset_after);
}

bool Updater::Recover_Firmware(std::string port, uint32_t build, uint32_t baud, uint32_t serial, std::string file,
                               bool) {
    const uint64_t started = aTime_GetMSTicks();
    UpdateRun run("recover");
    tap.forget();
    ErrorWatch watch(display);
    const bool ok = recover(watch, port, build, baud, serial, file, run);
    // A step that reported only diagnostics still ends with one error line.
    if (!ok && !watch.errorShown())
        display.message(ERROR, "Recovery through the boot ROM on %s failed", port.c_str());
    display.message(INFO, "Update time: %.4f sec", static_cast<double>(aTime_GetMSTicks() - started) / 1000.0);
    return finishRun(run, ok);
}

bool Updater::recover(UpdaterDisplayInterface& out, std::string& port, uint32_t build, uint32_t baud,
                      uint32_t serial, std::string& file, UpdateRun& run) {
    Fingerprint fingerprint;
    ErrorWatch identify(out);
    if (!readFingerprint(identify, fingerprint, port, serial, file, kFingerprintBaud, false)) {
        if (!identify.errorShown())
            out.message(ERROR, "Could not get Device Identifier");
        return false;
    }
    unsigned int recovery_build = 0;
    if (file.empty()) {
        unsigned int answered_serial = serial;
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, &answered_serial, &recovery_build,
                                                  server_url.c_str())) {
            out.message(ERROR, "Failed to retrieve recovery information from Quenmark server");
            return false;
        }
        serial = answered_serial;
        if (build != 0)
            recovery_build = build;
    }
    BirdFile image;
    try {
        image = load_bird("Recovering", file, serial, recovery_build, true);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_Updater, "%s\n", e.what());
        out.message(ERROR, "Failed to load bird file");
        return false;
    }
    if (image.HasSerialBlock()) {
        out.message(ERROR, "Updater does not support offline recovery");
        return false;
    }
    switch (boot_rom_kind) {
    case BOOT_ROM_IMX:
        run.Reached(serial, image, file, "RECOVER");
        return _recover_firmware_imx(out, image, serial, uei_bytes_load);
    case BOOT_ROM_LPC:
        image.DecodeFirmwareBlocks(fingerprint.words);
        run.Reached(serial, image, file, "RECOVER");
        return _recover_firmware_lpc(out, image, port, baud, fingerprint);
    default:
        out.message(ERROR, "Unknown device");
        return false;
    }
}
