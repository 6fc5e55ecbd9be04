#include "LpcFlashPlan.h"

#include <algorithm>

namespace lpcflash {

namespace {

constexpr uint32_t kCopySizes[] = {4096, 1024, 512, 256};

uint64_t endOf(const Span& s) { return static_cast<uint64_t>(s.address) + s.length; }

// The smallest copy that holds length bytes.
uint32_t copyFor(uint32_t length) {
    uint32_t best = kCopySizes[0];
    for (uint32_t size : kCopySizes)
        if (size >= length) best = size;
    return best;
}

// The largest copy no longer than length (the smallest copy below that).
uint32_t copyWithin(uint32_t length) {
    for (uint32_t size : kCopySizes)
        if (size <= length) return size;
    return PAGE;
}

}  // namespace

Fault check(const std::vector<Span>& spans, size_t* first, size_t* second) {
    bool any = false;
    for (size_t i = 0; i < spans.size(); ++i) {
        if (!spans[i].length) continue;
        any = true;
        if (first) *first = i;
        if (spans[i].address % PAGE) return Fault::Misaligned;
        if (endOf(spans[i]) > FLASH_SIZE) return Fault::PastFlash;
        for (size_t j = 0; j < i; ++j) {
            if (!spans[j].length || spans[j].address >= endOf(spans[i]) || endOf(spans[j]) <= spans[i].address)
                continue;
            if (first) *first = j;
            if (second) *second = i;
            return Fault::Overlap;
        }
    }
    return any ? Fault::None : Fault::Empty;
}

std::vector<Piece> pieces(const std::vector<Span>& spans, size_t index) {
    std::vector<Piece> out;
    const Span& span = spans[index];
    uint32_t offset = 0;
    while (offset < span.length) {
        const uint32_t rest = span.length - offset;
        uint32_t copy = copyFor(std::min<uint32_t>(rest, kCopySizes[0]));
        // Padding costs line time like data: a short tail goes in smaller
        // copies rather than one mostly empty one. So every copy starts on
        // a page and the last one ends at the first page boundary after the
        // block; as other blocks and the end of the flash lie on page
        // boundaries, no copy reaches them.
        if (copy > rest && copy - rest >= PAGE)
            copy = copyWithin(rest);
        const uint32_t bytes = std::min(rest, copy);
        out.push_back({offset, bytes, copy});
        offset += bytes;
    }
    return out;
}

}  // namespace lpcflash
