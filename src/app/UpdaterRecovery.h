#pragma once
#include <string>

#include "BirdFile.h"
#include "Module.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterEntity.h"
#include "aError.h"

// Steps of the boot-ROM recovery workflow behind Updater::Get_Fingerprint and
// Updater::Recover_Firmware. Each reports through diagnostics; the workflow
// prints the one error line.

// Identity of an LPC part in ISP mode: the four device-identifier words.
bool _get_fingerprint_lpc(std::string port, unsigned int baud, Fingerprint& fingerprint);

// Starts the i.MX liveloader through the boot ROM, finds it on USB and reads
// the system entity's unique identifier into the fingerprint.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, std::string port, unsigned int serial,
                          std::string file, Fingerprint& fingerprint, bool reset_after);

// Writes the file's loader blocks into the i.MX RAM and starts the loader.
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& image, std::string port);

// Writes the (decoded) firmware blocks into LPC flash through the ROM, at
// the baud given (the chip is moved there from its autobaud rate). An image
// with nothing to write, or whose blocks overlap, start mid-page or reach
// past the flash, is refused before the chip is touched.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& image, std::string& port, unsigned int baud,
                           Fingerprint& fingerprint);

// Sends the firmware to the running liveloader with the upgrade protocol.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& image, unsigned int serial, bool uei);

// The firmware half of an update, shared with the update workflow; waits up
// to reboot_wait_ms for the device to restart after the reboot request.
aErr _transfer_firmware(UpdaterDisplayInterface& display, Quenmark::Vorlestan::Module& module, BirdFile& file,
                        bool routed, bool uei, unsigned reboot_wait_ms = UPGRADE_LINK_DROP_TIMEOUT_MS);
