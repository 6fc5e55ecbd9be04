// The simulated device shared by one process and used from another, found
// through discovery: loopback multicast for a server that serves this host
// only, a beacon on the private network's interface otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

using namespace Quenmark::Vorlestan;

extern char** environ;

namespace {

// The sharing process, ended by closing its standard input.
class SharingHost {
  public:
    explicit SharingHost(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> all{SHARING_HOST_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, SHARING_HOST_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~SharingHost() {
        if (input_ >= 0) close(input_);
        if (output_ >= 0) close(output_);
        if (pid_ > 0) {
            // Closing its input ends it; a host that hangs is killed by its id.
            for (int i = 0; i < 100; ++i) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Reads "PORT SERIAL" (10 s watchdog); false when the host failed.
    bool ready(uint16_t* port, uint32_t* serial) {
        std::string line;
        while (line.find('\n') == std::string::npos) {
            pollfd p{output_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return false;
            char buffer[64];
            const ssize_t got = read(output_, buffer, sizeof buffer);
            if (got <= 0) return false;
            line.append(buffer, static_cast<size_t>(got));
        }
        unsigned p = 0, s = 0;
        if (std::sscanf(line.c_str(), "%u %X", &p, &s) != 2) return false;
        *port = static_cast<uint16_t>(p);
        *serial = s;
        return true;
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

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

}  // namespace
