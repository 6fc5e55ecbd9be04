// The simulated device shared by one process and used from another, found
// through discovery: loopback multicast for a server that serves this host
// only, a beacon on the private network's interface otherwise.
#include <arpa/inet.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Entity.h"
#include "autoGen_SystemClass_CPP.h"
#include "discover.h"
#include "net_namespace.h"
#include "sharing_host_process.h"

using namespace Quenmark::Vorlestan;
using sharingtest::SharingHost;

namespace {

bool collect(const linkSpec* spec, bool* success, void* reference) {
    static_cast<std::vector<linkSpec>*>(reference)->push_back(*spec);
    *success = true;
    return true;
}

// Connects to the found server as a client and asks the device its serial
// number a number of times.
void useFromThisProcess(const linkSpec& spec, uint32_t serial) {
    Module module(2);
    ASSERT_EQ(module.connectFromSpec(spec), aErrNone);
    SystemClass system;
    system.init(&module, 0);
    for (int i = 0; i < 50; ++i) {
        uint32_t value = 0;
        ASSERT_EQ(system.getSerialNumber(&value), aErrNone);
        ASSERT_EQ(value, serial);
    }
    EXPECT_EQ(module.disconnect(), aErrNone);
}

class SharingProcesses : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }
};

TEST_F(SharingProcesses, LocalServerFoundByLoopbackMulticast) {
    SharingHost host({"--local"});
    uint16_t port = 0;
    uint32_t serial = 0;
    ASSERT_TRUE(host.ready(&port, &serial));
    std::vector<linkSpec> found;
    EXPECT_EQ(aDiscovery_Enumerate_aFluxModules(collect, &found, 0), 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].type, AFLUX_TCPIP);
    EXPECT_EQ(found[0].serialNumber, serial);
    EXPECT_EQ(found[0].ipAddress, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(found[0].ipPort, port);
    EXPECT_NE(found[0].model, 0u);
    useFromThisProcess(found[0], serial);
    // Served for this host only: a beacon on the network finds nothing.
    found.clear();
    EXPECT_EQ(aDiscovery_Enumerate_aFluxModules(collect, &found, nettest::kV0), 0);
}

TEST_F(SharingProcesses, NetworkServerFoundByBeacon) {
    SharingHost host({"--interface", "10.200.0.2"});
    uint16_t port = 0;
    uint32_t serial = 0;
    ASSERT_TRUE(host.ready(&port, &serial));
    std::vector<linkSpec> found;
    EXPECT_EQ(aDiscovery_Enumerate_aFluxModules(collect, &found, nettest::kV0), 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].type, AFLUX_TCPIP);
    EXPECT_EQ(found[0].serialNumber, serial);
    EXPECT_EQ(found[0].ipAddress, nettest::kV1);
    EXPECT_EQ(found[0].ipPort, port);
    useFromThisProcess(found[0], serial);
}

// Client links made at once from several threads as a process's first use
// of the messaging library all work, and a terminal interrupt still reaches
// the program's own handler, in each of many fresh processes.
TEST(SharingFirstUse, ManyThreadsAtOnceLeaveSignalsToTheProgram) {
    for (int run = 0; run < 30; ++run) {
        char path[] = SHARING_HOST_PATH;
        char mode[] = "--first-use";
        char threads[] = "8";
        char* argv[] = {path, mode, threads, nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, SHARING_HOST_PATH, nullptr, nullptr, argv, environ), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "run " << run << " ended by signal " << WTERMSIG(status);
        ASSERT_EQ(WEXITSTATUS(status), 0) << "run " << run;
    }
}

}  // namespace
