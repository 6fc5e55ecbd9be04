/*
 * Checks that the aFlux discovery finds sharing servers through two kinds of responder: the
 * loopback multicast responder and the beacon responder. MulticastServer and BeaconServer each
 * wrap one responder and a background thread that answers requests with a fixed linkSpec until the
 * destructor stops it. The threads count answered and refused requests in atomics. Each test
 * enumerates, compares what it found with the served specs, and then waits with eventually for the
 * counters to catch up. Every fixture skips outside the private network.
 */
#include <czmq.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "discover.h"
#include "discoverInternal.h"
#include "net_namespace.h"

namespace {

// Network byte order, like nettest::kV0 and kV1, so a served spec and a discovered one compare
// byte for byte.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// The braces zero every field that is not set below, so the memcmp checks against discovered specs
// see no stray values.
linkSpec serverSpec(uint32_t serial, uint32_t model, uint32_t address, uint32_t port) {
    linkSpec spec{};
    spec.type = AFLUX_TCPIP;
    spec.serialNumber = serial;
    spec.module = 6;
    spec.model = model;
    spec.ipAddress = address;
    spec.ipPort = port;
    return spec;
}

// The responders count after they have sent, so the count can trail the
// reply that the discovery already took; wait a bounded while for it.
template <typename Predicate>
bool eventually(Predicate predicate) {
    // Up to 200 tries 10 ms apart, so about two seconds, then one last check decides the result.
    for (int i = 0; i < 200 && !predicate(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return predicate();
}

// Keeps a copy of each reported spec and returns true so the enumeration goes on to the next
// reply.
bool collect(const linkSpec* spec, bool* success, void* ref) {
    static_cast<std::vector<linkSpec>*>(ref)->push_back(*spec);
    *success = true;
    return true;
}

// A sharing server's loopback responder, serving until destroyed.
class MulticastServer {
  public:
    explicit MulticastServer(const linkSpec& spec) : spec_(spec), responder_(aMulticastResponder_Create()) {
        // The thread starts in the body, after stop_ and the counters are initialised, and only
        // when the responder was created; ok() reports that.
        if (responder_) thread_ = std::thread([this] { serve(); });
    }
    // Stop, then join, then destroy: serve checks stop_ only between Serve calls, so the join
    // waits out the current call before the responder is freed.
    ~MulticastServer() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        aMulticastResponder_Destroy(&responder_);
    }
    bool ok() const { return responder_ != nullptr; }
    int slot() const { return aMulticastResponder_Slot(responder_); }
    int answered() const { return answered_.load(); }
    int refused() const { return refused_.load(); }

  private:
    void serve() {
        while (!stop_.load()) {
            // aErrNone counts as answered and aErrPermission as refused; any other result is
            // counted as neither.
            const aErr err = aMulticastResponder_Serve(responder_, &spec_);
            if (err == aErrNone) answered_.fetch_add(1);
            if (err == aErrPermission) refused_.fetch_add(1);
        }
    }
    linkSpec spec_;
    aMulticastResponder* responder_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::atomic<int> refused_{0};
};

class NetMulticastDiscovery : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }
};

TEST_F(NetMulticastDiscovery, ServerInASlotAnswersWithItsSpec) {
    const linkSpec spec = serverSpec(0xCAFE0001, 19, kLoopback, 40123);
    MulticastServer server(spec);
    ASSERT_TRUE(server.ok());
    // Responders take slots in creation order, so the first one gets slot 0.
    EXPECT_EQ(server.slot(), 0);
    std::vector<linkSpec> found;
    EXPECT_EQ(aDiscovery_Enumerate_aFluxModules(collect, &found, 0), 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(std::memcmp(&found[0], &spec, sizeof(linkSpec)), 0);
    EXPECT_TRUE(eventually([&] { return server.answered() == 1; }));

    // Every aFlux type runs the same discovery, and the finders use it too.
    linkSpec* byType = aDiscovery_FindModule(AFLUX_USB, 0xCAFE0001, kLoopback);
    ASSERT_NE(byType, nullptr);
    EXPECT_EQ(byType->ipPort, 40123u);
    aLinkSpec_Destroy(&byType);
}

// a and b serve the same spec, so their two replies collapse into one callback, while c adds a
// second. All three responders still answer, so the counters reach 3 in total.
TEST_F(NetMulticastDiscovery, DuplicateRepliesGiveOneCallbackAndDistinctServersTwo) {
    const linkSpec same = serverSpec(0xCAFE0002, 19, kLoopback, 40200);
    MulticastServer a(same);
    MulticastServer b(same);
    MulticastServer c(serverSpec(0xCAFE0003, 13, kLoopback, 40300));
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    std::vector<int> slots = {a.slot(), b.slot(), c.slot()};
    EXPECT_EQ(slots, (std::vector<int>{0, 1, 2}));
    std::vector<linkSpec> found;
    EXPECT_EQ(aDiscovery_Enumerate_aFluxModules(collect, &found, 0), 2);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].serialNumber, 0xCAFE0002u);
    EXPECT_EQ(found[1].serialNumber, 0xCAFE0003u);
    EXPECT_TRUE(eventually([&] { return a.answered() + b.answered() + c.answered() == 3; }));
}

// The kV0 server answers, but its reply is not reported because the address is not loopback. The
// model-0 server refuses with aErrPermission. Neither one reaches the callback.
TEST_F(NetMulticastDiscovery, RemoteAddressIgnoredAndUnsetModelUnanswered) {
    MulticastServer remote(serverSpec(0xCAFE0004, 19, nettest::kV0, 40400));
    MulticastServer noModel(serverSpec(0xCAFE0005, 0, kLoopback, 40500));
    ASSERT_TRUE(remote.ok() && noModel.ok());
    std::vector<linkSpec> found;
    EXPECT_EQ(aDiscovery_Enumerate_aFluxModules(collect, &found, 0), 0);
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(eventually([&] { return remote.answered() == 1 && noModel.refused() == 1; }));
}

// A sharing server's beacon responder, polled as the server's broker does.
class BeaconServer {
  public:
    BeaconServer(const char* interfaceText, bool localOnly, linkSpec spec)
        : spec_(spec), responder_(aBeaconResponder_Create(interfaceText, localOnly)) {
        if (responder_) thread_ = std::thread([this] { serve(); });
    }
    ~BeaconServer() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        aBeaconResponder_Destroy(&responder_);
    }
    bool ok() const { return responder_ != nullptr; }
    uint32_t host() const { return aBeaconResponder_Host(responder_); }
    int answered() const { return answered_.load(); }
    int refused() const { return refused_.load(); }

  private:
    // Each pass handles one request and then ticks the responder, in that order.
    void serve() {
        while (!stop_.load()) {
            const aErr err = aBeaconResponder_Handle(responder_, &spec_);
            if (err == aErrNone) answered_.fetch_add(1);
            if (err == aErrPermission) refused_.fetch_add(1);
            aBeaconResponder_Tick(responder_);
        }
    }
    linkSpec spec_;
    aBeaconResponder* responder_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::atomic<int> refused_{0};
};

class NetBeaconDiscovery : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }
};

TEST_F(NetBeaconDiscovery, RoundTripOnAnInterface) {
    const linkSpec spec = serverSpec(0xBEAC0001, 19, nettest::kV1, 40600);
    BeaconServer server("10.200.0.2", false, spec);
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(server.host(), nettest::kV1);
    const std::string before = zsys_interface();
    std::vector<linkSpec> found;
    EXPECT_EQ(aDiscovery_Enumerate_aFluxModules(collect, &found, nettest::kV0), 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(std::memcmp(&found[0], &spec, sizeof(linkSpec)), 0);
    EXPECT_TRUE(eventually([&] { return server.answered() >= 1; }));
    EXPECT_EQ(zsys_interface(), before);
}

// A local-only server refuses a request from kV0, so nothing is reported but the refusal is
// counted.
TEST_F(NetBeaconDiscovery, LocalOnlyServerRefusesAnotherHost) {
    BeaconServer server("10.200.0.2", true, serverSpec(0xBEAC0002, 19, kLoopback, 40700));
    ASSERT_TRUE(server.ok());
    std::vector<linkSpec> found;
    EXPECT_EQ(aDiscovery_Enumerate_aFluxModules(collect, &found, nettest::kV0), 0);
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(eventually([&] { return server.refused() >= 1; }));
}

}  // namespace
