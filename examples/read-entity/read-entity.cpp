// Connects to the device with the serial number given in hexadecimal, on USB
// or else on TCP/IP, and reads its firmware version from the system entity.
#include <cstdio>
#include <cstdlib>

#include "Module.h"
#include "aError.h"
#include "aVersion.h"
#include "autoGen_SystemClass_CPP.h"

using Quenmark::Vorlestan::Module;
using Quenmark::Vorlestan::SystemClass;
using Quenmark::Vorlestan::aFluxConfig;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: read-entity SERIAL_HEX\n");
        return 2;
    }
    const uint32_t serial = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 16));

    // Module address 2 until the device tells its own on connecting. The
    // device is talked to directly, not through a local sharing server.
    Module device(2);
    aFluxConfig config;
    config.enabled = false;
    device.setConfig(config);

    aErr err = aErrNotFound;
    for (linkType transport : {USB, TCPIP}) {
        err = device.discoverAndConnect(transport, serial);
        if (err == aErrNone)
            break;
    }
    if (err != aErrNone) {
        std::fprintf(stderr, "%08X: cannot connect: %s\n", serial, aError_GetErrorText(err));
        return 1;
    }

    SystemClass system;
    system.init(&device, 0);
    uint32_t version = 0;
    err = system.getVersion(&version);
    if (err != aErrNone) {
        std::fprintf(stderr, "%08X: cannot read the version: %s\n", serial, aError_GetErrorText(err));
        return 1;
    }
    std::printf("%08X firmware %u.%u.%u\n", serial, aVersion_ParseMajor(version),
                aVersion_ParseMinor(version), aVersion_ParsePatch(version));
    device.disconnect();
    return 0;
}
