// Lists the Vorlestan devices found on USB and on the local TCP/IP networks.
#include <cstdio>

#include "aDefs.h"
#include "discover.h"

// Called once per device found; returning true asks for the next one.
static bool print_device(const linkSpec* spec, bool* success, void* ref) {
    const char* transport = static_cast<const char*>(ref);
    std::printf("%-6s serial %08X  model %u (%s)\n", transport, spec->serialNumber, spec->model,
                aDefs_GetModelName(static_cast<uint8_t>(spec->model)));
    *success = true;
    return true;
}

int main() {
    // The loopback address asks for every interface rather than one.
    const uint32_t anyInterface = 0x0100007F;
    unsigned found = aDiscovery_EnumerateModules(USB, print_device, const_cast<char*>("USB"), anyInterface);
    found += aDiscovery_EnumerateModules(TCPIP, print_device, const_cast<char*>("TCP/IP"), anyInterface);
    std::printf("%u device(s)\n", found);
    return 0;
}
