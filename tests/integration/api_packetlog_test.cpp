// The packet log of a real exchange with the simulated device over TCP/IP.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Module.h"
#include "api_support.h"
#include "autoGen_SystemClass_CPP.h"

using namespace Quenmark::Vorlestan;

namespace {

// Reads in binary mode, so each line keeps the carriage return the log writes before its newline;
// a file that cannot be opened gives an empty vector.
std::vector<std::string> linesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

TEST(PacketLog, AnExchangeIsWrittenInOrderWithItsDirections) {
    // The process id keeps concurrent runs from sharing one log, and removing any old file first
    // means every expected line comes from this test.
    const std::string path = testing::TempDir() + "packetlog" + std::to_string(getpid()) + ".txt";
    std::remove(path.c_str());
    apitest::SimTcpDevice sim;
    Module module(2);
    ASSERT_EQ(module.setConfig(apitest::directConfig()), aErrNone);
    ASSERT_EQ(module.connectFromSpec(sim.spec()), aErrNone);
    SystemClass system;
    system.init(&module, 0);

    // Logging starts after the connection is made, so the connection's own traffic is not in the
    // file.
    ASSERT_EQ(module.enablePacketLog(path.c_str()), aErrNone);
    uint32_t serial = 0;
    uint8_t model = 0;
    ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
    ASSERT_EQ(system.getModel(&model), aErrNone);
    ASSERT_EQ(module.disablePacketLog(), aErrNone);
    // Nothing is recorded once disabled.
    ASSERT_EQ(system.getModel(&model), aErrNone);

    // Enabled again, the same file goes on after a new marker.
    ASSERT_EQ(module.enablePacketLog(path.c_str()), aErrNone);
    ASSERT_EQ(system.getModel(&model), aErrNone);
    ASSERT_EQ(module.disablePacketLog(), aErrNone);

    // Lines with ">" carry bytes sent and lines with "<" bytes received, such as the get of 0x49
    // and its seven-byte reply, with the byte count first. Each enabling writes a START line, and
    // the get made while logging was off leaves no line between the two groups.
    const std::vector<std::string> expected = {
        "6 < START\r",
        "5 > 0x6 0x3 0x3 0x49 0x20 \r",
        "9 < 0x6 0x7 0x3 0x9 0x0 0x1A 0x2B 0x3C 0x4D \r",
        "5 > 0x6 0x3 0x3 0x48 0x20 \r",
        "6 < 0x6 0x4 0x3 0x8 0x0 0x13 \r",
        "6 < START\r",
        "5 > 0x6 0x3 0x3 0x48 0x20 \r",
        "6 < 0x6 0x4 0x3 0x8 0x0 0x13 \r",
    };
    EXPECT_EQ(linesOf(path), expected);
    std::remove(path.c_str());
}

// A failed enable returns aErrIO, and a disable afterwards still returns aErrNone.
TEST(PacketLog, AFileThatCannotBeOpenedIsRefused) {
    apitest::SimTcpDevice sim;
    Module module(2);
    ASSERT_EQ(module.setConfig(apitest::directConfig()), aErrNone);
    ASSERT_EQ(module.connectFromSpec(sim.spec()), aErrNone);
    EXPECT_EQ(module.enablePacketLog("/nonexistent-dir/log.txt"), aErrIO);
    EXPECT_EQ(module.disablePacketLog(), aErrNone);
}

}  // namespace
