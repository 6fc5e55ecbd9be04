/*
 * Exercises the discovery layer through its C interface. It covers the fixed byte layout of
 * linkSpec, its create, copy and destroy calls, the found-module callbacks, enumeration refusals,
 * IPv4 address text and TCP/IP reply parsing, then the multicast endpoints, the process-wide
 * beacon interface text and the two responders' null-argument paths. No test sends a datagram: the
 * multicast tests only create endpoints and bind ports. The test that changes the beacon interface
 * text sets it back to empty before it ends.
 */
#include "discover.h"
#include "discoverInternal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "aMulticast.h"
#include "zBeaconInterface.h"

namespace {

// Only type, serial and model are set; the value-initialised rest is zero, so whole specs can be
// compared byte by byte.
linkSpec makeSpec(uint32_t serial, uint32_t model) {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = serial;
    spec.model = model;
    return spec;
}

// Pins the layout: the type at offset 0 (AFLUX_TCPIP is 6), the serial little-endian at 4..7 so
// 0x11223344 puts 0x44 at 4 and 0x11 at 7, the model at 20, the address at 24 kept in network
// order, and the port at 28 low byte first, 9000 (0x2328) giving 0x28 then 0x23.
TEST(LinkSpec, WireLayoutIsLittleEndianAtFixedOffsets) {
    linkSpec spec{};
    spec.type = AFLUX_TCPIP;
    spec.serialNumber = 0x11223344;
    spec.model = 0x13;
    spec.ipAddress = htonl(INADDR_LOOPBACK);
    spec.ipPort = 9000;
    uint8_t bytes[128];
    std::memcpy(bytes, &spec, sizeof(bytes));
    EXPECT_EQ(bytes[0], 6);
    EXPECT_EQ(bytes[4], 0x44);
    EXPECT_EQ(bytes[7], 0x11);
    EXPECT_EQ(bytes[20], 0x13);
    const uint8_t loopback[] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(bytes + 24, loopback, 4), 0);
    EXPECT_EQ(bytes[28], 9000 & 0xFF);
    EXPECT_EQ(bytes[29], 9000 >> 8);
}

// A created spec holds only its type, so the 124 bytes after the 4-byte type must be zero. Destroy
// nulls the caller's pointer, so destroying it again, like passing a null pointer-to-pointer, is
// aErrParam.
TEST(LinkSpec, CreateCopyDestroy) {
    linkSpec* spec = aLinkSpec_Create(SERIAL);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->type, SERIAL);
    const std::vector<uint8_t> zeros(124, 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(spec) + 4, zeros.data(), zeros.size()), 0);

    std::strcpy(spec->portName, "/dev/ttyUSB0");
    spec->baudRate = 115200;
    linkSpec* copy = aLinkSpec_Copy(*spec);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, spec, sizeof(linkSpec)), 0);

    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
    EXPECT_EQ(spec, nullptr);
    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrParam);
    EXPECT_EQ(aLinkSpec_Destroy(nullptr), aErrParam);
    aLinkSpec_Destroy(&copy);
}

// True for 4..7 only; 0..3 and 8..9 must give false.
TEST(LinkSpec, AFluxTypesAreFourToSeven) {
    for (uint32_t type = 0; type < 10; ++type) EXPECT_EQ(isAFLUX(type), type >= 4 && type <= 7) << type;
}

// One row per callback: the spec handed over as ref, the specs offered in turn, and the index at
// which the callback should stop.
struct CallbackCase {
    const char* name;
    aDiscoveryModuleFoundProc callback;
    linkSpec wanted;
    std::vector<linkSpec> offered;
    size_t stopsAt;  // index of the linkSpec taken; offered.size() when none
};

TEST(DiscoveryCallbacks, EachContinuesUntilItsMatchThenCopiesAndStops) {
    const std::vector<linkSpec> devices = {makeSpec(0, 4), makeSpec(0x100, 13), makeSpec(0x200, 4),
                                           makeSpec(0x300, 13)};
    // Serial 0x200 stops at index 2; an absent serial runs past all four; the first-found callback
    // passes over devices[0] because its serial is 0; model 4 among devices 1..3 stops at index 1,
    // which is devices[2]; a wanted model of 0 accepts the first spec offered.
    const std::vector<CallbackCase> cases = {
        {"serial found", cbSNCallback, makeSpec(0x200, 0), devices, 2},
        {"serial absent", cbSNCallback, makeSpec(0x999, 0), devices, 4},
        {"first skips serial 0", cbFirstCallback, makeSpec(0, 0), devices, 1},
        {"model 4", cbModelCallback, makeSpec(0, 4), {devices[1], devices[2], devices[3]}, 1},
        {"any model", cbModelCallback, makeSpec(0, 0), devices, 0},
    };
    // Acts as an enumerator: offers specs in order, stops when the callback returns false and
    // expects success to stay false for every spec passed over. On a stop, ref must now be a copy
    // of the taken spec; when nothing matched, ref must be unchanged.
    for (const CallbackCase& c : cases) {
        linkSpec ref = c.wanted;
        size_t index = 0;
        bool more = true;
        bool success = false;
        for (; index < c.offered.size(); ++index) {
            success = false;
            more = c.callback(&c.offered[index], &success, &ref);
            if (!more) break;
            EXPECT_FALSE(success) << c.name;
        }
        EXPECT_EQ(index, c.stopsAt) << c.name;
        if (c.stopsAt < c.offered.size()) {
            EXPECT_TRUE(success) << c.name;
            EXPECT_EQ(std::memcmp(&ref, &c.offered[c.stopsAt], sizeof(linkSpec)), 0) << c.name;
        } else {
            EXPECT_EQ(std::memcmp(&ref, &c.wanted, sizeof(linkSpec)), 0) << c.name;
        }
    }
}

// Claims success and counts every call, so any invocation would show in the count.
bool countCalls(const linkSpec*, bool* success, void* ref) {
    *success = true;
    ++*static_cast<int*>(ref);
    return true;
}

// Serial links and type 8 are not discovered, and a null callback finds nothing; each returns 0
// without calling back, and FindModule on a serial type gives null.
TEST(Discovery, SerialAndUnknownTypesFindNothing) {
    int calls = 0;
    EXPECT_EQ(aDiscovery_EnumerateModules(SERIAL, countCalls, &calls, 0), 0);
    EXPECT_EQ(aDiscovery_EnumerateModules(static_cast<linkType>(8), countCalls, &calls, 0), 0);
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, nullptr, &calls, 0), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(aDiscovery_FindModule(SERIAL, 1, 0), nullptr);
}

TEST(Discovery, ConvertIPv4Interface) {
    uint32_t address;
    inet_pton(AF_INET, "192.168.100.200", &address);
    char buffer[16];
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(address, buffer, sizeof(buffer)), 15u);
    EXPECT_STREQ(buffer, "192.168.100.200");

    // The 15-character address needs 16 bytes with its terminator. A 15-byte buffer returns 0 and
    // is left untouched, and a null buffer also returns 0.
    char small[15];
    std::memset(small, 'x', sizeof(small));
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(address, small, sizeof(small)), 0u);
    EXPECT_EQ(small[0], 'x');
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(address, nullptr, 16), 0u);
}

// A null list gives 0; otherwise the count never exceeds the capacity passed, whatever interfaces
// the host has.
TEST(Discovery, InterfaceListNeedsAList) {
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 10), 0u);
    uint32_t list[4];
    EXPECT_LE(aDiscovery_GetIPv4Interfaces(list, 4), 4u);
}

TEST(Discovery, TCPIPReplyBecomesSpec) {
    const uint8_t reply[16] = {0x99, 0x06, 0x28, 0x23, 0x78, 0x56, 0x34, 0x12,
                               0xEE, 0xEE, 0xEE, 0xEE, 0x13, 0xEE, 0xEE, 0xEE};
    uint32_t source;
    inet_pton(AF_INET, "10.200.0.2", &source);
    linkSpec spec;
    // Filled with 0xCC so that any field the parser leaves unwritten would show.
    std::memset(&spec, 0xCC, sizeof(spec));
    ASSERT_TRUE(aDiscovery_ParseTCPIPReply(reply, sizeof(reply), source, &spec));
    // The serial and module fill both the device and the router fields, and the address comes from
    // the source argument.
    EXPECT_EQ(spec.type, TCPIP);
    EXPECT_EQ(spec.serialNumber, 0x12345678u);
    EXPECT_EQ(spec.routerSerialNumber, 0x12345678u);
    EXPECT_EQ(spec.module, 6u);
    EXPECT_EQ(spec.router, 6u);
    EXPECT_EQ(spec.model, 0x13u);
    EXPECT_EQ(spec.ipAddress, source);
    EXPECT_EQ(spec.ipPort, 0x2328u);
    EXPECT_EQ(spec.portName[4], 0);

    // At 12 bytes the byte the model is taken from is cut off, so the model falls back to 0xFF.
    // Seven bytes cannot hold the serial number, so that parse is refused, as is null data.
    ASSERT_TRUE(aDiscovery_ParseTCPIPReply(reply, 12, source, &spec));
    EXPECT_EQ(spec.model, 0xFFu);
    EXPECT_FALSE(aDiscovery_ParseTCPIPReply(reply, 7, source, &spec));
    EXPECT_FALSE(aDiscovery_ParseTCPIPReply(nullptr, 16, source, &spec));
}

TEST(Multicast, NullAndWrongDirectionEndpoints) {
    uint8_t byte = 0;
    // Null endpoints and a null pointer-to-pointer report -2; a receiver with no group cannot be
    // created.
    EXPECT_EQ(aMulticast_Send(nullptr, &byte, 1), -2);
    EXPECT_EQ(aMulticast_Receive(nullptr, &byte, 1), -2);
    EXPECT_EQ(aMulticast_Destroy(nullptr), -2);
    aMulticast* none = nullptr;
    EXPECT_EQ(aMulticast_Destroy(&none), -2);
    EXPECT_EQ(aMulticast_Create(0, nullptr, 9850, true), nullptr);
}

TEST(Multicast, SenderAndReceiverRefuseTheOtherDirection) {
    // Creating endpoints sends nothing, so this needs no private network.
    aMulticast* sender = aMulticast_Create(0, "224.0.0.7", 0, true);
    ASSERT_NE(sender, nullptr);
    uint8_t byte = 0;
    // -3 marks the wrong direction: a sender cannot receive and a receiver cannot send. Destroy
    // returns 0 and nulls the pointer.
    EXPECT_EQ(aMulticast_Receive(sender, &byte, 1), -3);
    EXPECT_EQ(aMulticast_Destroy(&sender), 0);
    EXPECT_EQ(sender, nullptr);

    aMulticast* receiver = aMulticast_Create(0, "224.0.0.7", 0, false);
    ASSERT_NE(receiver, nullptr);
    EXPECT_EQ(aMulticast_Send(receiver, &byte, 1), -3);
    aMulticast_Destroy(&receiver);
}

// A second receiver on a port still bound by the first is refused; once the first is destroyed,
// the port can be bound again.
TEST(Multicast, ReceiverOnATakenPortIsRefused) {
    const uint16_t port = 47391;
    aMulticast* first = aMulticast_Create(0, "224.0.0.7", port, false);
    ASSERT_NE(first, nullptr);
    aMulticast* second = aMulticast_Create(0, "224.0.0.7", port, false);
    EXPECT_EQ(second, nullptr);
    aMulticast_Destroy(&first);
    second = aMulticast_Create(0, "224.0.0.7", port, false);
    EXPECT_NE(second, nullptr);
    aMulticast_Destroy(&second);
}

// Only a complete dotted IPv4 address with every part up to 255, the empty text or "*" is valid. A
// trailing space, a missing part or an interface name fails, and the set calls refuse what
// validation refuses.
TEST(BeaconInterface, ValidTextIsDottedEmptyOrStar) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {{"10.200.0.1", true}, {"", true},           {"*", true},        {"10.200.0", false},
                 {"eth0", false},      {"256.1.1.1", false}, {"1.2.3.4 ", false}, {nullptr, false}};
    for (const auto& c : cases) EXPECT_EQ(zBeaconInterface_isValid(c.text), c.valid) << (c.text ? c.text : "null");
    EXPECT_FALSE(zBeaconInterface_setAndLock("not an address"));
    EXPECT_FALSE(zBeaconInterface_backupSetAndLock(nullptr));
}

TEST(BeaconInterface, BackupIsRestoredOnUnlock) {
    ASSERT_TRUE(zBeaconInterface_setAndLock("10.0.0.1"));
    zBeaconInterface_unlock();
    ASSERT_TRUE(zBeaconInterface_backupSetAndLock("10.0.0.2"));
    EXPECT_STREQ(zBeaconInterface_get(), "10.0.0.2");
    EXPECT_STREQ(zBeaconInterface_getBackup(), "10.0.0.1");
    zBeaconInterface_restoreAndUnlock();
    EXPECT_STREQ(zBeaconInterface_getAndLock(), "10.0.0.1");
    zBeaconInterface_unlock();
    EXPECT_STREQ(zBeaconInterface_getBackupAndLock(), "10.0.0.1");
    zBeaconInterface_unlock();
    // Resets the process-wide text to empty so that later tests start from it.
    ASSERT_TRUE(zBeaconInterface_setAndLock(""));
    zBeaconInterface_unlock();
}

// A null responder is refused with aErrParam, or -1 from Slot. An interface name such as "eth0"
// fails the text check, so no beacon responder is made.
TEST(Responders, NullArguments) {
    linkSpec spec = makeSpec(1, 1);
    EXPECT_EQ(aMulticastResponder_Serve(nullptr, &spec), aErrParam);
    EXPECT_EQ(aMulticastResponder_Slot(nullptr), -1);
    aMulticastResponder* none = nullptr;
    EXPECT_EQ(aMulticastResponder_Destroy(&none), aErrParam);
    EXPECT_EQ(aBeaconResponder_Create(nullptr, true), nullptr);
    EXPECT_EQ(aBeaconResponder_Create("eth0", true), nullptr);
    EXPECT_EQ(aBeaconResponder_Handle(nullptr, &spec), aErrParam);
    aBeaconResponder* noBeacon = nullptr;
    EXPECT_EQ(aBeaconResponder_Destroy(&noBeacon), aErrParam);
}

}  // namespace
