#pragma once
#include <cstdint>

#include "ErrorWatch.h"

// Passes everything on, and turns the fraction done of the block in hand
// into bytes done of the whole transfer, so a reader of the steps sees one
// count across the blocks.
class BlockProgress : public ErrorWatch {
public:
    BlockProgress(UpdaterDisplayInterface& display, unsigned blocks, uint64_t total)
        : ErrorWatch(display), m_blocks(blocks), m_total(total) {}

    // The block now sent: its number from 1, the bytes before it and its length.
    void block(unsigned number, uint64_t before, uint64_t length) {
        m_number = number;
        m_before = before;
        m_length = length;
    }

    void update_progress(double fraction, const char* label) override {
        ErrorWatch::update_progress(fraction, label);
        if (fraction < 0.0 || fraction != fraction)
            fraction = 0.0;
        if (fraction > 1.0)
            fraction = 1.0;
        progress_step(m_number, m_blocks, m_before + static_cast<uint64_t>(fraction * static_cast<double>(m_length)),
                      m_total);
    }

private:
    unsigned m_blocks;
    uint64_t m_total;
    unsigned m_number = 0;
    uint64_t m_before = 0;
    uint64_t m_length = 0;
};
