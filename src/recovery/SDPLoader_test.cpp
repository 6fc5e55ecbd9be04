/*
 * Runs SDPLoader against FakeTransport, a scripted ROM that speaks the HID framing, and checks the
 * exact packets sent, the time-outs read with and the codes returned; the answer-word parsers of
 * both transports and the serial transport on a pseudo-terminal are tested on their own. A test
 * steers the ROM by replacing FakeTransport::answer, which maps each written packet to answers
 * queued in order. Each Log lives outside its transport, so a test can still see that SDPLoader
 * deleted the transport it owned.
 */
#include "SDPLoader.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <vector>

#include "aError.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<unsigned char>;

// A ROM played by the test over the HID framing: it records every packet and
// queues the answers that answer() gives for it; readData hands out one
// queued answer per call.
struct FakeTransport : SDPLoader_Interface {
    // Outlives the transport: the destructor sets deleted here after SDPLoader has freed the
    // FakeTransport.
    struct Log {
        std::vector<Bytes> packets;
        bool deleted = false;
        bool initCalled = false;
    };
    explicit FakeTransport(Log* log) : log(log) {}
    ~FakeTransport() override { log->deleted = true; }

    bool init() override {
        log->initCalled = true;
        return opens;
    }
    long writeData(const Bytes& packet) override {
        log->packets.push_back(packet);
        // Answers are queued when the packet is written; with no callback the ROM stays silent and
        // every read returns 0.
        if (answer)
            for (auto& a : answer(packet)) answers.push_back(a);
        return static_cast<long>(packet.size());
    }
    long readData(Bytes& out, uint32_t timeout) override {
        reads.push_back(timeout);
        // One queued answer per call, whatever the time-out, so a caller that reads twice consumes
        // two answers.
        if (answers.empty()) return 0;
        out.insert(out.end(), answers.front().begin(), answers.front().end());
        const long n = static_cast<long>(answers.front().size());
        answers.pop_front();
        return n;
    }
    bool getDataFromBuffer(const Bytes& buffer, unsigned int offset, uint32_t& word) override {
        // Answers are parsed by the real HID code, so a FakeTransport answer counts as complete
        // only when it is exactly 70 bytes.
        return hid.getDataFromBuffer(buffer, offset, word);
    }

    Log* log;
    bool opens = true;
    std::function<std::vector<Bytes>(const Bytes&)> answer;
    std::deque<Bytes> answers;
    std::vector<uint32_t> reads;
    // Used only as a parser; init is never called on it, so vid and pid 0 open nothing.
    HID_SDPLoader hid{0, 0};
};

// A HID answer: report 3 with the security status, report 4 with the word.
Bytes hidAnswer(uint32_t word) {
    // The word goes in little-endian after the report id 4, so 0x11223344 becomes 0x44, 0x33,
    // 0x22, 0x11, and the resize brings the answer to the 70 bytes a complete HID answer needs.
    Bytes a{3, 0x56, 0x78, 0x78, 0x56, 4, static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8),
            static_cast<unsigned char>(word >> 16), static_cast<unsigned char>(word >> 24)};
    a.resize(70, 0);
    return a;
}

Bytes command(std::initializer_list<unsigned char> head) {
    Bytes b(head);
    // Pads to PACKET_SIZE, as _fillCommand does for every command.
    b.resize(17, 0);
    return b;
}

// A ROM that answers the status check, register reads and a completed write.
struct SDPLoaderTest : ::testing::Test {
    FakeTransport::Log log;
    // The loader owns this pointer after SetUp. log is declared first, so it is destroyed last and
    // the transport's destructor can still write to it.
    FakeTransport* transport = new FakeTransport(&log);
    SDPLoader loader;
    uint32_t completion = SDPLoader::SUCCESS_WORD;

    void SetUp() override {
        ASSERT_TRUE(loader.setLoader(transport));
        transport->answer = [this](const Bytes& p) -> std::vector<Bytes> {
            if (p[0] == 1 && p[1] == 0x05) return {hidAnswer(0xF0F0F0F0)};
            // Byte 6 is the low byte of the big-endian register address, so 0x10 selects CFG0
            // (0x401F4410) and anything else is taken as CFG1.
            if (p[0] == 1 && p[1] == 0x01) return {hidAnswer(p[6] == 0x10 ? 0x11223344 : 0x55667788)};
            return {};
        };
    }
    size_t dataPackets() const {
        size_t n = 0;
        for (auto& p : log.packets) n += p[0] == 2;
        return n;
    }
};

TEST(SDPLoaderSetup, SetLoaderTakesOneTransportAndInitReportsItsOpen) {
    FakeTransport::Log first, second;
    {
        SDPLoader loader;
        EXPECT_EQ(loader.init(), 1);
        EXPECT_FALSE(loader.setLoader(nullptr));
        auto* a = new FakeTransport(&first);
        auto* b = new FakeTransport(&second);
        ASSERT_TRUE(loader.setLoader(a));
        // A refused transport stays with the caller, so the test deletes b itself.
        EXPECT_FALSE(loader.setLoader(b));
        delete b;
        a->opens = false;
        EXPECT_EQ(loader.init(), aErrIO);
        a->opens = true;
        EXPECT_EQ(loader.init(), 0);
        EXPECT_FALSE(first.deleted);
    }
    EXPECT_TRUE(first.deleted);
}

TEST_F(SDPLoaderTest, WriteLoaderSendsTheCommandAndSplitsTheImageIntoReports) {
    transport->answer = [this, base = transport->answer](const Bytes& p) -> std::vector<Bytes> {
        // The completion follows the last data packet (2 bytes: id and one byte).
        if (p[0] == 2 && p.size() == 2) return {hidAnswer(completion)};
        return base(p);
    };
    // 2049 bytes split into DATA_CHUNK pieces of 1024, 1024 and 1, each sent behind report id 2.
    Bytes image(2049);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(loader.writeLoader(image, 0x20000000), 0);

    // Status check, write-file command, then three data packets. The reads are two 100 ms waits
    // (acknowledge and completion) and three zero-time looks.
    ASSERT_EQ(log.packets.size(), 5u);
    EXPECT_EQ(log.packets[0], command({1, 5, 5}));
    // The address 0x20000000 goes big-endian in bytes 3-6, then 0x20, then the length 2049 = 0x801
    // big-endian in bytes 8-11.
    EXPECT_EQ(log.packets[1], command({1, 4, 4, 0x20, 0, 0, 0, 0x20, 0, 0, 0x08, 0x01}));
    EXPECT_EQ(log.packets[2].size(), 1025u);
    EXPECT_EQ(log.packets[3].size(), 1025u);
    EXPECT_EQ(log.packets[4].size(), 2u);
    Bytes joined;
    for (size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(log.packets[i][0], 2);
        joined.insert(joined.end(), log.packets[i].begin() + 1, log.packets[i].end());
    }
    EXPECT_EQ(joined, image);
    // Between data packets only a look for complaints, no wait.
    EXPECT_EQ(transport->reads, (std::vector<uint32_t>{100, 0, 0, 0, 100}));
}

TEST_F(SDPLoaderTest, WriteFileCommandForOneHundredBytes) {
    loader.writeLoader(Bytes(100, 0xAB), 0x20000000);
    ASSERT_GE(log.packets.size(), 2u);
    EXPECT_EQ(log.packets[1], (Bytes{1, 4, 4, 0x20, 0, 0, 0, 0x20, 0, 0, 0, 0x64, 0, 0, 0, 0, 0}));
}

TEST_F(SDPLoaderTest, WriteLoaderResults) {
    struct Case {
        const char* name;
        int alive;        // status answers given (of five attempts)
        bool chatter;     // the ROM answers the write-file command at once
        uint32_t completion;
        int expected;
    };
    const Case cases[] = {
        {"success", 1, false, 0x88888888, 0},
        {"status answered on the fifth attempt", 5, false, 0x88888888, 0},
        {"silent ROM", 0, false, 0x88888888, 2},
        {"data during the transfer", 1, true, 0x88888888, 3},
        {"wrong completion word", 1, false, 0x12345678, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTransport::Log l;
        auto* t = new FakeTransport(&l);
        SDPLoader sdp;
        ASSERT_TRUE(sdp.setLoader(t));
        int statusSeen = 0;
        t->answer = [&](const Bytes& p) -> std::vector<Bytes> {
            if (p[0] == 1 && p[1] == 5) {
                ++statusSeen;
                // 69 bytes is one short of a complete HID answer, so the check counts as
                // unanswered and is tried again.
                if (c.alive == 0 || statusSeen < c.alive) return {Bytes(69, 0)};
                return {hidAnswer(0xF0F0F0F0)};
            }
            // A lone report 3 after the write-file command is data during the transfer; the loader
            // stops before any data packet, leaving two packets.
            if (p[0] == 1 && p[1] == 4 && c.chatter) return {Bytes{3, 0x12, 0x34, 0x34, 0x12}};
            // 3000 bytes give chunks of 1024, 1024 and 952; only the last packet, 953 bytes, is
            // below 1025 and gets the completion.
            if (p[0] == 2 && p.size() < 1025) return {hidAnswer(c.completion)};
            return {};
        };
        EXPECT_EQ(sdp.writeLoader(Bytes(3000, 1), 0x20000000), c.expected);
        // A silent ROM uses up all ALIVE_ATTEMPTS status checks.
        EXPECT_EQ(statusSeen, c.alive == 0 ? 5 : c.alive);
        if (c.expected == 2) {
            EXPECT_EQ(l.packets.size(), 5u);
        }
        if (c.expected == 3) {
            EXPECT_EQ(l.packets.size(), 2u);
        }
    }
}

TEST_F(SDPLoaderTest, FingerprintReadsBothFuseWords) {
    unsigned long fingerprint = 0;
    ASSERT_EQ(loader.getFingerprint(fingerprint), 0);
    // CFG1 fills bits 32-63 and CFG0 bits 0-31, so the two answers 0x55667788 and 0x11223344 join
    // as shown.
    EXPECT_EQ(fingerprint, 0x5566778811223344UL);
    ASSERT_EQ(log.packets.size(), 3u);
    // Register read: the address in bytes 3-6, then 0x20, then a count of 4 big-endian.
    EXPECT_EQ(log.packets[1], (Bytes{1, 1, 1, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4, 0, 0, 0, 0, 0}));
    EXPECT_EQ(log.packets[2], command({1, 1, 1, 0x40, 0x1F, 0x44, 0x20, 0x20, 0, 0, 0, 4}));
}

TEST_F(SDPLoaderTest, FingerprintFailures) {
    // A register read answered only with the security status.
    transport->answer = [](const Bytes& p) -> std::vector<Bytes> {
        if (p[1] == 5) return {hidAnswer(0xF0F0F0F0)};
        // A status-only answer is incomplete, so the fingerprint is left untouched.
        return {Bytes{3, 0x12, 0x34, 0x34, 0x12}};
    };
    unsigned long fingerprint = 0;
    EXPECT_EQ(loader.getFingerprint(fingerprint), aErrMode);
    EXPECT_EQ(fingerprint, 0u);

    // With no answers at all the status check fails five times and no register read is sent.
    transport->answer = nullptr;
    log.packets.clear();
    EXPECT_EQ(loader.getFingerprint(fingerprint), aErrParam);
    EXPECT_EQ(log.packets.size(), 5u);
}

TEST_F(SDPLoaderTest, StartLoaderSendsTheJumpAndWaitsForAnAnswer) {
    EXPECT_EQ(loader.startLoader(0x20000400), 0);
    ASSERT_EQ(log.packets.size(), 1u);
    // 0x20000400 big-endian in bytes 3-6; the one 100 ms read that follows is not checked for
    // content.
    EXPECT_EQ(log.packets[0], command({1, 0x0B, 0x0B, 0x20, 0, 0x04, 0, 0}));
    EXPECT_EQ(transport->reads, std::vector<uint32_t>{100});
}

TEST(SDPAnswerWords, HidNeedsExactlySeventyBytes) {
    HID_SDPLoader hid(IMX1050::VID, IMX1050::PID);
    // Short, one short and one long all fail, because the HID parser wants exactly 70 bytes.
    for (size_t size : {0, 5, 69, 71}) {
        Bytes a = hidAnswer(0x88888888);
        a.resize(size, 0);
        uint32_t word = 0;
        EXPECT_FALSE(hid.getDataFromBuffer(a, 0, word)) << size;
    }
    uint32_t word = 0x100;
    EXPECT_TRUE(hid.getDataFromBuffer(hidAnswer(0x12345678), 0, word));
    // ORed into 0x100: 0x678 | 0x100 gives 0x778.
    EXPECT_EQ(word, 0x12345778u);  // ORed in
    // Offsets above 15 are refused whatever the size.
    EXPECT_FALSE(hid.getDataFromBuffer(hidAnswer(1), 16, word));
}

TEST(SDPAnswerWords, SerialWordFollowsTheSecurityStatus) {
    Serial_SDPLoader serial("/nonexistent");
    uint32_t word = 0;
    // Seven bytes stop one short of the 4 status bytes plus the 4-byte word.
    EXPECT_FALSE(serial.getDataFromBuffer(Bytes{0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88}, 0, word));
    EXPECT_TRUE(serial.getDataFromBuffer(Bytes{0x56, 0x78, 0x78, 0x56, 0x44, 0x33, 0x22, 0x11}, 0, word));
    EXPECT_EQ(word, 0x11223344u);
    Bytes twentyFour(24, 0);
    // Offset 15 needs 8 + 15 = 23 bytes, which 24 covers; 16 fails on the offset limit alone.
    EXPECT_TRUE(serial.getDataFromBuffer(twentyFour, 15, word));
    EXPECT_FALSE(serial.getDataFromBuffer(twentyFour, 16, word));
    EXPECT_FALSE(serial.init());
}

// The serial transport on a pseudo-terminal: report ids stay off the line,
// answers are read whole, and a port that stops taking bytes ends the write.
TEST(SerialSDPLoader, OnAPseudoTerminal) {
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    // Non-blocking, so the test's read of the master end returns what is there instead of waiting.
    fcntl(master, F_SETFL, O_NONBLOCK);
    Serial_SDPLoader serial(name);
    ASSERT_TRUE(serial.init());

    Bytes packet = command({1, 5, 5});
    // The report id stays off the line: 17 bytes in, 16 written. That is 160 bits, about 1.4 ms of
    // line time, which the next readData waits out first.
    EXPECT_EQ(serial.writeData(packet), 16);
    unsigned char line[64];
    ASSERT_EQ(read(master, line, sizeof line), 16);
    EXPECT_EQ(Bytes(line, line + 16), Bytes(packet.begin() + 1, packet.end()));

    const unsigned char answer[] = {0x56, 0x78, 0x78, 0x56, 0xF0, 0xF0, 0xF0, 0xF0, 0x12};
    ASSERT_EQ(write(master, answer, 7), 7);
    Bytes got;
    // Seven bytes never make a complete answer, so this read runs to its 100 ms time-out and then
    // returns them.
    EXPECT_EQ(serial.readData(got, 100), 7);
    uint32_t word = 0;
    EXPECT_FALSE(serial.getDataFromBuffer(got, 0, word));
    ASSERT_EQ(write(master, answer, 8), 8);
    got.clear();
    EXPECT_EQ(serial.readData(got, 100), 8);
    EXPECT_TRUE(serial.getDataFromBuffer(got, 0, word));
    EXPECT_EQ(word, 0xF0F0F0F0u);
    // Time-out 0 only looks: nothing waiting, nothing read.
    got.clear();
    EXPECT_EQ(serial.readData(got, 0), 0);

    // Nobody reads the other end: once its buffers are full the port takes
    // nothing, and the write gives up instead of retrying for ever.
    Bytes data(1025, 0x5A);
    data[0] = 2;
    long result = 0;
    // Each write puts 1024 bytes on the line; with nothing reading the master end, the pty fills,
    // and after WRITE_STALL_MS without progress the write returns -1, which ends the loop.
    for (int i = 0; i < 1024 && result >= 0; ++i) result = serial.writeData(data);
    EXPECT_LT(result, 0);
    close(master);
    close(slave);
}

}  // namespace
