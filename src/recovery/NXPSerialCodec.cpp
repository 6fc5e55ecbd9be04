// The pure parts of the LPC ISP client: return codes, sector and copy
// arithmetic, and the boot ROM's UU encoding. Answers from the chip are
// untrusted, so every decoder here bounds itself by its input and output.
#include <cstdlib>
#include <initializer_list>

#include "Log.h"
#include "NXPSerial.h"

namespace {

struct Sector {
    unsigned int start;
    unsigned int size;
};

// The 512 KB LPC17xx layout: sixteen 4 KB sectors, then fourteen of 32 KB.
constexpr Sector sectorAt(unsigned int index) {
    return index < 16 ? Sector{index * 0x1000u, 0x1000u} : Sector{0x10000u + (index - 16) * 0x8000u, 0x8000u};
}

}  // namespace

const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",
    "INVALID_COMMAND",
    "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED",
    "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",
    "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",
    "BUSY",
    "PARAM_ERROR",
    "ADDR_ERROR",
    "ADDR_NOT_MAPPED",
    "CMD_LOCKED",
    "INVALID_CODE",
    "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",
    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

const unsigned int NXPSerialClass::BAUD_RATES[8] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

const char* NXPSerialClass::GetErrorText(const char* line) {
    if (!line) return ERROR_TEXT[MAX_ERROR];
    const long code = strtol(line, nullptr, 0);
    return code < 0 || code > MAX_ERROR ? ERROR_TEXT[MAX_ERROR] : ERROR_TEXT[code];
}

int NXPSerialClass::ResultCode(const char* line, size_t length) {
    if (!line) return -1;
    size_t end = length;
    while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
    size_t start = end;
    while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9' && end - start < 9) --start;
    if (start == end) return -1;
    int code = 0;
    for (size_t i = start; i < end; ++i) code = code * 10 + (line[i] - '0');
    return code;
}

unsigned int NXPSerialClass::CopyLength(unsigned int length) {
    for (unsigned int size : {256u, 512u, 1024u, 4096u})
        if (length <= size) return size;
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", length);
    return length;
}

unsigned int NXPSerialClass::SectorFromAddress(unsigned int address) {
    for (unsigned int i = 0; i < SECTOR_COUNT; ++i) {
        const Sector s = sectorAt(i);
        if (address >= s.start && address - s.start < s.size) return i;
    }
    return SECTOR_COUNT;
}

unsigned int NXPSerialClass::WAIT_TIME_MS(unsigned int bytes, unsigned int baud) {
    if (baud == 0) return 1;
    return static_cast<unsigned int>((static_cast<uint64_t>(bytes) * 9000 + 18000) / baud + 1);
}

unsigned int NXPSerialClass::sum(const unsigned char* data, unsigned int count) {
    unsigned int total = 0;
    for (unsigned int i = 0; data && i < count; ++i) total += data[i];
    return total;
}

char NXPSerialClass::uuchar(unsigned int value) {
    value &= 0x3F;
    return value == 0 ? '`' : static_cast<char>(value + 32);
}

unsigned int NXPSerialClass::uuencode(const unsigned char* data, unsigned int count, char* line) {
    if (!line) return 0;
    if (!data || count > MAX_BYTES_PER_LINE) count = data ? MAX_BYTES_PER_LINE : 0;
    unsigned int out = 0;
    line[out++] = uuchar(count);
    for (unsigned int i = 0; i < count; i += 3) {
        const unsigned int b0 = data[i];
        const unsigned int b1 = i + 1 < count ? data[i + 1] : 0;
        const unsigned int b2 = i + 2 < count ? data[i + 2] : 0;
        line[out++] = uuchar(b0 >> 2);
        line[out++] = uuchar(((b0 & 0x03) << 4) | (b1 >> 4));
        line[out++] = uuchar(((b1 & 0x0F) << 2) | (b2 >> 6));
        line[out++] = uuchar(b2 & 0x3F);
    }
    line[out] = '\0';
    return out;
}

unsigned int NXPSerialClass::uudecode(const char* line, size_t length, unsigned char* data, unsigned int size) {
    if (!line || !data) return 0;
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
    if (length == 0) return 0;
    auto six = [](char c) { return static_cast<unsigned int>((static_cast<unsigned char>(c) - 32) & 0x3F); };
    unsigned int want = six(line[0]);
    if (want > size) want = size;
    unsigned int stored = 0;
    for (size_t pos = 1; stored < want && pos + 4 <= length; pos += 4) {
        const unsigned int group =
            six(line[pos]) << 18 | six(line[pos + 1]) << 12 | six(line[pos + 2]) << 6 | six(line[pos + 3]);
        for (int shift = 16; shift >= 0 && stored < want; shift -= 8)
            data[stored++] = static_cast<unsigned char>(group >> shift);
    }
    return stored;
}
