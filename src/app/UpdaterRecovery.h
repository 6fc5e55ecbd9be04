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

// Whether the port text names the i.MX boot ROM on USB rather than a serial
// line: "USB" (the first boot ROM found) or "USB:PATH" (the chip at port path
// PATH, which goes to *path when given; empty for "USB").
bool _usb_recovery_port(const std::string& port, std::string* path);

// Refuses (with the message, true) a "USB:PATH" port text whose PATH is no
// port path; false when the text is fine.
bool _refuse_usb_recovery_port(UpdaterDisplayInterface& display, const std::string& port);

// Starts the i.MX liveloader through the boot ROM, connects liveloader to it
// on USB and reads the system entity's unique identifier into the
// fingerprint. With port "USB:PATH" only the chip at that port is used: its
// boot ROM, or a liveloader already running there. Through a boot ROM on USB
// the liveloader is looked for where the ROM was plugged in; only where that
// cannot be told (or the ROM is on a serial line) by the serial number, then
// by SERIAL_NUMBER_UNPROGRAMMED. The recovery sends the firmware through the
// same connection.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, std::string port, unsigned int serial,
                          std::string file, Fingerprint& fingerprint, bool reset_after,
                          Quenmark::Vorlestan::Module& liveloader);

// Writes the file's loader blocks into the i.MX RAM and starts the loader.
// Port "USB" is the first boot ROM on USB, "USB:PATH" the one at that port,
// anything else a serial line. The USB port path of the boot ROM used goes
// to *romPort when given (empty when it cannot be told).
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& image, std::string port,
                               std::string* romPort = nullptr);

// Writes the (decoded) firmware blocks into LPC flash through the ROM, at
// the baud given (the chip is moved there from its autobaud rate). An image
// with nothing to write, or whose blocks overlap, start mid-page or reach
// past the flash, is refused before the chip is touched.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& image, std::string& port, unsigned int baud,
                           Fingerprint& fingerprint);

// Sends the firmware with the upgrade protocol to the liveloader that the
// fingerprint was read from, through its connection; the device is never
// looked up again.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& image, unsigned int serial, bool uei,
                           Quenmark::Vorlestan::Module& liveloader);

// The firmware half of an update, shared with the update workflow; waits up
// to reboot_wait_ms for the device to restart after the reboot request.
aErr _transfer_firmware(UpdaterDisplayInterface& display, Quenmark::Vorlestan::Module& module, BirdFile& file,
                        bool routed, bool uei, unsigned reboot_wait_ms = UPGRADE_LINK_DROP_TIMEOUT_MS);
