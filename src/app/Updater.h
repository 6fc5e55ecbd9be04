#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "ErrorWatch.h"
#include "UpdaterDisplayInterface.h"
#include "discover.h"

namespace Quenmark::Vorlestan {
class Module;
}

class UpdaterStoreItem;
struct UpdateRun;

// One device found by discovery.
struct DeviceInfo {
    linkSpec spec{};
    uint16_t networkAddress = 0;
    uint32_t build = 0;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint32_t patch = 0;
    std::string modelName;
    std::string deviceName;
    uint32_t error = 0;
    // USB: the port path ("1-2.3"), empty when unknown or not USB.
    std::string port;
};

struct RecoveryInfo;

// The boot-ROM identity of a chip.
struct Fingerprint {
    uint32_t words[4] = {0, 0, 0, 0};
};

constexpr uint32_t SERIAL_NUMBER_UNPROGRAMMED = 0xDEADDEAD;

// The failure code of the calling thread's last update-server request, or
// otherwise when that request itself went through.
const char* _server_failure_code(const char* otherwise);

// The error of a run that found the device locked by another run.
void _report_device_locked(UpdaterDisplayInterface& display, uint32_t serial);

// The operations behind each command. Each creates and owns what it needs for
// its own duration; failures are reported once through the display.
class Updater {
public:
    Updater(std::string server_url, std::string store_directory, UpdaterDisplayInterface& display);

    // Discovery.
    std::vector<DeviceInfo> Discover_Devices(linkType type);
    std::vector<DeviceInfo> Discover_VLNetwork_Devices(uint32_t router_serial, linkType type);

    // Build retrieval.
    uint32_t Download_Firmware(uint32_t serial, std::string build_text, bool override, bool no_cal);
    uint32_t Download_Firmware(Fingerprint fingerprint, std::string build_text, bool override);
    std::map<std::string, std::string> Get_BuildList(uint32_t serial);
    // Build to version; files, when given, gets build to the file's path.
    std::map<std::string, std::string> Get_BuildListLocal(uint32_t serial,
                                                          std::map<std::string, std::string>* files = nullptr);
    std::string Get_JWT(uint32_t serial);
    // The BIRD file given, or the build's file from the store, downloading it
    // first when download is set. Store and reader errors are thrown to the caller.
    BirdFile load_bird(const char* verb, std::string file, uint32_t serial, uint32_t build, bool download);

    // Firmware update.
    void Set_UEIBytes_Load(bool enable) { uei_bytes_load = enable; }
    // After -U, wait up to timeout_s for the device to come back and check
    // that it runs the installed version and build.
    void Set_Verify(bool enable, unsigned timeout_s) {
        verify = enable;
        verify_timeout_s = timeout_s;
    }
    // Takes the device's lock for the run; a device another run holds is
    // reported and left alone.
    bool Update_Firmware(uint32_t serial, uint32_t build, std::string file, uint8_t module_address,
                         uint32_t router_serial, bool override);
    // The same run for a caller that holds the device's lock already.
    bool Update_Locked(uint32_t serial, uint32_t build, std::string file, uint8_t module_address,
                       uint32_t router_serial, bool override);
    // The build -U installs when none is given: the server's latest when the
    // store holds its file, else the latest download, else the latest
    // transfer; 0 when there is none.
    uint32_t Choose_Build(uint32_t serial);

    // Boot-ROM recovery.
    bool Get_Fingerprint(Fingerprint& fingerprint, std::string port, uint32_t serial, std::string file, uint32_t baud,
                         bool reset_after);
    bool Recover_Firmware(std::string port, uint32_t build, uint32_t baud, uint32_t serial, std::string file,
                          bool override);
    // Asked once a recovery knows which device the chip is, before anything
    // is written to it: false stops the recovery, the gate having said why.
    // Without a gate a recovery takes the device's lock itself, as -U does.
    using RecoveryGate = std::function<bool(uint32_t serial, UpdaterDisplayInterface& out)>;
    void Set_RecoveryGate(RecoveryGate gate) { recovery_gate = std::move(gate); }
    // A serial port where only an LPC boot ROM is looked for: nothing
    // answering as one is not taken for an i.MX boot ROM's serial line.
    void Set_RecoveryLpcOnly(bool only) { recovery_lpc_only = only; }

    // -C: shows what a BIRD file holds; false when it cannot be loaded or fails its header check.
    bool Check_BirdFile(const std::string& file);
    // -I: shows a device's store directory, settings and local builds.
    bool Show_Device_Info(uint32_t serial);
    // --history: the device's records, or every device's last one for serial 0.
    // Only a machine-readable run keeps the records for its result; the
    // table is printed as the file is read. Reads the store, never makes it.
    bool Show_History(uint32_t serial, bool keep_records);

    const std::string& ServerUrl() const { return server_url; }
    const std::string& StoreDirectory() const { return store_directory; }
    UpdaterDisplayInterface& Display() { return display; }

private:
    // Get_Fingerprint and the body of Recover_Firmware, reporting through out.
    // An i.MX chip's liveloader is connected through liveloader when given
    // (and stays connected for the firmware), else through a module of its own.
    bool readFingerprint(UpdaterDisplayInterface& out, Fingerprint& fingerprint, std::string port, uint32_t serial,
                         std::string file, uint32_t baud, bool reset_after,
                         Quenmark::Vorlestan::Module* liveloader = nullptr);
    // What the server answered for a fingerprint, kept in the store and
    // recalled when the server cannot be reached.
    void keepRecoveryInfo(UpdaterDisplayInterface& out, const Fingerprint& fingerprint, const RecoveryInfo& info);
    bool recallRecoveryInfo(UpdaterDisplayInterface& out, const Fingerprint& fingerprint, RecoveryInfo& info);
    bool recover(UpdaterDisplayInterface& out, std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                 std::string& file, UpdateRun& run);
    bool updateFirmware(uint32_t serial, uint32_t build, std::string file, uint8_t module_address,
                        uint32_t router_serial, bool override, UpdateRun& run);
    uint32_t chooseBuild(UpdaterStoreItem& device, uint32_t serial);
    // How long -U waits for the device to restart after the reboot request:
    // with --verify no longer than its time-out.
    unsigned rebootWaitMs() const;
    // Verification when asked for, then the run's history record.
    bool finishRun(UpdateRun& run, bool ok);
    // The server-side half of Download_Firmware, after the build is known.
    uint32_t downloadBuild(UpdaterStoreItem& device, uint32_t serial, uint32_t build, const std::string& firmware_text,
                           bool no_cal);
    uint32_t fetchBuild(UpdaterStoreItem& device, uint32_t serial, uint32_t build, const std::string& firmware_text,
                        bool no_cal, UpdateRun& run);

    std::string server_url;
    std::string store_directory;
    // Every workflow reports through this tap, which keeps a failed run's
    // error line for its history record.
    ErrorWatch tap;
    UpdaterDisplayInterface& display;
    uint8_t boot_rom_kind = 0;
    RecoveryGate recovery_gate;
    bool recovery_lpc_only = false;
    // The last recovery stopped at its gate.
    bool recovery_declined = false;
    bool uei_bytes_load = false;
    bool verify = false;
    unsigned verify_timeout_s = 30;
};
