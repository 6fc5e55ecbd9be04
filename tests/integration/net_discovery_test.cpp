/*
 * Runs the TCP/IP discovery against two simulated responders, one on each end of the veth pair;
 * SetUp starts both. collect gathers every reported spec and can end the enumeration after the
 * first one. The tests check the identities and addresses reported, lookup by serial number, early
 * stopping, enumeration on one interface, and two enumerations running at once.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>
#include <vector>

#include "discover.h"
#include "net_namespace.h"
#include "sim_discovery.h"

namespace {

struct Found {
    std::vector<linkSpec> specs;
    // When set, collect returns false after storing the first spec, which ends the enumeration.
    bool stopAtFirst = false;
};

bool collect(const linkSpec* spec, bool* success, void* ref) {
    auto* found = static_cast<Found*>(ref);
    found->specs.push_back(*spec);
    *success = true;
    return !found->stopAtFirst;
}

class NetDiscovery : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_NETWORK();
        // A failed ASSERT in SetUp ends the test before the body runs.
        ASSERT_TRUE(first.start());
        ASSERT_TRUE(second.start());
    }

    // The fields are serial number, model, module address and TCP port, in that order.
    const sim::DiscoveryIdentity firstId{0x11110001, 19, 6, 9001};
    const sim::DiscoveryIdentity secondId{0x22220002, 13, 8, 9002};
    sim::DiscoveryResponder first{nettest::kV1, firstId};
    sim::DiscoveryResponder second{nettest::kV0, secondId};
};

TEST_F(NetDiscovery, FindsBothDevicesWithTheirIdentitiesAndAddresses) {
    Found found;
    const uint8_t count = aDiscovery_EnumerateModules(TCPIP, collect, &found, 0);
    EXPECT_EQ(count, found.specs.size());
    // A request goes out on each interface, so a device may answer twice.
    std::map<uint32_t, linkSpec> bySerial;
    // Keyed by serial number, so duplicate replies from a device counted twice collapse into one
    // entry.
    for (const linkSpec& spec : found.specs) bySerial[spec.serialNumber] = spec;
    ASSERT_EQ(bySerial.size(), 2u);
    const struct {
        const sim::DiscoveryIdentity& id;
        uint32_t address;
    } expected[] = {{firstId, nettest::kV1}, {secondId, nettest::kV0}};
    for (const auto& e : expected) {
        ASSERT_EQ(bySerial.count(e.id.serialNumber), 1u);
        const linkSpec& spec = bySerial[e.id.serialNumber];
        EXPECT_EQ(spec.type, TCPIP);
        EXPECT_EQ(spec.model, e.id.model);
        EXPECT_EQ(spec.module, e.id.moduleAddress);
        // Each device reports itself as its own router: the router is its module address and the
        // router serial number is its own.
        EXPECT_EQ(spec.router, e.id.moduleAddress);
        EXPECT_EQ(spec.routerSerialNumber, e.id.serialNumber);
        EXPECT_EQ(spec.ipAddress, e.address);
        EXPECT_EQ(spec.ipPort, e.id.tcpPort);
    }
    EXPECT_GE(first.repliesSent(), 1u);
    EXPECT_GE(second.repliesSent(), 1u);
}

TEST_F(NetDiscovery, FindModuleBySerialAndNullForUnknownOrSilent) {
    linkSpec* spec = aDiscovery_FindModule(TCPIP, secondId.serialNumber, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->serialNumber, secondId.serialNumber);
    EXPECT_EQ(spec->ipPort, secondId.tcpPort);
    aLinkSpec_Destroy(&spec);

    EXPECT_EQ(aDiscovery_FindModule(TCPIP, 0x0BADCAFE, 0), nullptr);

    // A silent responder still hears the request but sends no reply, so the lookup finds nothing.
    first.setSilent(true);
    EXPECT_EQ(aDiscovery_FindModule(TCPIP, firstId.serialNumber, 0), nullptr);
    EXPECT_GE(first.requestsHeard(), 1u);
}

TEST_F(NetDiscovery, CallbackThatStopsEndsTheEnumeration) {
    Found found;
    found.stopAtFirst = true;
    // The count is 1 because the callback ended the enumeration after the first spec.
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, collect, &found, 0), 1);
    EXPECT_EQ(found.specs.size(), 1u);

    linkSpec* any = aDiscovery_FindFirstModule(TCPIP, 0);
    ASSERT_NE(any, nullptr);
    EXPECT_TRUE(any->serialNumber == firstId.serialNumber || any->serialNumber == secondId.serialNumber);
    aLinkSpec_Destroy(&any);
}

TEST_F(NetDiscovery, RequestOnOneInterfaceRepliesToThatAddress) {
    Found found;
    aDiscovery_EnumerateModules(TCPIP, collect, &found, nettest::kV0);
    ASSERT_FALSE(found.specs.empty());
    for (const linkSpec& spec : found.specs)
        EXPECT_TRUE(spec.serialNumber == firstId.serialNumber || spec.serialNumber == secondId.serialNumber);
}

// Replies come to one port, and the kernel gives each to one socket: two
// enumerations at once (a fleet run's workers) must each still see every
// device.
TEST_F(NetDiscovery, OverlappingEnumerationsEachSeeEveryDevice) {
    // Three rounds, each running two enumerations at the same time on separate threads. Both
    // result sets must hold both serial numbers.
    for (int round = 0; round < 3; ++round) {
        Found mine, theirs;
        std::thread other([&theirs] { aDiscovery_EnumerateModules(TCPIP, collect, &theirs, 0); });
        aDiscovery_EnumerateModules(TCPIP, collect, &mine, 0);
        other.join();
        for (const Found* found : {&mine, &theirs}) {
            std::set<uint32_t> serials;
            for (const linkSpec& spec : found->specs) serials.insert(spec.serialNumber);
            EXPECT_EQ(serials, (std::set<uint32_t>{firstId.serialNumber, secondId.serialNumber})) << round;
        }
    }
}

}  // namespace
