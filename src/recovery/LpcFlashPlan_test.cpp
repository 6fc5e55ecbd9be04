#include "LpcFlashPlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

using lpcflash::Fault;
using lpcflash::Span;

TEST(LpcFlashPlan, CheckNamesTheFirstFault) {
    struct Case {
        const char* name;
        std::vector<Span> spans;
        Fault fault;
        size_t first, second;
    } cases[] = {
        {"no blocks", {}, Fault::Empty, 0, 0},
        {"only empty blocks", {{0x100, 0}, {0x333, 0}}, Fault::Empty, 0, 0},
        {"blocks apart", {{0, 5196}, {0x1500, 512}, {0x7FF00, 256}}, Fault::None, 0, 0},
        // One ends exactly where the next begins, listed either way round.
        {"blocks that touch", {{0, 0x1500}, {0x1500, 512}, {0x1700, 256}}, Fault::None, 0, 0},
        {"blocks that touch, top first", {{0x1700, 256}, {0x1500, 512}, {0, 0x1500}}, Fault::None, 0, 0},
        {"mid-page start", {{0, 16}, {0x1080, 16}}, Fault::Misaligned, 1, 0},
        {"last byte past the flash", {{0x7FF00, 257}}, Fault::PastFlash, 0, 0},
        {"address wraps", {{0xFFFFFF00, 512}}, Fault::PastFlash, 0, 0},
        {"shared byte", {{0x1000, 4096}, {0, 4097}}, Fault::Overlap, 0, 1},
        {"empty block inside another", {{0, 4096}, {0x100, 0}}, Fault::None, 0, 0},
    };
    for (const Case& c : cases) {
        size_t first = 99, second = 99;
        EXPECT_EQ(lpcflash::check(c.spans, &first, &second), c.fault) << c.name;
        if (c.fault == Fault::Misaligned || c.fault == Fault::PastFlash) {
            EXPECT_EQ(first, c.first) << c.name;
        }
        if (c.fault == Fault::Overlap) {
            EXPECT_EQ(std::make_pair(first, second), std::make_pair(c.first, c.second)) << c.name;
        }
    }
}

// Whatever the layout, the copies of a block cover it in order, start on a
// page, take a size the ROM copies, and reach no other block's byte and
// nothing past the flash: given layouts, and random ones of blocks that
// touch or lie a few pages apart.
TEST(LpcFlashPlan, CopiesStayWithinTheirBlockAndTheFlash) {
    std::vector<std::vector<Span>> layouts = {
        {{0, 5196}, {0x1500, 512}},
        {{0x100, 1100}},
        {{0, 4096 * 3 + 4095}},
        {{0x7FD00, 600}},
        {{0x7F000, 4096}},
        {{0, 1}, {0x100, 1}, {0x200, 300}, {0x400, 1025}},
        {{0x10000, 40000}, {0x19D00, 700}},
        {{0x1000, 856}, {0x1400, 256}},  // the tail's copy ends where the next block begins
        {{0xF100, 4200}},                // a copy across two sectors of different sizes
    };
    std::mt19937 random(43);
    for (int round = 0; round < 500; ++round) {
        std::vector<Span> spans;
        uint32_t at = (random() % 16) * lpcflash::PAGE;
        while (at < lpcflash::FLASH_SIZE && spans.size() < 6) {
            const uint32_t length = 1 + random() % std::min<uint32_t>(20000, lpcflash::FLASH_SIZE - at);
            spans.push_back({at, length});
            at = (at + length + lpcflash::PAGE - 1) / lpcflash::PAGE * lpcflash::PAGE + (random() % 3) * lpcflash::PAGE;
        }
        std::shuffle(spans.begin(), spans.end(), random);
        layouts.push_back(spans);
    }
    for (const auto& spans : layouts) {
        ASSERT_EQ(lpcflash::check(spans, nullptr, nullptr), Fault::None);
        for (size_t i = 0; i < spans.size(); ++i) {
            uint32_t next = 0;
            uint32_t padding = 0;
            for (const auto& p : lpcflash::pieces(spans, i)) {
                const uint64_t at = static_cast<uint64_t>(spans[i].address) + p.offset;
                SCOPED_TRACE(testing::Message() << "block " << i << " at 0x" << std::hex << at);
                ASSERT_EQ(p.offset, next);
                EXPECT_TRUE(p.copyLength == 256 || p.copyLength == 512 || p.copyLength == 1024 || p.copyLength == 4096);
                EXPECT_LE(p.bytes, p.copyLength);
                EXPECT_GT(p.bytes, 0u);
                EXPECT_EQ(at % 256, 0u);
                EXPECT_LE(at + p.copyLength, lpcflash::FLASH_SIZE);
                for (size_t j = 0; j < spans.size(); ++j) {
                    if (j == i) continue;
                    EXPECT_TRUE(spans[j].address >= at + p.copyLength || spans[j].address + spans[j].length <= at)
                        << "reaches block " << j;
                }
                padding += p.copyLength - p.bytes;
                next = p.offset + p.bytes;
            }
            EXPECT_EQ(next, spans[i].length);
            // Padding crosses the line like data: a block's tail wastes less
            // than a page of it.
            EXPECT_LT(padding, 256u);
        }
    }
}

}  // namespace
