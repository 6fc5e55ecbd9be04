#pragma once
#include <cstdint>

namespace sim {

// How the simulated device takes a firmware upgrade (cmdUPGRADE), and its
// fault switches. Part of SimSettings, so modules behind a routing device
// carry their own.
struct UpgradeSettings {
    uint32_t loadBase = 0x20000000;  // reported by INIT
    uint16_t blockSize = 2048;       // answered by PREPARE; 0 is sent as it is
    bool ueiData = true;             // announces option 10 of cmdUPGRADE (hasUEI)
    bool pooledPackets = true;       // protocol features bit 31
    uint32_t rebootDelayMs = 1000;   // refuses connections (behind a router: answers nothing) this long after REBOOT
    // Behind a routing device: keeps running as before this long after REBOOT
    // before it restarts, as a module that finishes its work first does.
    uint32_t restartLagMs = 0;
    // Fault switches. Counts say how many answers are wrong before the device
    // behaves again; 0 is none.
    uint32_t wrongDataCounts = 0;    // DATA acknowledged with count + 1, bytes dropped
    uint32_t shortDataCounts = 0;    // DATA acknowledged with count - 1, bytes dropped
    uint32_t wrongSums = 0;          // SUM answered with sum + 1
    bool refusePrepare = false;      // PREPARE answered with status 1
    bool noLoadReply = false;        // LOAD starts the loader but is not answered
    uint8_t rebootModel = 0;         // not 0: the model reported after REBOOT
    uint32_t rebootSerial = 0;       // not 0: the serial number reported after REBOOT
    bool silentAfterReboot = false;  // REBOOT: no restart, keeps the connection, answers no upgrade packet again
    bool goneAfterReboot = false;    // REBOOT: drops the connection (leaves the bus) and never comes back
};

}  // namespace sim
