// The discovery workflow leaves no link behind, in the private network.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "CLI_Display.h"
#include "Updater.h"
#include "aLinkManagerInternal.h"
#include "net_namespace.h"
#include "sim_discovery.h"
#include "sim_module.h"
#include "sim_tcp.h"

namespace {

// A networked simulated device with its discovery responder.
struct NetDevice {
    // The members are built in declaration order: the listener binds port 0 before the responder
    // is built, so listener.port() gives the real port to the discovery identity.
    NetDevice(const char* address, const sim::SimSettings& settings)
        : device(settings), state(sim::installStandardHandlers(device)), listener(device, address, 0),
          responder(nettest::address(address),
                    sim::DiscoveryIdentity{settings.serialNumber, settings.model, settings.moduleAddress,
                                           listener.port()}) {
        responder.start();
    }
    sim::SimDevice device;
    std::shared_ptr<sim::SimModuleState> state;
    sim::TcpListener listener;
    sim::DiscoveryResponder responder;
};

// True when no entry is left in the link table: every id below a fresh one is gone.
bool linkTableEmpty() {
    // A fresh entry's id lies above every live id, so the loop scans ids 1 to probe-1 for
    // survivors. The probe entry is then extracted and freed, which leaves the table as it was.
    int32_t probe = sCreate(-2, 0, 0);
    bool empty = true;
    for (int32_t id = 1; id < probe; ++id)
        if (sLookupEntryByID(id))
            empty = false;
    aLinkEntry* entry = sExtractEntry(probe);
    sFreeEntry(&entry);
    return empty;
}

TEST(NetAppDiscovery, WorkflowsCloseEveryLinkTheyOpened) {
    if (!nettest::insidePrivateNetwork())
        GTEST_SKIP() << "needs the private network namespace";
    sim::SimSettings a;
    a.serialNumber = 0x40F5849A;
    sim::SimSettings router;
    router.serialNumber = 0xD272031D;
    router.moduleAddress = 4;
    sim::SimSettings behind;
    behind.serialNumber = 0x2181F0EE;
    behind.moduleAddress = 0x10;
    // The router carries one bus module at address 0x10, which the network discovery must report.
    router.busModules.push_back(behind);
    NetDevice deviceA("10.200.0.2", a);
    NetDevice routerDevice("10.200.0.1", router);

    FILE* sink = tmpfile();
    CLI_Display display(sink, sink, false);
    Updater updater("http://127.0.0.1:9/cgi/u", "/nonexistent", display);
    // Two devices answer, one on each end of the veth pair, and each must report no error.
    auto devices = updater.Discover_Devices(TCPIP);
    ASSERT_EQ(devices.size(), 2u);
    for (const DeviceInfo& d : devices)
        EXPECT_EQ(d.error, 0u) << std::hex << d.spec.serialNumber;
    auto network = updater.Discover_VLNetwork_Devices(0xD272031D, TCPIP);
    ASSERT_EQ(network.size(), 1u);
    EXPECT_EQ(network[0].spec.serialNumber, 0x2181F0EEu);
    EXPECT_EQ(network[0].networkAddress, 0x10);
    // Both workflows together must close every link they opened.
    EXPECT_TRUE(linkTableEmpty());
    // The simulator updates this state under its mutex. The router must have seen exactly one
    // route-to-me on and one off.
    std::lock_guard<std::mutex> lock(routerDevice.state->mutex);
    EXPECT_EQ(routerDevice.state->routeToMeOn, 1u);
    EXPECT_EQ(routerDevice.state->routeToMeOff, 1u);
    fclose(sink);
}

}  // namespace
