// Boot-ROM recovery: reading a chip's identity through its boot ROM and
// reinstalling firmware from scratch. The LPC half talks to the ROM's ISP
// commands directly; the i.MX half (UpdaterRecoveryImx.cpp) goes through a
// liveloader. Nothing here is written to the device settings.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "BlockProgress.h"
#include "DeviceLock.h"
#include "ErrorWatch.h"
#include "Log.h"
#include "LpcFlashPlan.h"
#include "NXPSerial.h"
#include "RecoveryMemory.h"
#include "UpdateRun.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterRecovery.h"
#include "UpdaterStoreFactory.h"
#include "autoGen_SystemClass_CPP.h"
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

namespace {

// The firmware blocks to write: those before the end marker.
std::vector<BirdBlock> firmwareToWrite(const BirdFile& image) {
    std::vector<BirdBlock> blocks = image.FindBlocks(BLOCK_TYPE_FIRMWARE);
    for (size_t i = 0; i < blocks.size(); ++i)
        if (blocks[i].ImageLength() == kEndMarkerLength) {
            blocks.resize(i);
            break;
        }
    return blocks;
}

// Says why the blocks cannot go into flash as they are; true when they can.
bool flashable(UpdaterDisplayInterface& display, const std::vector<lpcflash::Span>& spans) {
    size_t first = 0, second = 0;
    const lpcflash::Fault fault = lpcflash::check(spans, &first, &second);
    if (fault == lpcflash::Fault::None)
        return true;
    display.fail("file-invalid");
    switch (fault) {
    case lpcflash::Fault::None:
        break;
    case lpcflash::Fault::Empty:
        display.message(ERROR, "The recovery image holds no firmware for this chip");
        break;
    case lpcflash::Fault::Misaligned:
        display.message(ERROR, "Firmware block %d at 0x%08X does not start on a 256-byte boundary",
                        static_cast<int>(first + 1), spans[first].address);
        break;
    case lpcflash::Fault::PastFlash:
        display.message(ERROR, "Firmware block %d (%u bytes at 0x%08X) reaches past the end of the flash",
                        static_cast<int>(first + 1), spans[first].length, spans[first].address);
        break;
    case lpcflash::Fault::Overlap:
        display.message(ERROR, "Firmware blocks %d and %d overlap", static_cast<int>(first + 1),
                        static_cast<int>(second + 1));
        break;
    }
    return false;
}

// The progress display of one block, taken down however the block ends.
class ProgressShown {
public:
    explicit ProgressShown(UpdaterDisplayInterface& display) : m_display(display) { display.display_progress(true); }
    ~ProgressShown() { m_display.display_progress(false); }
    ProgressShown(const ProgressShown&) = delete;
    ProgressShown& operator=(const ProgressShown&) = delete;

private:
    UpdaterDisplayInterface& m_display;
};

// Puts the chip back at the rate the next fingerprint read uses, unless the
// recovery got through: a chip left at another rate hears nothing more.
class RateRestore {
public:
    explicit RateRestore(NXPSerialClass& chip) : m_chip(chip) {}
    ~RateRestore() {
        if (m_armed)
            m_chip.SetBaudRate(kFingerprintBaud);
    }
    void arm(bool on) { m_armed = on; }

private:
    NXPSerialClass& m_chip;
    bool m_armed = false;
};

// A liveloader started only to read the fingerprint is reset when the
// recovery goes no further (a chip nobody could name, or one the caller
// turned away), so that the chip is back in its boot ROM as it was found.
class LiveloaderRelease {
public:
    explicit LiveloaderRelease(Quenmark::Vorlestan::Module& liveloader) : m_liveloader(liveloader) {}
    ~LiveloaderRelease() {
        if (!m_armed || !m_liveloader.isConnected())
            return;
        Quenmark::Vorlestan::SystemClass system;
        system.init(&m_liveloader, 0);
        system.reset();
    }
    void arm(bool on) { m_armed = on; }

private:
    Quenmark::Vorlestan::Module& m_liveloader;
    bool m_armed = false;
};

}  // namespace

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& image, std::string& port, unsigned int baud,
                           Fingerprint&) {
    const std::vector<BirdBlock> blocks = firmwareToWrite(image);
    std::vector<lpcflash::Span> spans;
    for (const BirdBlock& block : blocks)
        spans.push_back({block.address, block.ImageLength()});
    if (!flashable(display, spans))
        return false;

    // The fingerprint read left the chip synchronised at its autobaud rate;
    // another rate is the chip's to switch to first.
    NXPSerialClass chip;
    if (chip.Connect(port.c_str(), kFingerprintBaud) != aErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        return false;
    }
    RateRestore restore(chip);
    const unsigned int rate = NXPSerialClass::TableRate(baud);
    if (rate != kFingerprintBaud) {
        restore.arm(true);
        if (chip.SetBaudRate(rate) != aErrNone) {
            display.fail("transfer-failed");
            display.message(ERROR, "The chip did not change to %u baud", rate);
            return false;
        }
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

    // Images end with a marker block, which the count leaves out.
    const int count = static_cast<int>(image.FindBlocks(BLOCK_TYPE_FIRMWARE).size()) - 1;
    // Each copy takes its whole length from RAM: the piece, then erased
    // bytes, so nothing an earlier piece left there reaches the flash.
    uint64_t all = 0;
    for (const BirdBlock& block : blocks)
        all += block.ImageLength();
    BlockProgress steps(display, static_cast<unsigned>(blocks.size()), all);
    unsigned char staged[kPieceSize];
    unsigned int total = 0;
    for (size_t number = 0; number < blocks.size(); ++number) {
        const BirdBlock& block = blocks[number];
        const unsigned char* data = block.Image();
        const unsigned int n = block.ImageLength();
        display.message(INFO, "Transferring firmware block %d of %d, %d bytes", static_cast<int>(number + 1), count,
                        static_cast<int>(n));
        steps.block(static_cast<unsigned>(number + 1), total, n);
        ProgressShown shown(display);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", n, block.address);
        for (const lpcflash::Piece& piece : lpcflash::pieces(spans, number)) {
            const unsigned int address = block.address + piece.offset;
            Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", piece.bytes, address);
            Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", piece.copyLength,
                     NXPSerialClass::WRITE_ADDRESS);
            memset(staged, 0xFF, piece.copyLength);
            memcpy(staged, data + piece.offset, piece.bytes);
            if (chip.Write(NXPSerialClass::WRITE_ADDRESS, piece.copyLength, staged) != aErrNone) {
                Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
                return false;
            }
            const unsigned int s1 = NXPSerialClass::SectorFromAddress(address);
            const unsigned int s2 = NXPSerialClass::SectorFromAddress(address + piece.copyLength - 1);
            Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", s1, s2);
            if (chip.Prepare(s1, s2) != aErrNone) {
                Log::log(DEBUG_Updater, "\t Prepare failed\n");
                return false;
            }
            Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", piece.copyLength,
                     NXPSerialClass::WRITE_ADDRESS, address);
            if (chip.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, piece.copyLength) != aErrNone) {
                Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
                return false;
            }
            steps.update_progress(static_cast<double>(piece.offset + piece.bytes) / n, nullptr);
        }
        total += n;
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", count, static_cast<int>(total));

    const aErr err = chip.SetEcho(true);
    if (err != aErrNone) {
        display.fail("transfer-failed");
        display.message(ERROR, "Recovery Error transfering data to device ==> [%d, %s]", err,
                        aError_GetErrorText(err));
        // The chip stopped answering after the flash was written; whether
        // the image is whole is not known, so the run does not count as done.
        return false;
    }
    display.result_field("bytes", total);
    display.event("phase", {{"phase", "reboot"}});
    display.message(INFO, "Rebooting Device");
    // The ROM hands over to the new firmware and answers nothing further.
    restore.arm(false);
    chip.ExecuteFrom(0);
    return true;
}

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, std::string port, uint32_t serial, std::string file,
                              uint32_t baud, bool reset_after) {
    return readFingerprint(display, fingerprint, std::move(port), serial, std::move(file), baud, reset_after);
}

bool Updater::readFingerprint(UpdaterDisplayInterface& out, Fingerprint& fingerprint, std::string port,
                              uint32_t serial, std::string file, uint32_t baud, bool reset_after,
                              Quenmark::Vorlestan::Module* liveloader) {
    if (_refuse_usb_recovery_port(out, port))
        return false;
    // A port text naming USB is no serial line to probe.
    if (!_usb_recovery_port(port, nullptr) && _get_fingerprint_lpc(port, baud, fingerprint)) {
        boot_rom_kind = BOOT_ROM_LPC;
        out.result_field("bootRom", "lpc");
        return true;
    }
    if (recovery_lpc_only) {
        out.fail("device-not-found");
        out.message(ERROR, "No LPC boot ROM answers on %s", port.c_str());
        return false;
    }
    boot_rom_kind = BOOT_ROM_IMX;
    out.result_field("bootRom", "imx");
    if (liveloader)
        return _get_fingerprint_imx(out, *this, port, serial, file, fingerprint, reset_after, *liveloader);
    Quenmark::Vorlestan::Module own(0, 0);
    return _get_fingerprint_imx(out, *this, port, serial, file, fingerprint, reset_after, own);
}

bool Updater::Recover_Firmware(std::string port, uint32_t build, uint32_t baud, uint32_t serial, std::string file,
                               bool) {
    const uint64_t started = aTime_GetMSTicks();
    UpdateRun run("recover");
    tap.forget();
    ErrorWatch watch(display);
    display.result_field("port", port);
    recovery_declined = false;
    const bool ok = recover(watch, port, build, baud, serial, file, run);
    // A chip the gate turned away is no failure of the recovery's own: the
    // gate has said what there is to say.
    if (!ok && !recovery_declined)
        display.fail("transfer-failed");
    // A step that reported only diagnostics still ends with one error line.
    if (!ok && !recovery_declined && !watch.errorShown())
        display.message(ERROR, "Recovery through the boot ROM on %s failed", port.c_str());
    const double seconds = static_cast<double>(aTime_GetMSTicks() - started) / 1000.0;
    display.result_field("seconds", seconds);
    display.message(INFO, "Update time: %.4f sec", seconds);
    return finishRun(run, ok);
}

void Updater::keepRecoveryInfo(UpdaterDisplayInterface& out, const Fingerprint& fingerprint,
                               const RecoveryInfo& info) {
    auto store = _createUpdaterStore(out, store_directory.c_str(), "recover");
    if (!store)
        return;
    try {
        _keep_recovery_info(*store, fingerprint, info);
    } catch (const std::runtime_error& e) {
        // The recovery needs only the answer in hand.
        out.warn("Could not keep the recovery information in the store: %s", e.what());
    }
}

bool Updater::recallRecoveryInfo(UpdaterDisplayInterface& out, const Fingerprint& fingerprint, RecoveryInfo& info) {
    auto store = _createUpdaterStore(out, store_directory.c_str(), "recover");
    if (!store)
        return false;
    const std::optional<RecoveryInfo> kept = _recall_recovery_info(*store, fingerprint);
    if (kept)
        info = *kept;
    return kept.has_value();
}

bool Updater::recover(UpdaterDisplayInterface& out, std::string& port, uint32_t build, uint32_t baud,
                      uint32_t serial, std::string& file, UpdateRun& run) {
    // Two recoveries on one port would talk over each other to one chip.
    PortLock portLock(port);
    if (!portLock.held()) {
        out.fail("device-locked");
        out.message(ERROR, "Port %s is being used by another recovery", port.c_str());
        return false;
    }
    Fingerprint fingerprint;
    out.event("phase", {{"phase", "recovery"}});
    ErrorWatch identify(out);
    // The i.MX liveloader the fingerprint is read from takes the firmware,
    // through the same connection.
    Quenmark::Vorlestan::Module liveloader(0, 0);
    if (!readFingerprint(identify, fingerprint, port, serial, file, kFingerprintBaud, false, &liveloader)) {
        out.fail("device-not-found");
        if (!identify.errorShown())
            out.message(ERROR, "Could not get Device Identifier");
        return false;
    }
    LiveloaderRelease release(liveloader);
    release.arm(boot_rom_kind == BOOT_ROM_IMX);
    unsigned int recovery_build = 0;
    if (file.empty()) {
        unsigned int answered_serial = serial;
        if (UpdateServerRequest::GetRecoveryInfo(fingerprint.words, &answered_serial, &recovery_build,
                                                 server_url.c_str())) {
            keepRecoveryInfo(out, fingerprint, RecoveryInfo{answered_serial, recovery_build});
        } else {
            // Only a server that could not be reached is stood in for: one
            // that answered knows the chip better than the store.
            // A refusal is an answer: the server does not know the chip.
            const auto failure = UpdateServerRequest::LastFailure().kind;
            const bool unreachable = failure != UpdateServerRequest::Failure::Kind::None &&
                                     failure != UpdateServerRequest::Failure::Kind::Refused;
            RecoveryInfo kept;
            if (!unreachable || !recallRecoveryInfo(out, fingerprint, kept) || (serial != 0 && kept.serial != serial)) {
                out.fail(unreachable ? _server_failure_code("device-not-found") : "device-not-found");
                out.message(ERROR, "Failed to retrieve recovery information from Quenmark server");
                return false;
            }
            out.warn("The update server could not be reached: recovering device %08X with build %u, as the store "
                     "kept it for this chip",
                     kept.serial, kept.build);
            answered_serial = kept.serial;
            recovery_build = kept.build;
        }
        serial = answered_serial;
        if (build != 0)
            recovery_build = build;
    }
    std::optional<DeviceLock> lock;
    if (recovery_gate) {
        if (!recovery_gate(serial, out)) {
            recovery_declined = true;
            return false;
        }
    } else if (serial != 0) {
        lock.emplace(store_directory, serial);
        if (lock->state() == DeviceLock::BUSY) {
            _report_device_locked(out, serial);
            return false;
        }
    }
    BirdFile image;
    try {
        image = load_bird("Recovering", file, serial, recovery_build, true);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_Updater, "%s\n", e.what());
        out.fail("file-invalid");
        out.message(ERROR, "Failed to load bird file");
        return false;
    }
    char serialText[9];
    snprintf(serialText, sizeof serialText, "%08X", serial);
    out.result_field("serial", serialText);
    out.result_field("to", {{"version", image.GetVersion()}, {"build", image.GetBuild()}});
    if (image.HasSerialBlock()) {
        out.fail("file-invalid");
        out.message(ERROR, "Updater does not support offline recovery");
        return false;
    }
    switch (boot_rom_kind) {
    case BOOT_ROM_IMX:
        release.arm(false);
        run.Reached(serial, image, file, "RECOVER");
        return _recover_firmware_imx(out, image, serial, uei_bytes_load, liveloader);
    case BOOT_ROM_LPC:
        image.DecodeFirmwareBlocks(fingerprint.words);
        run.Reached(serial, image, file, "RECOVER");
        return _recover_firmware_lpc(out, image, port, baud, fingerprint);
    default:
        out.fail("device-not-found");
        out.message(ERROR, "Unknown device");
        return false;
    }
}
