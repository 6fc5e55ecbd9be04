// A process that shares the simulated device's TCP/IP link through a sharing
// server, for tests that use it from another process. It prints
// "PORT SERIAL" once the server answers and serves until standard input ends.
//
//     sharing_host --local | --interface A.B.C.D
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "aLink.h"
#include "aServer.h"
#include "aStreamsocket.h"
#include "api_support.h"

int main(int argc, char** argv) {
    bool localOnly = true;
    uint32_t interface = 0;
    if (argc == 3 && std::strcmp(argv[1], "--interface") == 0) {
        localOnly = false;
        if (inet_pton(AF_INET, argv[2], &interface) != 1) return 2;
    } else if (!(argc == 2 && std::strcmp(argv[1], "--local") == 0)) {
        std::fprintf(stderr, "usage: sharing_host --local | --interface A.B.C.D\n");
        return 2;
    }
    apitest::SimTcpDevice sim;
    const uint32_t serial = sim.device.settings().serialNumber;
    int32_t device = aLink_CreateTCPIP(serial, htonl(INADDR_LOOPBACK), sim.listener.port());
    if (!device) return 1;
    uint16_t port = 0;
    int32_t client = aLink_CreateServer(device, &port, &interface, localOnly);
    if (!client) return 1;
    std::printf("%u %08X\n", port, serial);
    std::fflush(stdout);
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    aLink_Destroy(&client);
    aLink_Destroy(&device);
    return 0;
}
