// A sharing server with CURVE: only clients whose certificates it admits are
// served, over raw sockets and through a client link.
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "aLink.h"
#include "aServer.h"
#include "aStreamsocket.h"
#include "api_support.h"
#include "aStream_ZeroMQClient.h"
#include "net_namespace.h"
#include "sharing_host_process.h"
#include "sharing_raw_client.h"

using sharingtest::SharingHost;

namespace {

// The command number whose handler answers with the command and the request's second data byte, so
// a 4-byte answer ending in the sent tag proves a round trip.
const uint8_t kEcho = 200;

// Certificates in a fresh directory: the server's, one admitted client's
// and one stranger's; only the admitted one's public part is in clients/.
struct Certificates {
    // Makes three key pairs in a new temporary directory. If mkdtemp fails, root and serverKey
    // stay empty, and each test stops at its ASSERT_FALSE(certs.serverKey.empty()).
    Certificates() {
        char pattern[] = "/tmp/sharing-curve-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) return;
        root = made;
        // The clients directory must exist before the admitted public certificate is saved into
        // it.
        zsys_dir_create("%s/clients", root.c_str());
        server = make("server");
        admitted = make("admitted");
        stranger = make("stranger");
        // Only the admitted pair's public part is copied into clients/, so the stranger, whose
        // files stay in root, is refused by a server reading that directory.
        zcert_t* cert = zcert_load(admitted.c_str());
        if (cert) zcert_save_public(cert, (root + "/clients/admitted.cert").c_str());
        zcert_destroy(&cert);
        cert = zcert_load(server.c_str());
        // The key text is copied into the std::string before zcert_destroy frees the certificate
        // that owns it.
        if (cert) serverKey = zcert_public_txt(cert);
        zcert_destroy(&cert);
    }
    ~Certificates() {
        // remove_all also takes the _secret files that zcert_save wrote beside each certificate.
        if (!root.empty()) std::filesystem::remove_all(root);
    }
    // zcert_save writes the public part at path and the secret part at path + "_secret". The
    // returned path names the public file, which zcert_load later uses to find both.
    std::string make(const char* name) {
        const std::string path = root + "/" + name + ".cert";
        zcert_t* cert = zcert_new();
        zcert_save(cert, path.c_str());
        zcert_destroy(&cert);
        return path;
    }
    std::string root, server, admitted, stranger, serverKey;
};

// A device of this process with the echo, shared with CURVE on loopback.
struct CurveShared {
    // Builds a simulated device that echoes, a TCP/IP link to it on loopback, and a CURVE server
    // over that link, which fills port and interface. When the link fails, client stays 0, which
    // the test asserts against.
    CurveShared(uint32_t serial, const std::string& certificate, const std::string& clients)
        : dev(settings(serial)) {
        address = dev.device.settings().moduleAddress;
        // Replies to the sender with kEcho and data byte 1. For echoed's request {kEcho, 0x5C},
        // that byte is 0x5C.
        dev.device.setHandler(kEcho, [](sim::SimDevice& d, const sim::SimPacket& p) {
            d.send(p.address, {kEcho, p.data[1]});
        });
        device = aLink_CreateTCPIP(serial, htonl(INADDR_LOOPBACK), dev.listener.port());
        client = device ? aLink_CreateSecureServer(device, &port, &interface, true, certificate.c_str(), clients.c_str())
                        : 0;
    }
    ~CurveShared() {
        if (client) aLink_Destroy(&client);
        else if (device) aLink_Destroy(&device);
    }
    // Only the serial differs, so two instances in one process have distinct devices, such as
    // 0x11110001 and 0x11110002.
    static sim::SimSettings settings(uint32_t serial) {
        sim::SimSettings s;
        s.serialNumber = serial;
        return s;
    }
    // Declared first, so it is built before the constructor body reads its settings and port, and
    // destroyed after the destructor has destroyed the links.
    apitest::SimTcpDevice dev;
    uint8_t address = 0;
    int32_t device = 0;
    int32_t client = 0;
    uint16_t port = 0;
    uint32_t interface = 0;
};

// True when a DEALER with these settings gets its echo answered.
bool echoed(uint16_t port, uint8_t address, const std::string* certificate, const std::string& serverKey,
            const char* host = "10.200.0.2") {
    // A 1500 ms receive time-out turns a refused handshake into a null answer instead of a hang.
    // Linger 0 lets zsock_destroy drop a request that was never delivered.
    zsock_t* socket = zsock_new_dealer(nullptr);
    zsock_set_rcvtimeo(socket, 1500);
    zsock_set_linger(socket, 0);
    // Without a certificate the socket uses no CURVE at all, which a CURVE server refuses.
    if (certificate) {
        zcert_t* cert = zcert_load(certificate->c_str());
        zcert_apply(cert, socket);
        zcert_destroy(&cert);
        // The server key makes this client check that it reached the expected server.
        zsock_set_curve_serverkey(socket, serverKey.c_str());
    }
    zsock_connect(socket, "tcp://%s:%u", host, port);
    // The request is the address, a length of 2, then the two data bytes, the same layout as the
    // 4-byte answer checked below.
    const uint8_t request[] = {address, 2, kEcho, 0x5C};
    zframe_t* frame = zframe_new(request, sizeof request);
    zframe_send(&frame, socket, 0);
    zframe_t* answer = zframe_recv(socket);
    const bool ok = answer && zframe_size(answer) == 4 && zframe_data(answer)[3] == 0x5C;
    zframe_destroy(&answer);
    zsock_destroy(&socket);
    return ok;
}

// The predicate for aLink_AwaitFirst that takes whichever packet arrives first.
bool acceptAny(const aPacket*, void*) { return true; }

TEST(SharingCurve, OnlyAdmittedClientsAreServed) {
    REQUIRE_PRIVATE_NETWORK();
    Certificates certs;
    ASSERT_FALSE(certs.serverKey.empty());
    SharingHost host({"--interface", "10.200.0.2", "--test-commands", "--curve", certs.server, certs.root + "/clients"});
    uint16_t port = 0;
    uint32_t serial = 0;
    uint8_t address = 0;
    ASSERT_TRUE(host.ready(&port, &serial, &address));

    EXPECT_TRUE(echoed(port, address, &certs.admitted, certs.serverKey));
    EXPECT_FALSE(echoed(port, address, nullptr, certs.serverKey)) << "a plain client was served";
    EXPECT_FALSE(echoed(port, address, &certs.stranger, certs.serverKey)) << "a stranger was served";

    // A client link whose streams use the admitted certificate.
    const uint32_t server = nettest::kV1;
    // The certificate for this server address and port is registered before aLink_CreateClient, so
    // the link's streams open with it.
    ASSERT_EQ(aStream_SetClientCurve(server, port, certs.admitted.c_str(), certs.serverKey.c_str()), aErrNone);
    int32_t link = aLink_CreateClient(server, port, 0);
    ASSERT_NE(link, 0);
    const uint8_t data[2] = {kEcho, 0x6D};
    aPacket* request = aPacket_CreateWithData(address, sizeof data, data);
    EXPECT_EQ(aLink_PutPacket(link, request), aErrNone);
    aPacket_Destroy(&request);
    aPacket* answer = aLink_AwaitFirst(link, acceptAny, nullptr, 5000);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->dataSize, 2);
    EXPECT_EQ(answer->data[1], 0x6D);
    aPacket_Destroy(&answer);
    aLink_Destroy(&link);
    // Clearing with two nulls succeeds. A server key as short as "short" is refused with
    // aErrParam.
    EXPECT_EQ(aStream_SetClientCurve(server, port, nullptr, nullptr), aErrNone);
    EXPECT_EQ(aStream_SetClientCurve(server, port, certs.admitted.c_str(), "short"), aErrParam);
}

// Both servers share one server certificate but read different client directories. The first
// admits only the admitted client and the second only the stranger, so any mix-up between them
// shows as a wrong echo.
TEST(SharingCurve, TwoServersInOneProcessEachAdmitOnlyTheirOwnClients) {
    Certificates certs;
    ASSERT_FALSE(certs.serverKey.empty());
    // The second server admits the stranger and not the first's client.
    const std::string otherClients = certs.root + "/other";
    zsys_dir_create("%s", otherClients.c_str());
    zcert_t* cert = zcert_load(certs.stranger.c_str());
    ASSERT_NE(cert, nullptr);
    zcert_save_public(cert, (otherClients + "/stranger.cert").c_str());
    zcert_destroy(&cert);
    CurveShared first(0x11110001, certs.server, certs.root + "/clients");
    CurveShared second(0x11110002, certs.server, otherClients);
    ASSERT_NE(first.client, 0);
    ASSERT_NE(second.client, 0);
    // A second round checks that the refusals of the first round left each server's admissions
    // unchanged.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(echoed(first.port, first.address, &certs.admitted, certs.serverKey, "127.0.0.1"));
        EXPECT_FALSE(echoed(first.port, first.address, &certs.stranger, certs.serverKey, "127.0.0.1"));
        EXPECT_TRUE(echoed(second.port, second.address, &certs.stranger, certs.serverKey, "127.0.0.1"));
        EXPECT_FALSE(echoed(second.port, second.address, &certs.admitted, certs.serverKey, "127.0.0.1"));
    }
}

// aServer_SetCurve accepts every pair of paths. The checks happen at aServer_Start, whose result
// must match each case: a group-readable secret gives aErrPermission, a missing secret file gives
// aErrNotFound, a secret file holding only a public key gives aErrConfiguration, a missing client
// directory or "*" gives aErrNotFound, and the valid setup gives aErrNone.
TEST(SharingCurve, AStartWithAnUnsafeOrIncompleteSetupIsRefused) {
    Certificates certs;
    ASSERT_FALSE(certs.serverKey.empty());
    const std::string clients = certs.root + "/clients";
    // Only the public part, and a secret file holding only the public key.
    const std::string publicOnly = certs.root + "/public-only.cert";
    const std::string noSecret = certs.root + "/no-secret.cert";
    zcert_t* cert = zcert_load(certs.server.c_str());
    ASSERT_NE(cert, nullptr);
    zcert_save_public(cert, publicOnly.c_str());
    zcert_save_public(cert, noSecret.c_str());
    zcert_save_public(cert, (noSecret + "_secret").c_str());
    zcert_destroy(&cert);
    // Setting 0600 means that only the content of this secret file, not its permissions, differs
    // from a valid one.
    ASSERT_EQ(chmod((noSecret + "_secret").c_str(), 0600), 0);
    const std::string readable = certs.make("readable");
    ASSERT_EQ(chmod((readable + "_secret").c_str(), 0640), 0);
    const struct {
        std::string certificate;
        std::string clients;
        aErr expected;
    } cases[] = {
        {readable, clients, aErrPermission},
        {publicOnly, clients, aErrNotFound},
        {noSecret, clients, aErrConfiguration},
        {certs.server, certs.root + "/missing", aErrNotFound},
        {certs.server, "*", aErrNotFound},
        {certs.server, clients, aErrNone},
    };
    // One device link serves all the cases, with a fresh server created and destroyed for each.
    apitest::SimTcpDevice dev;
    int32_t link = aLink_CreateTCPIP(dev.device.settings().serialNumber, htonl(INADDR_LOOPBACK), dev.listener.port());
    ASSERT_NE(link, 0);
    for (const auto& c : cases) {
        aServer* server = aServer_Create(link, 0, true);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(aServer_SetCurve(server, c.certificate.c_str(), c.clients.c_str()), aErrNone);
        EXPECT_EQ(aServer_Start(server), c.expected) << c.certificate << " " << c.clients;
        EXPECT_EQ(aServer_Destroy(&server), aErrNone);
    }
    aLink_Destroy(&link);
}

// While the holders keep handshakes open on the CURVE server, all 8 admitted echoes must succeed.
// Afterwards the stranger must still be refused.
TEST(SharingCurve, ConnectionsThatNeverFinishTheirHandshakeKeepNoAdmittedClientOut) {
    REQUIRE_PRIVATE_NETWORK();
    Certificates certs;
    ASSERT_FALSE(certs.serverKey.empty());
    SharingHost host({"--interface", "10.200.0.2", "--test-commands", "--curve", certs.server, certs.root + "/clients"});
    uint16_t port = 0;
    uint32_t serial = 0;
    uint8_t address = 0;
    ASSERT_TRUE(host.ready(&port, &serial, &address));
    int served = 0;
    {
        sharingtest::HandshakeHolders holders(nettest::kV1, port);
        for (int i = 0; i < 8; ++i)
            if (echoed(port, address, &certs.admitted, certs.serverKey)) ++served;
    }
    EXPECT_EQ(served, 8);
    EXPECT_FALSE(echoed(port, address, &certs.stranger, certs.serverKey)) << "a stranger was served";
}

}  // namespace
