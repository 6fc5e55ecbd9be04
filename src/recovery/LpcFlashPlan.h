#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// How firmware blocks go into LPC17xx flash through the boot ROM: each copy
// from the RAM staging buffer writes 256, 512, 1024 or 4096 bytes to a
// 256-byte boundary, so the pieces of a block are chosen such that every
// copy holds only that block's bytes and erased padding (0xFF), never bytes
// of another block or anything past the flash. Checked as a whole before the
// chip is touched.
namespace lpcflash {

constexpr uint32_t FLASH_SIZE = 0x80000;
constexpr uint32_t PAGE = 256;

// One firmware block: its flash address and image length. Empty spans are
// ignored by every check.
struct Span {
    uint32_t address;
    uint32_t length;
};

// One copy to flash: the block's bytes [offset, offset + bytes), staged with
// erased padding up to copyLength and copied to the block's address + offset.
struct Piece {
    uint32_t offset;
    uint32_t bytes;
    uint32_t copyLength;
};

enum class Fault { None, Empty, Misaligned, PastFlash, Overlap };

// The first fault of the spans; *first (and *second for an overlap) name
// the spans at fault by index.
Fault check(const std::vector<Span>& spans, size_t* first, size_t* second);

// The copies that write span index of spans, which passed check().
std::vector<Piece> pieces(const std::vector<Span>& spans, size_t index);

}  // namespace lpcflash
