// A process that shares the simulated device's TCP/IP link through a sharing
// server, for tests that use it from another process. It prints
// "PORT SERIAL ADDRESS" once the server answers and serves until standard
// input ends.
//
//     sharing_host (--local | --interface A.B.C.D) [--port N]
//                  [--test-commands] [--fd-limit N] [--curve CERTIFICATE CLIENTS]
//                  [--limits CLIENTS OUTSTANDING]
//
// --test-commands teaches the device an echo (command 200, answered with the
// command and its second data byte), a command it never answers (201), a
// byte string acknowledged once its last slice arrives (202, with the
// slice's sequence byte, or an error when slices were missing), and echoes
// answered after 2.5 s (203) and after 150 ms (204), the device doing
// nothing else meanwhile. --limits sets the server's caps on connections
// and on each client's requests waiting. --first-use N makes N client links
// at once from N threads as the process's first use of the messaging library
// and exits 0 when all worked and SIGINT still reaches the program's handler.
// --fd-limit lowers the process's descriptor limit. --curve serves with CURVE:
// the server's certificate file and the directory of admitted clients.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <atomic>
#include <memory>
#include <vector>
#include <thread>

#include "aLink.h"
#include "aStream_ZeroMQClient.h"
#include "aServer.h"
#include "aStreamsocket.h"
#include "aUEI.h"
#include "api_support.h"

namespace {

void teachTestCommands(sim::SimDevice& device) {
    device.setHandler(200, [](sim::SimDevice& d, const sim::SimPacket& p) {
        if (p.length >= 2) d.send(p.address, {200, p.data[1]});
    });
    device.setHandler(201, [](sim::SimDevice&, const sim::SimPacket&) {});
    // Acknowledges a string only when all its slices came in order from the
    // first; otherwise answers an error, as a device that got half a string.
    auto inOrder = std::make_shared<bool>(false);
    auto next = std::make_shared<uint8_t>(0);
    device.setHandler(202, [inOrder, next](sim::SimDevice& d, const sim::SimPacket& p) {
        if (p.length < 4) return;
        const uint8_t last = p.data[p.length - 1];
        const uint8_t sequence = last & BYTES_SEQUENCE_MASK;
        *inOrder = sequence == 0 || (*inOrder && sequence == *next);
        *next = static_cast<uint8_t>((sequence + 1) & BYTES_SEQUENCE_MASK);
        if (last & BYTES_CONTINUE) return;
        const uint8_t index = p.data[2] & SPECIFIER_INDEX_MASK;
        if (*inOrder)
            d.send(p.address, {202, OPTION_SET_ACK, index, last});
        else
            d.send(p.address, {202, OPTION_SET_ACK, static_cast<uint8_t>(index | SPECIFIER_ERROR), aErrPacket});
    });
    device.setHandler(203, [](sim::SimDevice& d, const sim::SimPacket& p) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        if (p.length >= 2) d.send(p.address, {203, p.data[1]});
    });
    device.setHandler(204, [](sim::SimDevice& d, const sim::SimPacket& p) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        if (p.length >= 2) d.send(p.address, {204, p.data[1]});
    });
}

volatile sig_atomic_t interrupted = 0;
void onInterrupt(int) { interrupted = 1; }

// Threads that each make a client link as the process's first use of the
// messaging library, with the program's own SIGINT handler installed; 0
// when all worked and the handler is still the program's.
int firstUse(int threads) {
    struct sigaction ours {};
    ours.sa_handler = onInterrupt;
    sigemptyset(&ours.sa_mask);
    if (sigaction(SIGINT, &ours, nullptr) != 0) return 3;
    std::atomic<int> made{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([&made] {
            int32_t link = aLink_CreateClient(htonl(INADDR_LOOPBACK), 1, 0);
            if (link) {
                ++made;
                aLink_Destroy(&link);
            }
        });
    for (auto& worker : workers) worker.join();
    if (made != threads) return 4;
    raise(SIGINT);
    return interrupted ? 0 : 5;
}

int usage() {
    std::fprintf(stderr,
                 "usage: sharing_host (--local | --interface A.B.C.D) [--port N] [--test-commands] "
                 "[--fd-limit N] [--curve CERTIFICATE CLIENTS] [--limits CLIENTS OUTSTANDING]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--first-use") == 0) return firstUse(std::atoi(argv[2]));
    bool localOnly = true;
    bool chosen = false;
    bool testCommands = false;
    uint32_t interface = 0;
    uint16_t port = 0;
    const char* certificate = nullptr;
    const char* clients = nullptr;
    uint32_t maxClients = 0;
    uint32_t maxOutstanding = 0;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--local") == 0) {
            chosen = true;
        } else if (std::strcmp(argv[i], "--interface") == 0 && hasValue) {
            localOnly = false;
            chosen = true;
            if (inet_pton(AF_INET, argv[++i], &interface) != 1) return usage();
        } else if (std::strcmp(argv[i], "--port") == 0 && hasValue) {
            port = static_cast<uint16_t>(std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--curve") == 0 && i + 2 < argc) {
            certificate = argv[++i];
            clients = argv[++i];
        } else if (std::strcmp(argv[i], "--limits") == 0 && i + 2 < argc) {
            maxClients = static_cast<uint32_t>(std::atoi(argv[++i]));
            maxOutstanding = static_cast<uint32_t>(std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--test-commands") == 0) {
            testCommands = true;
        } else if (std::strcmp(argv[i], "--fd-limit") == 0 && hasValue) {
            const rlim_t limit = static_cast<rlim_t>(std::atol(argv[++i]));
            rlimit files{limit, limit};
            if (setrlimit(RLIMIT_NOFILE, &files) != 0) return 1;
        } else {
            return usage();
        }
    }
    if (!chosen) return usage();
    apitest::SimTcpDevice sim;
    if (testCommands) teachTestCommands(sim.device);
    const uint32_t serial = sim.device.settings().serialNumber;
    int32_t device = aLink_CreateTCPIP(serial, htonl(INADDR_LOOPBACK), sim.listener.port());
    if (!device) return 1;
    int32_t client = 0;
    aServer* limited = nullptr;
    if (maxClients || maxOutstanding) {
        // A bare server, without the client link that would take a seat.
        limited = aServer_Create(device, interface, localOnly);
        if (!limited || aServer_SetLimits(limited, maxClients, maxOutstanding) != aErrNone ||
            aServer_SetPort(limited, port) != aErrNone || aServer_Start(limited) != aErrNone ||
            aServer_GetPort(limited, &port) != aErrNone)
            return 1;
    } else {
        client = aLink_CreateSecureServer(device, &port, &interface, localOnly, certificate, clients);
        if (!client) return 1;
    }
    std::printf("%u %08X %u\n", port, serial, sim.device.settings().moduleAddress);
    std::fflush(stdout);
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    if (limited) aServer_Destroy(&limited);
    if (client) aLink_Destroy(&client);
    aLink_Destroy(&device);
    return 0;
}
