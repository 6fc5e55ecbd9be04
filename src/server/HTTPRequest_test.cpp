/*
 * Tests HTTPRequest and HTTPResponse in two ways. URL building and body appending are checked
 * directly through BuildURL and _rcv_data. Whole GETs run against ServerDouble, a child server on
 * a loopback port whose options select a status, silence, an endless or dripping answer, or HTTPS.
 * Timing tests shorten the limits through ScopedEnv, which sets an environment variable until the
 * end of the test. Failures are checked by comparing what() with libcurl's own text for a code,
 * and by the kind and detail of HTTPError. HTTPSTest makes a fresh authority and server
 * certificate with the openssl command for each test.
 */
#include "HTTPRequest.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "ServerDouble_testing.h"
#include "TestDir.h"

using servertest::ScopedEnv;
using servertest::ServerDouble;

namespace {

using Params = std::map<std::string, std::string>;

// A loopback port that was free a moment ago and has nobody listening.
int closedPort() {
    // Binding port 0 lets the kernel choose a free port, and getsockname reads back which one.
    // Closing the socket leaves that port with no listener, so a connect to it is refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

std::string curlText(CURLcode code) { return curl_easy_strerror(code); }

}  // namespace

// std::map orders keys bytewise, so "B" comes before "a" and "b". An empty map leaves no "?" at
// all, and "%20", blanks and "&" inside values pass through as written.
TEST(HTTPRequestTest, BuildsTheUrlInMapOrderWithTrailingAmpersandAndNoEscaping) {
    struct Case {
        Params params;
        std::string expected;
    } cases[] = {
        {{}, "http://h/cgi/u"},
        {{{"rv", "2"}, {"op", "hi"}}, "http://h/cgi/u?op=hi&rv=2&"},
        {{{"b", "1"}, {"B", "2"}, {"a", "3"}}, "http://h/cgi/u?B=2&a=3&b=1&"},
        {{{"fp", "A%20B"}, {"x", "a b&c"}}, "http://h/cgi/u?fp=A%20B&x=a b&c&"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", c.params), c.expected);
}

TEST(HTTPRequestTest, ResponseAppendsChunksInOrderKeepingEveryByte) {
    HTTPResponse response("http://h/x");
    EXPECT_STREQ(response.get_request(), "http://h/x");
    EXPECT_EQ(response.get_status(), 0);
    char chunk[] = {'o', 'k', '\0', '\n'};
    // _rcv_data returns size times count as the amount taken: 1 × 4 here, then 3 × 2 = 6. The NUL
    // and newline stay in the body, which is why it is compared as a 10-byte string.
    EXPECT_EQ(_rcv_data(chunk, 1, sizeof(chunk), &response), sizeof(chunk));
    EXPECT_EQ(_rcv_data(const_cast<char*>("abcdef"), 3, 2, &response), 6u);
    EXPECT_EQ(response.body(), std::string("ok\0\nabcdef", 10));
}

TEST(HTTPRequestTest, GetsFromTheDoubleAndSendsTheUrlAsBuilt) {
    ServerDouble server;
    Params none;
    // With no parameters the URL has no query, and the double answers that with 400.
    HTTPResponse plain = HTTPRequest::GET(server.url().c_str(), none);
    EXPECT_EQ(plain.get_status(), 400);
    Params hi{{"op", "hi"}, {"rv", "2"}};
    HTTPResponse response = HTTPRequest::GET(server.url().c_str(), hi);
    EXPECT_EQ(response.get_status(), 200);
    EXPECT_EQ(response.body(), "ok\n");
    EXPECT_EQ(std::string(response.get_request()), server.url() + "?op=hi&rv=2&");
    // The double logs each request path with its query, one per line, so this shows the exact URLs
    // that were sent.
    EXPECT_EQ(server.requests(), "/cgi/u\n/cgi/u?op=hi&rv=2&\n");
}

TEST(HTTPRequestTest, ErrorStatusesReturnWithTheirBodyInsteadOfThrowing) {
    // Each status comes back as an ordinary response whose body is the double's error text.
    for (int status : {404, 500}) {
        ServerDouble server({"--status", std::to_string(status)});
        Params hi{{"op", "hi"}};
        HTTPResponse response = HTTPRequest::GET(server.url().c_str(), hi);
        EXPECT_EQ(response.get_status(), status);
        EXPECT_EQ(response.body(), "error " + std::to_string(status) + "\n");
    }
}

TEST(HTTPRequestTest, ClosedPortThrowsLibcurlsText) {
    Params hi{{"op", "hi"}};
    std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/cgi/u";
    try {
        HTTPRequest::GET(url.c_str(), hi);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), curlText(CURLE_COULDNT_CONNECT));
    }
}

TEST(HTTPRequestTest, ServerThatNeverAnswersFailsAfterTheStallLimit) {
    ServerDouble server({"--silent"});
    // A one-second stall limit keeps the test short against a double that, with --silent, never
    // answers.
    ScopedEnv stall(HTTPRequest::STALL_SECONDS_ENV, "1");
    Params hi{{"op", "hi"}};
    try {
        HTTPRequest::GET(server.url().c_str(), hi);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), curlText(CURLE_OPERATION_TIMEDOUT));
    }
    // The request did reach the double once, so the failure comes from the stall and not from the
    // connection.
    EXPECT_EQ(server.requests(), "/cgi/u?op=hi&\n");
}

// The kind, text and detail of the HTTPError that a GET of url throws.
struct Thrown {
    HTTPError::Kind kind = HTTPError::Kind::Transport;
    // A default Thrown is returned when GET does not throw, and this text makes any comparison of
    // what fail visibly.
    std::string what = "(no exception)";
    std::string detail;
};

Thrown thrownBy(const std::string& url) {
    Params hi{{"op", "hi"}, {"rv", "2"}};
    try {
        HTTPRequest::GET(url.c_str(), hi);
    } catch (const HTTPError& e) {
        return {e.kind(), e.what(), e.detail()};
    }
    return {};
}

TEST(HTTPRequestTest, BodyStopsAtTheCapAndTheChunkThatWouldPassItIsRefused) {
    HTTPResponse response("http://h/x");
    // MAX_RESPONSE_BYTES - 1 bytes fit. Adding 2 more would make MAX + 1, past the cap, so that
    // chunk is refused with 0 and none of it is kept.
    std::string full(HTTPRequest::MAX_RESPONSE_BYTES - 1, 'x');
    EXPECT_EQ(_rcv_data(full.data(), 1, full.size(), &response), full.size());
    char two[] = "ab";
    EXPECT_EQ(_rcv_data(two, 1, 2, &response), 0u);
    EXPECT_TRUE(response.too_large());
    EXPECT_EQ(response.body().size(), HTTPRequest::MAX_RESPONSE_BYTES - 1);
    // Once refused, the answer stays refused even for a chunk that would fit.
    EXPECT_EQ(_rcv_data(two, 1, 1, &response), 0u);
}

TEST(HTTPRequestTest, EndlessAnswerFailsAtTheCap) {
    ServerDouble server({"--endless"});
    Thrown t = thrownBy(server.url());
    EXPECT_EQ(t.kind, HTTPError::Kind::AnswerTooLarge);
    // 67108864 is 64 × 1024 × 1024, the value of MAX_RESPONSE_BYTES.
    EXPECT_EQ(t.what, "Answer larger than 67108864 bytes");
}

TEST(HTTPRequestTest, AnnouncedLengthPastTheCapIsRefusedBeforeTheBody) {
    ServerDouble server;
    // Base64 makes four characters of three bytes: this file's answer passes 64 MiB.
    server.put("40F5849A/1.bird", std::string(HTTPRequest::MAX_RESPONSE_BYTES / 4 * 3 + 16, 'b'));
    Params bird{{"bld", "1"}, {"fw", "x"}, {"no_cal", "false"}, {"op", "bird"}, {"sn", "40F5849A"}};
    try {
        HTTPRequest::GET(server.url().c_str(), bird);
        FAIL() << "no exception";
    } catch (const HTTPError& e) {
        EXPECT_EQ(e.kind(), HTTPError::Kind::AnswerTooLarge);
        EXPECT_EQ(std::string(e.what()), "Answer larger than 67108864 bytes");
    }
}

TEST(HTTPRequestTest, AnswerDrippingAboveTheStallRateEndsAtTheTotalBound) {
    // The double keeps sending, so the one-second stall limit is never reached, and only the
    // two-second total bound can end the request.
    ServerDouble server({"--endless", "--drip", "250"});
    ScopedEnv stall(HTTPRequest::STALL_SECONDS_ENV, "1");
    ScopedEnv total(HTTPRequest::TOTAL_SECONDS_ENV, "2");
    Thrown t = thrownBy(server.url());
    EXPECT_EQ(t.kind, HTTPError::Kind::Transport);
    // Both limits end with the same libcurl code, so what() alone cannot tell them apart; the
    // elapsed figure in the detail can.
    EXPECT_EQ(t.what, curlText(CURLE_OPERATION_TIMEDOUT));
    // libcurl's own account tells the total bound from the stall limit.
    EXPECT_NE(t.detail.find("Operation timed out after 2"), std::string::npos) << t.detail;
}

class HTTPSTest : public ::testing::Test {
protected:
    // A throwaway authority and a server certificate for 127.0.0.1 only.
    void SetUp() override {
        std::string d = m_dir.path();
        testsupport::writeFile(m_dir.file("ext.cnf"), "subjectAltName=IP:127.0.0.1\n");
        std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        std::string script = "cd '" + d + "' && " + "openssl req -x509" + ec +
                             " -keyout ca.key -out ca.pem -subj /CN=Updater-Test-CA -days 2 && " + "openssl req" + ec +
                             " -keyout server.key -out server.csr -subj /CN=127.0.0.1 && " +
                             "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                             " -out server.pem -days 2 -extfile ext.cnf";
        // All openssl output goes to a file that is shown only on failure. ASSERT_EQ in SetUp
        // stops the test before any request is made.
        ASSERT_EQ(system(("(" + script + ") >'" + m_dir.file("openssl.out") + "' 2>&1").c_str()), 0)
            << testsupport::readFile(m_dir.file("openssl.out"));
        // The server is started only after the files exist, serving HTTPS with the new certificate
        // and key.
        m_server = std::make_unique<ServerDouble>(std::vector<std::string>{
            "--https", "--cert", m_dir.file("server.pem"), "--key", m_dir.file("server.key")});
    }

    std::string failureOf(const std::string& url) {
        Params hi{{"op", "hi"}, {"rv", "2"}};
        try {
            HTTPRequest::GET(url.c_str(), hi);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        // An empty text means the GET succeeded.
        return "";
    }

    testsupport::TestDir m_dir;
    std::unique_ptr<ServerDouble> m_server;
};

TEST_F(HTTPSTest, UnknownAuthorityIsRefusedByDefault) {
    // Unsetting the bundle variable leaves only the built-in authorities, and the throwaway one is
    // not among them.
    ScopedEnv noBundle(HTTPRequest::CA_BUNDLE_ENV, nullptr);
    EXPECT_EQ(failureOf(m_server->url("https")), curlText(CURLE_PEER_FAILED_VERIFICATION));
    Thrown t = thrownBy(m_server->url("https"));
    EXPECT_EQ(t.kind, HTTPError::Kind::UntrustedCertificate);
    EXPECT_NE(t.detail.find("certificate"), std::string::npos) << t.detail;
}

TEST_F(HTTPSTest, TrustedAuthorityIsAcceptedButOnlyForTheCertifiedHost) {
    ScopedEnv bundle(HTTPRequest::CA_BUNDLE_ENV, m_dir.file("ca.pem").c_str());
    Params hi{{"op", "hi"}, {"rv", "2"}};
    HTTPResponse response = HTTPRequest::GET(m_server->url("https").c_str(), hi);
    EXPECT_EQ(response.get_status(), 200);
    EXPECT_EQ(response.body(), "ok\n");
    // The same server reached as localhost fails verification, because the certificate names only
    // the IP address.
    EXPECT_EQ(failureOf(m_server->url("https", "localhost")), curlText(CURLE_PEER_FAILED_VERIFICATION));
}
