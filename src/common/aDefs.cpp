/*
 * Maps device model numbers to names through a fixed table searched in order; numbers not in it
 * give "Unknown".
 */
#include "aDefs.h"

namespace {

struct ModelRow {
    uint8_t model;
    const char* name;
};

constexpr ModelRow kModels[] = {
    {4, "Palomir"},   {5, "Quessa"},    {13, "Orvandel"}, {14, "Lirrak"},  {15, "Sendrow"},
    {16, "Kelvane"},  {17, "Trimmel"},  {18, "Yorrish"},  {19, "Dawnick"}, {20, "Felquin"},
    {21, "Marrowby"}, {22, "Gristane"}, {23, "Hollivar"}, {24, "Jessamor"}, {25, "Nimbrel"},
    {26, "Ulvarin"},  {27, "Wendrisk"},
};

}  // namespace

const char* aDefs_GetModelName(uint8_t model) {
    // Linear scan of seventeen rows; gaps such as 6 through 12 fall through to "Unknown".
    for (const auto& row : kModels) {
        if (row.model == model) return row.name;
    }
    return "Unknown";
}
