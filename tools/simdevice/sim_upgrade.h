#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SimDevice.h"
#include "sim_upgrade_settings.h"

// The device side of the firmware upgrade (cmdUPGRADE): INIT, PREPARE, DATA,
// SUM, WRITE, LOAD, REBOOT and the UEI byte-string data option 10.
namespace sim {

class TcpListener;
struct SimModuleState;

// The identity a firmware image announces: the marker followed by build
// (4 bytes big-endian), packed version (4 bytes big-endian) and model (1 byte).
constexpr char kFirmwareInfoMarker[] = "VLFWINFO";
constexpr size_t kFirmwareInfoMarkerLength = 8;
constexpr size_t kFirmwareInfoLength = kFirmwareInfoMarkerLength + 9;

struct FirmwareInfo {
    uint32_t build = 0;
    uint32_t version = 0;
    uint8_t model = 0;
};

// The 17 bytes of the record for info.
std::vector<uint8_t> encodeFirmwareInfo(const FirmwareInfo& info);
// The first record found in image, if any.
std::optional<FirmwareInfo> findFirmwareInfo(const std::vector<uint8_t>& image);

// Everything the upgrade handler keeps; tests read it holding mutex.
struct UpgradeState {
    std::mutex mutex;
    UpgradeSettings settings;

    // Flash written by WRITE, one image per load address; loader blocks
    // (DATA before LOAD) go to ram instead.
    std::map<uint32_t, std::vector<uint8_t>> flash;
    std::map<uint32_t, std::vector<uint8_t>> ram;
    bool loaderRunning = false;
    bool silenced = false;
    // A module behind a routing device restarts late (moduleAway): REBOOT
    // only notes the time, and the restart happens when it is due.
    bool deferRestart = false;
    bool restartPending = false;
    uint64_t rebootedAtMs = 0;

    uint32_t preparedAddress = 0;
    uint32_t writtenInBlock = 0;     // bytes written since the PREPARE
    std::vector<uint8_t> pending;    // bytes taken since the last WRITE
    uint32_t sum = 0;                // over the bytes since the last SUM
    uint8_t ueiSequence = 0;         // next expected byte-string slice

    // Counts of what the host sent.
    uint32_t inits = 0, prepares = 0, dataPackets = 0, sums = 0, writes = 0, loads = 0, reboots = 0;
    uint32_t ueiSlices = 0, ueiStrings = 0;
    std::vector<uint8_t> dataSizes;  // payload size of every DATA packet, in order
    std::vector<uint16_t> writeLengths;

    // Called (without the lock held) after each WRITE and on REBOOT; a
    // transport sets onReboot to drop the connection and come back.
    std::function<void()> onWrite;
    std::function<void()> onReboot;
};

// Installs the cmdUPGRADE handler with device.settings().upgrade, recording
// into moduleState's system values after a REBOOT (build, version, model).
std::shared_ptr<UpgradeState> installUpgradeHandler(SimDevice& device, std::shared_ptr<SimModuleState> moduleState);

// After REBOOT: refuse new connections, reset the current one, and accept
// again after settings.rebootDelayMs. The listener must outlive the device's
// handlers.
void attachTcpReboot(UpgradeState& state, TcpListener& listener);

// For a module behind a routing device (deferRestart): once restartLagMs
// have passed since REBOOT it restarts into its flash, and from then on it
// answers nothing for rebootDelayMs (for ever with goneAfterReboot). True
// while it answers nothing; nowMs on the steady clock (steadyMs).
bool moduleAway(UpgradeState& state, SimModuleState& module, uint64_t nowMs);
uint64_t steadyMs();

// Writes every flashed image to path as records of load address (4 bytes
// big-endian), length (4 bytes big-endian) and the bytes, in address order.
bool dumpFlash(UpgradeState& state, const std::string& path);

}  // namespace sim
