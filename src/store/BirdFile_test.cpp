/*
 * Unit tests for BirdFile. The containers are built with BirdWriter or by hand, and the tests
 * check parsing, header checks, load failures and the in-place patches. Helpers make repeatable
 * byte patterns, write big-endian words, save bytes into a temporary directory and load file
 * images from memory. rawPayload lays records out directly, so tests can produce counts, lengths
 * and truncations that the writer would not. LogCapture collects the DEBUG_BirdFile log so tests
 * can match exact messages.
 */
#include "BirdFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "BirdWriter.h"
#include "StoreTestSupport.h"
#include "TestDir.h"

using Bytes = BirdWriter::Bytes;
using storetest::LogCapture;
using testsupport::TestDir;

namespace {

Bytes pattern(size_t n, unsigned seed) {
    // Repeatable bytes that depend on the seed, so images built with different seeds can be told
    // apart when compared.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>((i * 31 + seed * 7 + (i >> 3)) & 0xFF);
    return b;
}

void putBE(Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

std::string save(const TestDir& dir, const char* name, const Bytes& bytes) {
    std::string path = dir.file(name);
    testsupport::writeFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
}

// Returned by value because BirdFile is move-only and its blocks move with the payload.
// EXPECT_TRUE records a failure without stopping the test.
BirdFile loadBytes(const Bytes& file) {
    BirdFile bird;
    EXPECT_TRUE(bird.LoadFromMemory(file.data(), file.size()));
    return bird;
}

// Payload with explicit records: each is (type/flags byte, content).
Bytes rawPayload(uint32_t count, const std::vector<std::pair<uint8_t, Bytes>>& records, bool checksum = true) {
    // The count is written as given, independent of the records, so tests can make it disagree.
    Bytes p(4);
    putBE(p, 0, count);
    for (const auto& [tf, content] : records) {
        p.push_back(tf);
        Bytes len(4);
        putBE(len, 0, static_cast<uint32_t>(content.size()));
        p.insert(p.end(), len.begin(), len.end());
        p.insert(p.end(), content.begin(), content.end());
    }
    // Fixed bytes; BirdFile only reads them into Checksum().
    if (checksum)
        p.insert(p.end(), {0xCA, 0xFE, 0xF0, 0x0D});
    return p;
}

}  // namespace

TEST(BirdFile, LoadsEveryBlockWrittenByTheWriter) {
    TestDir dir;
    Bytes loader = pattern(300, 1), fw1 = pattern(5000, 2), fw2 = pattern(17, 3);
    BirdWriter w;
    w.AddInfo(1234, "2.12.4", 0x0BADCAFE, "USBHub3p");
    w.AddLoaderAddress(0x20000000);
    w.AddLoader(0x10000000, loader, 3);
    w.AddFirmware(0x00000000, fw1, 5);
    w.AddFirmware(0x00080000, fw2, 0);
    std::string path = dir.file("1234.bird");
    ASSERT_EQ(w.Write(path), aErrNone);

    EXPECT_TRUE(BirdFile::VerifyFile(path.c_str()));
    BirdFile bird(path.c_str());
    EXPECT_EQ(bird.Path(), path);
    // The first four header bytes read big-endian.
    EXPECT_EQ(bird.Signature(), 0x62697264u);
    EXPECT_EQ(bird.FormatVersion(), BIRD_FILE_VERSION);
    // Five blocks in the writer's order: info, loader address, loader, then the two firmware
    // blocks.
    ASSERT_EQ(bird.BlockCount(), 5u);
    EXPECT_EQ(bird.ReportedBlockCount(), 5u);
    EXPECT_FALSE(bird.HasSerialBlock());
    EXPECT_EQ(bird.GetBuild(), 1234u);
    EXPECT_EQ(bird.GetVersion(), "2.12.4");
    EXPECT_EQ(bird.GetSerialNumber(), 0x0BADCAFEu);
    EXPECT_EQ(bird.GetModel(), "USBHub3p");
    EXPECT_TRUE(bird.ValidateSerialNumber(0x0BADCAFE));
    EXPECT_FALSE(bird.ValidateSerialNumber(0x0BADCAFF));
    // The writer's checksum covers the payload without its last four bytes.
    EXPECT_EQ(bird.Checksum(), BirdWriter::PayloadChecksum(bird.Payload(), bird.PayloadSize() - 4));

    // Loader and firmware lengths include the 4-byte address: 300 + 4 = 304, 5000 + 4 = 5004 and
    // 17 + 4 = 21. The info block is four 16-byte fields, 64 bytes in all. The 4-byte
    // loader-address block also has its address parsed.
    struct Want { uint8_t type, flags; uint32_t length, address; } want[] = {
        {BLOCK_TYPE_INFO, 0, 64, 0},           {BLOCK_TYPE_LOADER_ADDRESS, 0, 4, 0x20000000},
        {BLOCK_TYPE_LOADER, 3, 304, 0x10000000}, {BLOCK_TYPE_FIRMWARE, 5, 5004, 0},
        {BLOCK_TYPE_FIRMWARE, 0, 21, 0x80000},
    };
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const BirdBlock& b = bird.Blocks()[i];
        EXPECT_EQ(b.type, want[i].type);
        EXPECT_EQ(b.flags, want[i].flags);
        EXPECT_EQ(b.length, want[i].length);
        EXPECT_EQ(b.address, want[i].address);
    }
    auto firmware = bird.FindBlocks(BLOCK_TYPE_FIRMWARE);
    ASSERT_EQ(firmware.size(), 2u);
    EXPECT_EQ(Bytes(firmware[0].Image(), firmware[0].Image() + firmware[0].ImageLength()), fw1);
    EXPECT_EQ(Bytes(firmware[1].Image(), firmware[1].Image() + firmware[1].ImageLength()), fw2);
    EXPECT_TRUE(bird.FindBlocks(BLOCK_TYPE_SERIAL_OFFSETS).empty());

    // The blocks point into the payload, which travels with a move.
    const unsigned char* image = bird.Blocks()[3].data;
    BirdFile moved(std::move(bird));
    EXPECT_EQ(moved.Blocks()[3].data, image);
    BirdFile assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.FindBlocks(BLOCK_TYPE_LOADER)[0].address, 0x10000000u);
}

TEST(BirdFile, HeaderChecks) {
    TestDir dir;
    BirdWriter w;
    w.AddFirmware(0, pattern(64, 9));
    Bytes payload = w.Payload();
    // verifies is VerifyHeader's answer, and loads is whether the constructor succeeds. A wrong
    // signature or a zero version byte still loads, because LoadFromMemory does not test the
    // header. A header alone verifies but has no payload.
    struct Case { const char* name; Bytes file; bool verifies; bool loads; } cases[] = {
        {"good", BirdWriter::Pack(payload), true, true},
        {"wrong signature", BirdWriter::Pack(payload, "BIRD"), false, true},
        {"version 01 00", BirdWriter::Pack(payload, "bird", 0x0100), false, true},
        {"version 00 01", BirdWriter::Pack(payload, "bird", 0x0001), false, true},
        {"header only", Bytes{'b', 'i', 'r', 'd', 1, 1}, true, false},
        {"short header", Bytes{'b', 'i', 'r', 'd', 1}, false, false},
        {"empty", Bytes{}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = save(dir, "f.bird", c.file);
        EXPECT_EQ(BirdFile::VerifyFile(path.c_str()), c.verifies);
        EXPECT_EQ(BirdFile::VerifyHeader(c.file.data(), c.file.size()), c.verifies);
        if (c.loads) {
            BirdFile bird(path.c_str());
            // Every loadable case carries the single firmware block added above.
            EXPECT_EQ(bird.BlockCount(), 1u);
        } else {
            EXPECT_THROW(BirdFile(path.c_str()), std::runtime_error);
        }
    }
    // A missing file fails to open and so does not verify.
    EXPECT_FALSE(BirdFile::VerifyFile(dir.file("missing.bird").c_str()));
}

TEST(BirdFile, LoadFailuresAreLoggedAndThrown) {
    TestDir dir;
    {
        LogCapture log(DEBUG_BirdFile);
        std::string missing = dir.file("none.bird");
        try {
            BirdFile bird(missing.c_str());
            FAIL() << "loaded a missing file";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to load bird data");
        }
        EXPECT_NE(log.text().find("BIRDFILE: BIRD file not found [" + missing + "]\n"), std::string::npos);
    }
    {
        // Zeros inflate far beyond eight times their compressed size.
        LogCapture log(DEBUG_BirdFile);
        // The constructor throws, and the log carries zlib's buffer error code, -5.
        std::string path = save(dir, "bomb.bird", BirdWriter::Pack(Bytes(100000, 0)));
        EXPECT_THROW(BirdFile(path.c_str()), std::runtime_error);
        EXPECT_NE(log.text().find("BIRDFILE: Error (-5) decompressing bird file.\n"), std::string::npos);
    }
    {
        // A valid header and a zlib stream header followed by junk. Inflation fails, leaving no
        // blocks and a zero payload size.
        Bytes garbage{'b', 'i', 'r', 'd', 1, 1, 0x78, 0x9C, 1, 2, 3, 4, 5};
        BirdFile bird;
        EXPECT_FALSE(bird.LoadFromMemory(garbage.data(), garbage.size()));
        EXPECT_EQ(bird.BlockCount(), 0u);
        EXPECT_EQ(bird.PayloadSize(), 0u);
    }
}

// Loading works only when the compressed payload is at least one eighth of its inflated size, here
// roughly 25000 bytes. This checks that Build keeps such regular data within that bound.
TEST(BirdFile, WriterKeepsVeryRegularImagesLoadable) {
    BirdWriter w;
    w.AddFirmware(0, Bytes(200000, 0xFF));
    Bytes file = w.Build();
    BirdFile bird = loadBytes(file);
    ASSERT_EQ(bird.BlockCount(), 1u);
    EXPECT_EQ(bird.Blocks()[0].ImageLength(), 200000u);
}

TEST(BirdFile, CountMismatchKeepsAllBlocks) {
    BirdWriter w;
    w.AddFirmware(0, pattern(10, 1));
    w.AddFirmware(16, pattern(10, 2));
    w.AddFirmware(32, pattern(10, 3));
    Bytes payload = w.Payload();
    // The count is patched to 2 while three records follow. All three are kept and the load still
    // succeeds, because LoadFromMemory ignores ScanBlocks' result.
    putBE(payload, 0, 2);
    LogCapture log(DEBUG_BirdFile);
    BirdFile bird = loadBytes(BirdWriter::Pack(payload));
    EXPECT_EQ(bird.BlockCount(), 3u);
    EXPECT_EQ(bird.ReportedBlockCount(), 2u);
    EXPECT_NE(log.text().find("BIRDFILE: Block parsing mismatch in number of blocks. (3 != 2)\n"), std::string::npos);
}

TEST(BirdFile, BlockRunningPastPayloadIsDropped) {
    Bytes good(12, 0x11);
    // The first four content bytes are the big-endian address, read back as 0x100.
    putBE(good, 0, 0x100);
    Bytes payload = rawPayload(2, {{BLOCK_TYPE_FIRMWARE, good}});
    // Second record claims 1000 bytes but only the 4 checksum bytes follow it.
    Bytes cut{BLOCK_TYPE_FIRMWARE, 0, 0, 0x03, 0xE8, 9, 9, 9, 9};
    // The payload is 4 + 17 + 9 + 4 = 34 bytes. After the good record 13 bytes remain, and the
    // 1000-byte claim exceeds 13 - 5, so the scan stops and reports those 13.
    payload.insert(payload.end() - 4, cut.begin(), cut.end());
    LogCapture log(DEBUG_BirdFile);
    BirdFile bird;
    EXPECT_FALSE(bird.ScanBlocks(payload.data(), static_cast<unsigned>(payload.size())));
    ASSERT_EQ(bird.BlockCount(), 1u);
    EXPECT_EQ(bird.Blocks()[0].address, 0x100u);
    EXPECT_NE(log.text().find("BIRDFILE: Block parsing mismatch in data size. (13 bytes remaining)\n"),
              std::string::npos);
}

// Every prefix of a valid payload, each in a buffer of exactly its size, so a
// read past the end shows up under the address sanitizer.
TEST(BirdFile, ScanNeverReadsPastTruncatedPayload) {
    BirdWriter w;
    w.AddInfo(7, "1.0", 0, "M");
    w.AddSerialOffsets(8, 16);
    w.AddFirmware(0, pattern(40, 4));
    Bytes payload = w.Payload();
    // n runs from 0 to the full size, and only the full payload may parse cleanly. Every kept
    // block must end inside the buffer, and the later calls exercise partial blocks.
    for (size_t n = 0; n <= payload.size(); ++n) {
        // At least one byte is allocated, so n = 0 still has a valid pointer.
        std::unique_ptr<unsigned char[]> copy(new unsigned char[n ? n : 1]);
        memcpy(copy.get(), payload.data(), n);
        BirdFile bird;
        bool clean = bird.ScanBlocks(copy.get(), static_cast<unsigned>(n));
        EXPECT_EQ(clean, n == payload.size()) << n;
        for (const BirdBlock& b : bird.Blocks())
            EXPECT_LE(b.data + b.length, copy.get() + n) << n;
        bird.FindSerialNumberOffsets();
        bird.GetBuild();
        bird.GetVersion();
        bird.GetModel();
        bird.ReplaceSerialNumber(1);
        bird.ReplaceVectorChecksum();
    }
}

TEST(BirdFile, ShortSerialAndInfoBlocksHaveMissingFieldsAbsent) {
    // The 5-byte serial block holds only the first offset, 8, leaving the descriptor at 0. The
    // 20-byte info block holds field 0 only, so version, serial and model are absent.
    Bytes fw(40, 0);
    Bytes info(20, ' ');
    memcpy(info.data(), "4321", 4);
    Bytes payload = rawPayload(3, {{BLOCK_TYPE_SERIAL_OFFSETS, Bytes{0, 0, 0, 8, 0}},
                                   {BLOCK_TYPE_INFO, info}, {BLOCK_TYPE_FIRMWARE, fw}});
    BirdFile bird = loadBytes(BirdWriter::Pack(payload));
    ASSERT_EQ(bird.BlockCount(), 3u);
    EXPECT_TRUE(bird.HasSerialBlock());
    EXPECT_EQ(bird.SerialNumberOffset(), 8u);
    EXPECT_EQ(bird.DescriptorOffset(), 0u);
    EXPECT_EQ(bird.GetBuild(), 4321u);
    EXPECT_EQ(bird.GetVersion(), "");
    EXPECT_EQ(bird.GetSerialNumber(), 0u);
    // Fails because the model field is absent, unlike the prefix test, where "" matches.
    EXPECT_FALSE(bird.ValidateModel(""));

    // A 2-byte serial block still sets HasSerialBlock but gives no offsets, so ReplaceSerialNumber
    // has nothing to write and fails.
    Bytes tiny = rawPayload(1, {{BLOCK_TYPE_SERIAL_OFFSETS, Bytes{1, 2}}});
    BirdFile generic = loadBytes(BirdWriter::Pack(tiny));
    EXPECT_TRUE(generic.HasSerialBlock());
    EXPECT_EQ(generic.SerialNumberOffset(), 0u);
    EXPECT_FALSE(generic.ReplaceSerialNumber(0x1234));
}

// Puts a loader and a firmware block with the same 64-byte image at kBase, so tests can show that
// only firmware is patched.
class GenericImage : public ::testing::Test {
protected:
    static constexpr uint32_t kBase = 0x1000;
    Bytes image = Bytes(64, 0xEE);

    BirdFile make(uint32_t serialOffset, uint32_t descriptorOffset) {
        // A UTF-16 descriptor whose high bytes are not zero, to show they stay.
        for (int i = 0; i < 8; ++i) {
            image[0x20 + 2 * i] = '0';
            image[0x20 + 2 * i + 1] = 0x77;
        }
        BirdWriter w;
        w.AddSerialOffsets(serialOffset, descriptorOffset);
        w.AddLoader(kBase, image);
        w.AddFirmware(kBase, image);
        return loadBytes(w.Build());
    }
};

TEST_F(GenericImage, ReplaceSerialNumberWritesWordAndDescriptorDigits) {
    BirdFile bird = make(kBase + 8, kBase + 0x20);
    ASSERT_TRUE(bird.HasSerialBlock());
    LogCapture log(DEBUG_BirdFile);
    // The serial word at image byte 8 is stored little-endian. The descriptor digits go into the
    // even bytes from 0x20, and the odd bytes keep 0x77.
    ASSERT_TRUE(bird.ReplaceSerialNumber(0x00AB12CD));
    Bytes want = image;
    want[8] = 0xCD, want[9] = 0x12, want[10] = 0xAB, want[11] = 0x00;
    const char* digits = "00AB12CD";
    for (int i = 0; i < 8; ++i)
        want[0x20 + 2 * i] = static_cast<unsigned char>(digits[i]);
    BirdBlock fw = bird.FindBlocks(BLOCK_TYPE_FIRMWARE)[0];
    EXPECT_EQ(Bytes(fw.Image(), fw.Image() + fw.ImageLength()), want);
    BirdBlock loader = bird.FindBlocks(BLOCK_TYPE_LOADER)[0];
    EXPECT_EQ(Bytes(loader.Image(), loader.Image() + loader.ImageLength()), image);
    // The old word is the four 0xEE filler bytes.
    EXPECT_NE(log.text().find("BIRDFILE: updating serial number from EEEEEEEE ==> 00AB12CD\n"), std::string::npos);
}

TEST_F(GenericImage, OffsetsOutsideTheImageFailAndChangeNothing) {
    // kBase + 62 leaves 2 bytes for a 4-byte word, and kBase + 56 leaves 8 bytes for a 16-byte
    // descriptor.
    struct Case { uint32_t serial, descriptor; } cases[] = {
        {kBase + 62, 0},          // word straddles the image end
        {kBase - 4, 0},           // before the image
        {kBase + 8, kBase + 56},  // descriptor straddles the end
        {0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        BirdFile bird = make(c.serial, c.descriptor);
        EXPECT_TRUE(bird.HasSerialBlock());
        EXPECT_FALSE(bird.ReplaceSerialNumber(0x12345678));
        // When only the descriptor is out of range the serial word has already been written, so
        // only the other cases check that the image is unchanged.
        if (c.descriptor == 0) {
            BirdBlock fw = bird.FindBlocks(BLOCK_TYPE_FIRMWARE)[0];
            EXPECT_EQ(Bytes(fw.Image(), fw.Image() + fw.ImageLength()), image);
        }
    }
}

TEST(BirdFile, DecodeFirmwareBlocksRestartsPerBlock) {
    // Arbitrary words; the test only needs encode and decode to use the same stream.
    const unsigned int key[4] = {0x01020304, 0xA0B0C0D0, 0xDEADBEEF, 0x00FF00FF};
    unsigned char stream[16];
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b)
            stream[4 * w + b] = uint8_t(key[w] >> (24 - 8 * b));
    // Chains on the plain byte, which is what the decoder's previous holds after each step, so
    // decoding restores the input. previous starts at 0 on each call, just as the decoder restarts
    // for each block.
    auto encode = [&](const Bytes& plain) {
        Bytes out(plain.size());
        unsigned char previous = 0;
        for (size_t i = 0; i < plain.size(); ++i) {
            out[i] = plain[i] ^ stream[i % 16] ^ previous;
            previous = plain[i];
        }
        return out;
    };
    Bytes a = pattern(37, 1), b = pattern(20, 2), loader = pattern(20, 3);
    BirdWriter w;
    w.AddLoader(0x500, loader);
    w.AddFirmware(0x100, encode(a));
    w.AddFirmware(0x200, encode(b));
    BirdFile bird = loadBytes(w.Build());
    ASSERT_TRUE(bird.DecodeFirmwareBlocks(key));
    auto fw = bird.FindBlocks(BLOCK_TYPE_FIRMWARE);
    EXPECT_EQ(Bytes(fw[0].Image(), fw[0].Image() + fw[0].ImageLength()), a);
    EXPECT_EQ(Bytes(fw[1].Image(), fw[1].Image() + fw[1].ImageLength()), b);
    EXPECT_EQ(fw[1].address, 0x200u);
    BirdBlock ld = bird.FindBlocks(BLOCK_TYPE_LOADER)[0];
    // Loader blocks are not decoded.
    EXPECT_EQ(Bytes(ld.Image(), ld.Image() + ld.ImageLength()), loader);
}

TEST(BirdFile, InfoFieldParsing) {
    // In the third case the build stops at 'x', the 16-character version is cut to 15, and the
    // serial's hex stops at 'G'. Lowercase hex is accepted in the second case.
    struct Case { const char* build; const char* version; const char* serial; uint32_t wantBuild; const char* wantVersion; uint32_t wantSerial; } cases[] = {
        {"1234", "2.12.4 beta", "00001A2B", 1234, "2.12.4", 0x1A2B},
        {"4294967295", "1.0.0-rc1", "ffffffff", 4294967295u, "1.0.0-rc1", 0xFFFFFFFF},
        {"12x", "0123456789ABCDEF", "12G45678", 12, "0123456789ABCDE", 0x12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.build);
        // Fields are padded with spaces rather than NULs, so parsing relies on strtoul stopping at
        // them and GetVersion cutting at the first space.
        Bytes info(64, ' ');
        memcpy(info.data(), c.build, strlen(c.build));
        memcpy(info.data() + 16, c.version, strlen(c.version));
        memcpy(info.data() + 32, c.serial, strlen(c.serial));
        BirdFile bird = loadBytes(BirdWriter::Pack(rawPayload(1, {{BLOCK_TYPE_INFO, info}})));
        EXPECT_EQ(bird.GetBuild(), c.wantBuild);
        EXPECT_EQ(bird.GetVersion(), c.wantVersion);
        EXPECT_EQ(bird.GetSerialNumber(), c.wantSerial);
    }
    // With no records there is no info block, so every getter gives its empty value.
    BirdFile none = loadBytes(BirdWriter::Pack(rawPayload(0, {})));
    EXPECT_EQ(none.GetBuild(), 0u);
    EXPECT_EQ(none.GetVersion(), "");
    EXPECT_EQ(none.GetSerialNumber(), 0u);
}

TEST(BirdFile, ValidateModelPrefixRules) {
    BirdWriter w;
    w.AddInfo(1, "1", 1, "USBHub3p");
    BirdFile bird = loadBytes(w.Build());
    // Prefix rules: a shorter prefix and "" match, while a longer string, a trailing space or
    // different case does not.
    struct Case { const char* name; bool ok; } cases[] = {
        {"USBHub3p", true}, {"USBHub", true}, {"", true},
        {"USBHub3p+", false}, {"USBHub3p ", false}, {"usbhub", false}, {"Hub", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bird.ValidateModel(c.name), c.ok) << c.name;
    EXPECT_FALSE(bird.ValidateModel(nullptr));
}

TEST(BirdFile, ReplaceVectorChecksumOnlyAtAddressZero) {
    Bytes table(40, 0);
    // The words are stored little-endian. Entry 5 is left out of the sum, and the starting entry 7
    // is overwritten.
    uint32_t words[8] = {0x20001000, 0x101, 0x203, 0x305, 0x407, 0x12345678, 0x509, 0xFFFFFFFF};
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b)
            table[4 * i + b] = uint8_t(words[i] >> (8 * b));
    BirdWriter w;
    w.AddFirmware(0, table);
    w.AddFirmware(0x4000, table);
    // At address 0 but only 16 bytes, too short for the 32-byte table, so it stays as written.
    w.AddFirmware(0, Bytes(16, 1));
    BirdFile bird = loadBytes(w.Build());
    EXPECT_TRUE(bird.ReplaceVectorChecksum());
    auto fw = bird.FindBlocks(BLOCK_TYPE_FIRMWARE);
    uint32_t sum = words[0] + words[1] + words[2] + words[3] + words[4] + words[6];
    const unsigned char* e7 = fw[0].Image() + 28;
    uint32_t entry7 = e7[0] | (e7[1] << 8) | (e7[2] << 16) | (uint32_t(e7[3]) << 24);
    // The six summed entries plus entry 7 wrap to zero.
    EXPECT_EQ(entry7 + sum, 0u);
    EXPECT_EQ(Bytes(fw[1].Image(), fw[1].Image() + fw[1].ImageLength()), table);
    EXPECT_EQ(Bytes(fw[2].Image(), fw[2].Image() + fw[2].ImageLength()), Bytes(16, 1));
}

TEST(BirdFile, ValidateDataSearchesFirmwareContent) {
    Bytes image = pattern(100, 5);
    const unsigned char tail[] = {image[97], image[98], image[99]};
    const unsigned char middle[] = {image[40], image[41], image[42], image[43]};
    // The firmware's big-endian address bytes at the start of its content, which ValidateData
    // searches too.
    const unsigned char address[] = {0x00, 0x00, 0x30, 0x00};
    const unsigned char absent[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
    BirdWriter w;
    w.AddLoader(0, Bytes(absent, absent + sizeof(absent)));  // loaders are not searched
    w.AddFirmware(0x3000, image);
    BirdFile bird = loadBytes(w.Build());
    EXPECT_TRUE(bird.ValidateData(middle, sizeof(middle)));
    EXPECT_TRUE(bird.ValidateData(tail, sizeof(tail)));
    EXPECT_TRUE(bird.ValidateData(address, sizeof(address)));
    EXPECT_FALSE(bird.ValidateData(absent, sizeof(absent)));
    // A zero count never matches.
    EXPECT_FALSE(bird.ValidateData(absent, 0));
}

TEST(BirdFile, DumpBlocksPrintsHexAndText) {
    BirdWriter w;
    w.AddBlock(3, 0, Bytes{'A', 'B', 0x01});
    BirdFile bird = loadBytes(w.Build());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(bird.DumpBlocks(static_cast<BLOCK_TYPE>(3)));
    // Three bytes fit on one line. The first break prints an empty text column before "000000:",
    // then the hex, then the text with 0x01 shown as a space. The path is empty because the file
    // was loaded from memory.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "BIRDFILE: BLOCK DUMP []\n \r\n000000: 41 42 01  AB \n\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
