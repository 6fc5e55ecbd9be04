/*
 * Drives the serial stream against a pseudo-terminal. Each test opens the terminal end through
 * aStream_CreateSerial or its packetized form, then checks the settings applied, the bytes that
 * cross the line and the errors reported. The Pty helper owns both descriptors of the pair, and
 * readBytes retries reads that find nothing yet. The settings test calls aSerial_MakeRawSettings
 * directly, because a terminal pair drops some control flags.
 */
#include "unix_streamserial.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A pseudo-terminal stands in for the port: the stream opens its terminal
// end, the test plays the line on the other. A terminal-end descriptor of
// the test's own keeps the settings readable after the stream closes.
class Pty {
public:
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // Each step must succeed before the terminal end has a name. On any failure watcher stays
        // -1, so ok() reports the pair as unusable.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        char name[128] = {};
        if (ptsname_r(master, name, sizeof name) != 0) return;
        path = name;
        watcher = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~Pty() {
        if (watcher >= 0) close(watcher);
        if (master >= 0) close(master);
    }
    bool ok() const { return watcher >= 0; }
    termios settings() const {
        termios t{};
        tcgetattr(watcher, &t);
        return t;
    }
    // Whatever the port sent, waiting briefly for the first bytes.
    Bytes sent(size_t want) {
        // Polls for up to 2 seconds before each read and stops at the first silence or read error.
        // It can therefore return fewer than want bytes, and a test then sees the shortfall as a
        // mismatch.
        Bytes got;
        while (got.size() < want) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) break;
            uint8_t buffer[256];
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
    // A short write fails the calling test at once.
    void send(const Bytes& bytes) { ASSERT_EQ(write(master, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }

    int master = -1;
    int watcher = -1;
    std::string path;
};

// Reads want bytes, retrying while the port has nothing yet.
Bytes readBytes(aStream* stream, size_t want) {
    Bytes got;
    // At most 200 reads. Each idle read waits up to aSERIAL_READ_WAIT_MS (50 ms), so a silent port
    // ends the loop after about 10 seconds. Any error other than aErrNotReady stops it with the
    // bytes that arrived so far.
    for (int tries = 0; tries < 200 && got.size() < want; ++tries) {
        uint8_t byte = 0;
        const aErr err = aStream_Read(stream, &byte, 1);
        if (err == aErrNone) got.push_back(byte);
        else if (err != aErrNotReady) break;
    }
    return got;
}

TEST(SerialStream, OpenFailuresAreTold) {
    aStream* stream = nullptr;
    EXPECT_EQ(aStream_CreateSerial("/dev/no-such-port-here", 6, false, 0, 0, &stream), aErrNotFound);
    EXPECT_EQ(aStream_CreateSerial_Packetized("/dev/no-such-port-here", 6, false, 0, 0, &stream), aErrNotFound);
    // Failed creates leave the result pointer null.
    EXPECT_EQ(stream, nullptr);

    Pty pty;
    ASSERT_TRUE(pty.ok());
    const char* path = pty.path.c_str();
    // Bad arguments are refused before the port is opened. They give aErrResource, not the
    // aErrParam that aSerial_MakeRawSettings gives for the same dataBits and stopBits.
    EXPECT_EQ(aStream_CreateSerial(nullptr, 6, false, 0, 0, &stream), aErrResource);
    EXPECT_EQ(aStream_CreateSerial(path, 6, false, 0, 0, nullptr), aErrResource);
    EXPECT_EQ(aStream_CreateSerial(path, 6, false, 2, 0, &stream), aErrResource);
    EXPECT_EQ(aStream_CreateSerial_Packetized(path, 6, false, 0, 2, &stream), aErrResource);

    // Something that opens but is no terminal cannot be configured.
    testsupport::TestDir dir;
    const std::string plain = dir.path() + "/plain";
    // An empty regular file opens, but applying terminal settings to it fails, which the stream
    // reports as aErrIO.
    close(open(plain.c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_EQ(aStream_CreateSerial(plain.c_str(), 6, false, 0, 0, &stream), aErrIO);
    EXPECT_EQ(stream, nullptr);
}

TEST(SerialStream, PortWithoutAccessRightsIsRefused) {
    // Root opens a node whatever its mode says.
    if (geteuid() == 0) GTEST_SKIP() << "running as root: chmod 000 does not deny access";
    Pty pty;
    ASSERT_TRUE(pty.ok());
    // Mode 0 on the terminal node makes opening it fail with access denied.
    ASSERT_EQ(chmod(pty.path.c_str(), 0), 0);
    aStream* stream = nullptr;
    EXPECT_EQ(aStream_CreateSerial(pty.path.c_str(), 6, false, 0, 0, &stream), aErrPermission);
    EXPECT_EQ(stream, nullptr);
}

TEST(SerialStream, BaudIndexSetsTheLineSpeed) {
    // Index 9 lies outside the eight-entry table, so the speed set is B0.
    const std::vector<std::pair<uint32_t, speed_t>> cases = {
        {0, B2400},  {1, B4800},   {2, B9600},    {3, B19200}, {4, B38400},
        {5, B57600}, {6, B115200}, {7, B230400},  {9, B0},
    };
    for (const auto& [index, speed] : cases) {
        // A fresh pair for each case, so no speed carries over from the case before.
        Pty pty;
        ASSERT_TRUE(pty.ok());
        aStream* stream = nullptr;
        ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), index, false, 0, 0, &stream), aErrNone) << index;
        const termios applied = pty.settings();
        EXPECT_EQ(cfgetospeed(&applied), speed) << "index " << index;
        EXPECT_EQ(cfgetispeed(&applied), speed) << "index " << index;
        aStream_Destroy(&stream);
    }
    // Index 6 and 115200 map to each other both ways; 100000 is not in the table.
    EXPECT_EQ(aSerial_BaudRate(6), 115200u);
    EXPECT_EQ(aSerial_BaudIndex(115200), 6);
    EXPECT_EQ(aSerial_BaudIndex(100000), -1);
}

struct LineOptions {
    bool parity;
    uint32_t dataBits;
    uint32_t stopBits;
    tcflag_t size;
};

// A terminal pair keeps only some control flags, so the line options are
// checked on the settings as made.
TEST(SerialStream, RawSettingsCarryTheLineOptions) {
    const std::vector<LineOptions> cases = {
        {false, 0, 0, CS8},
        {true, 0, 0, CS8},
        {false, 1, 0, CS7},
        {false, 0, 1, CS8},
        {true, 1, 1, CS7},
    };
    for (const auto& c : cases) {
        termios raw{};
        // Starts from cooked flags so that the test sees each of them cleared. CS5 must give way
        // to CS8 or CS7, and HUPCL must go.
        raw.c_iflag = ICRNL | IXON;
        raw.c_oflag = OPOST | ONLCR;
        raw.c_lflag = ECHO | ICANON | ISIG;
        raw.c_cflag = HUPCL | CS5;
        ASSERT_EQ(aSerial_MakeRawSettings(&raw, 6, c.parity, c.dataBits, c.stopBits), aErrNone);
        // IGNBRK is always set; parity adds input checking, with bad bytes ignored.
        EXPECT_EQ(raw.c_iflag, static_cast<tcflag_t>(IGNBRK | (c.parity ? INPCK | IGNPAR : 0)));
        EXPECT_EQ(raw.c_oflag, 0u);
        EXPECT_EQ(raw.c_lflag, 0u);
        EXPECT_EQ(raw.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
        EXPECT_EQ(raw.c_cflag & CSIZE, c.size);
        EXPECT_EQ((raw.c_cflag & PARENB) != 0, c.parity);
        EXPECT_EQ((raw.c_cflag & CSTOPB) != 0, c.stopBits == 1);
        EXPECT_EQ(raw.c_cflag & HUPCL, 0u);
        // VMIN 0 with VTIME 0 makes a read return at once, even when no byte is there.
        EXPECT_EQ(raw.c_cc[VMIN], 0);
        EXPECT_EQ(raw.c_cc[VTIME], 0);
    }
    // Invalid options return aErrParam before anything is written, so the ECHO flag put here
    // survives.
    termios untouched{};
    untouched.c_lflag = ECHO;
    EXPECT_EQ(aSerial_MakeRawSettings(&untouched, 6, false, 2, 0), aErrParam);
    EXPECT_EQ(aSerial_MakeRawSettings(&untouched, 6, false, 0, 2), aErrParam);
    EXPECT_EQ(untouched.c_lflag, static_cast<tcflag_t>(ECHO));
}

TEST(SerialStream, PortIsRawWhileOpenAndRestoredAtClose) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    termios before = pty.settings();
    // Makes the port cooked and slower first, so that both the raw settings and the restore at
    // close can be seen.
    before.c_lflag |= ECHO | ICANON;
    before.c_oflag |= OPOST | ONLCR;
    cfsetospeed(&before, B9600);
    cfsetispeed(&before, B9600);
    ASSERT_EQ(tcsetattr(pty.watcher, TCSANOW, &before), 0);

    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), 6, false, 0, 0, &stream), aErrNone);
    const termios raw = pty.settings();
    EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(raw.c_oflag & OPOST, 0u);
    EXPECT_EQ(raw.c_cc[VMIN], 0);
    EXPECT_EQ(raw.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetospeed(&raw), static_cast<speed_t>(B115200));

    ASSERT_EQ(aStream_Destroy(&stream), aErrNone);
    const termios after = pty.settings();
    // After destroy, the cooked flags and 9600 are back as they were found.
    EXPECT_EQ(after.c_lflag & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON));
    EXPECT_EQ(after.c_oflag & (OPOST | ONLCR), static_cast<tcflag_t>(OPOST | ONLCR));
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
}

TEST(SerialStream, PlainStreamPassesEveryByteUnchanged) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), 6, false, 0, 0, &stream), aErrNone);

    uint8_t byte = 0;
    // An idle port reports aErrNotReady instead of blocking.
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);

    // A cooked terminal would translate, drop or act on newline, carriage return, NUL, 0xFF and
    // the interrupt, XON, XOFF and delete characters. Here they must pass through unchanged in
    // both directions.
    const Bytes out = {'\n', '\r', 0x00, 0xFF, 0x03, 0x11, 0x13, 0x7F};
    ASSERT_EQ(aStream_Write(stream, out.data(), out.size()), aErrNone);
    EXPECT_EQ(pty.sent(out.size()), out);
    const uint8_t one = 0x55;
    // A one-byte write goes out as well as a block write.
    ASSERT_EQ(aStream_Write(stream, &one, 1), aErrNone);
    EXPECT_EQ(pty.sent(1), Bytes{0x55});

    pty.send(out);
    EXPECT_EQ(readBytes(stream, out.size()), out);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST(SerialStream, PacketizedStreamFramesPacketsOnThePort) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSerial_Packetized(pty.path.c_str(), 6, false, 0, 0, &stream), aErrNone);
    const Bytes packet = {0x04, 0x00};
    ASSERT_EQ(aStream_Write(stream, packet.data(), packet.size()), aErrNone);
    // The two-byte packet reaches the line framed, as five bytes.
    EXPECT_EQ(pty.sent(5), (Bytes{0x02, 0x04, 0x02, 0x3B, 0x00}));

    // A frame that fails its check comes first. It must be reported once as aErrPacket, and the
    // good packet after it must still be delivered.
    pty.send({0x00, 0x02, 0x06, 0x02, 0x3B, 0x00});  // a bad CRC for address 6
    pty.send({0x02, 0x04, 0x02, 0x3B, 0x00});
    Bytes got;
    std::vector<aErr> errors;
    // Errors other than aErrNotReady are collected instead of ending the loop, so both the
    // rejected frame and the packet after it are seen.
    for (int tries = 0; tries < 200 && got.size() < 2; ++tries) {
        uint8_t byte = 0;
        const aErr err = aStream_Read(stream, &byte, 1);
        if (err == aErrNone) got.push_back(byte);
        else if (err != aErrNotReady) errors.push_back(err);
    }
    EXPECT_EQ(got, packet);
    EXPECT_EQ(errors, std::vector<aErr>{aErrPacket});
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST(SerialStream, HungUpPortReadsAsAnError) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), 6, false, 0, 0, &stream), aErrNone);
    // Closing the controlling end hangs up the terminal end, so the read must fail with a real
    // error, not aErrNotReady.
    close(pty.master);
    pty.master = -1;
    uint8_t byte = 0;
    const aErr err = aStream_Read(stream, &byte, 1);
    EXPECT_NE(err, aErrNone);
    EXPECT_NE(err, aErrNotReady);
    aStream_Destroy(&stream);
}

}  // namespace
