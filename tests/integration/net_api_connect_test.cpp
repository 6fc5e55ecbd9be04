// Connecting by serial number through discovery, and the discovery fallback;
// both multicast, so they run only inside the private network.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api_support.h"
#include "autoGen_SystemClass_CPP.h"
#include "discoverInternal.h"
#include "net_namespace.h"
#include "sim_discovery.h"

using namespace Quenmark::Vorlestan;

namespace {

class NetApiConnect : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }
};

TEST_F(NetApiConnect, BySerialNumberThroughDiscovery) {
    sim::SimSettings settings;
    settings.serialNumber = 0x5EED0001;
    settings.moduleAddress = 0x0C;
    apitest::SimTcpDevice sim(settings, "10.200.0.1");
    ASSERT_TRUE(sim.listener.listening());
    sim::DiscoveryIdentity identity{settings.serialNumber, settings.model, settings.moduleAddress, sim.listener.port()};
    sim::DiscoveryResponder responder(nettest::kV0, identity);
    ASSERT_TRUE(responder.start());

    Module module(2);
    ASSERT_EQ(module.setConfig(apitest::directConfig()), aErrNone);
    ASSERT_EQ(module.connect(TCPIP, 0x5EED0001), aErrNone);
    EXPECT_EQ(module.getModuleAddress(), 0x0C);
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x5EED0001u);
    responder.stop();
}

// A sharing server's loopback answer for the serial number, as the other
// family's discovery finds it.
class AFluxAnswer {
public:
    explicit AFluxAnswer(uint32_t serial) : responder_(aMulticastResponder_Create()) {
        spec_.type = AFLUX;
        spec_.serialNumber = serial;
        spec_.module = 6;
        spec_.model = 19;
        spec_.ipAddress = htonl(INADDR_LOOPBACK);
        spec_.ipPort = 40999;
        if (responder_)
            thread_ = std::thread([this] {
                while (!stop_.load()) aMulticastResponder_Serve(responder_, &spec_);
            });
    }
    ~AFluxAnswer() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        aMulticastResponder_Destroy(&responder_);
    }
    bool ok() const { return responder_ != nullptr; }

private:
    linkSpec spec_{};
    aMulticastResponder* responder_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

TEST_F(NetApiConnect, DiscoverAndConnectFallsBackToTheOtherFamilyWhenAllowed) {
    AFluxAnswer server(0x5EED0002);
    ASSERT_TRUE(server.ok());
    // No TCP/IP device has the serial number. With fallback the aFlux
    // discovery finds the server, whose link needs sharing enabled.
    Module withFallback(2);
    ASSERT_EQ(withFallback.setConfig(apitest::directConfig(true)), aErrNone);
    EXPECT_EQ(withFallback.connect(TCPIP, 0x5EED0002), aErrConfiguration);
    linkSpec found{};
    ASSERT_EQ(withFallback.getLinkSpecifier(&found), aErrNone);
    EXPECT_EQ(found.type, AFLUX);

    Module without(2);
    ASSERT_EQ(without.setConfig(apitest::directConfig(false)), aErrNone);
    EXPECT_EQ(without.connect(TCPIP, 0x5EED0002), aErrNotFound);
}

}  // namespace
