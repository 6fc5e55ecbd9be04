/*
 * Reads a BIRD firmware container: a 6-byte header (a big-endian 32-bit signature and a 16-bit
 * version) followed by a zlib stream. Load reads the file into memory and passes it to
 * LoadFromMemory. That method inflates the payload with DecompressData, splits it with ScanBlocks
 * into BirdBlock records that point into the payload buffer, and reads the serial-number offsets.
 * The patch methods then change firmware images in that buffer in place, and the info getters
 * parse fixed 16-byte text fields. Because blocks alias m_payload, every path that replaces the
 * payload clears the blocks first.
 */
#include "BirdFile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <zlib.h>

#include "Log.h"
#include "aError.h"

namespace {

// Compressed payloads are refused once they would inflate past this factor.
constexpr uint64_t kInflateBound = 8;

// Big-endian, so the bytes 00 00 01 00 give 256. Used for the signature, block count, record
// lengths, addresses and offsets.
uint32_t getInt(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint16_t getShort(const unsigned char* p) { return uint16_t((p[0] << 8) | p[1]); }

// Words patched into an image are in the device's byte order.
uint32_t getLE32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Little-endian inverse of getLE32: 0x00AB12CD is stored as CD 12 AB 00.
void putLE32(unsigned char* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

bool fileExists(const char* path) {
    struct stat st;
    // A directory passes stat but cannot be read as a firmware file, so it is reported here as not
    // found.
    return path && stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

// The first n characters of a field as a terminated string.
std::string fieldText(const char* field, size_t n) {
    // strnlen stops at the first NUL or after n bytes, so a field filled to its full width without
    // a terminator is still read within bounds. Space padding is kept; the callers' parsing stops
    // at it.
    size_t len = strnlen(field, n);
    return std::string(field, len);
}

// True when [offset, offset + size) lies inside the image of a firmware block.
bool insideImage(const BirdBlock& block, uint32_t offset, uint32_t size) {
    // Computed in 64 bits so address plus length cannot wrap. For example, address 0xFFFFFFF0 with
    // a 64-byte image ends at 0x100000030, and offset + size is widened the same way.
    uint64_t start = block.address;
    uint64_t end = start + block.ImageLength();
    return offset >= start && uint64_t(offset) + size <= end;
}

}  // namespace

BirdFile::BirdFile() = default;

// A null path becomes empty, which fails the existence check in Load and so throws.
BirdFile::BirdFile(const char* path) : m_path(path ? path : "") {
    if (!Load())
        throw std::runtime_error("Failed to load bird data");
}

bool BirdFile::Load() {
    const char* path = m_path.c_str();
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path);
    if (!fileExists(path)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path);
        return false;
    }
    FILE* fh = fopen(path, "rb");
    if (!fh) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path);
        return false;
    }
    // ftell after seeking to the end gives the file size. A failed seek or tell leaves -1, which
    // is treated as an error.
    long end = -1;
    if (fseek(fh, 0, SEEK_END) == 0)
        end = ftell(fh);
    if (end < 0 || fseek(fh, 0, SEEK_SET) != 0) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", aErrIO, path);
        fclose(fh);
        return false;
    }
    size_t size = static_cast<size_t>(end);
    // At least one byte is allocated so an empty file still gets a valid buffer. fread then reads
    // nothing, and LoadFromMemory rejects the zero size.
    auto buffer = std::make_unique_for_overwrite<unsigned char[]>(size ? size : 1);
    size_t got = fread(buffer.get(), 1, size, fh);
    bool ok = false;
    if (ferror(fh)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", aErrIO, path);
    } else if (got < size) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", path, got, size);
    } else {
        ok = LoadFromMemory(buffer.get(), size);
    }
    fclose(fh);
    return ok;
}

bool BirdFile::LoadFromMemory(const unsigned char* file, size_t size) {
    // Parsed state is reset first, so a failed reload leaves no blocks or offsets from an earlier
    // file.
    m_blocks.clear();
    m_blockCount = 0;
    m_hasSerialBlock = false;
    m_serialOffset = m_descriptorOffset = 0;
    bool ok = false;
    // A file of exactly the 6 header bytes has nothing to inflate and fails here.
    if (!file || size <= BIRD_FILE_HEADER_SIZE) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - no payload in [%s]\n", m_path.c_str());
    } else {
        m_signature = getInt(file);
        m_version = getShort(file + 4);
        if (DecompressData(file + BIRD_FILE_HEADER_SIZE, size - BIRD_FILE_HEADER_SIZE)) {
            // Structural mismatches are logged by ScanBlocks and do not fail the load.
            ScanBlocks(m_payload.get(), m_payloadSize);
            FindSerialNumberOffsets();
            ok = true;
        }
    }
    // Runs after failure too, but then the blocks have been cleared, so the flag stays false. Only
    // a file that contains a serial-offsets block is marked as one needing a serial number.
    if (!FindBlocks(BLOCK_TYPE_SERIAL_OFFSETS).empty()) {
        m_hasSerialBlock = true;
        FindSerialNumberOffsets();
    }
    return ok;
}

bool BirdFile::DecompressData(const unsigned char* data, unsigned long length) {
    // Blocks of an earlier payload would dangle once it is released.
    m_blocks.clear();
    m_blockCount = 0;
    m_payloadSize = 0;
    // Output is limited to eight times the compressed length, capped to 32 bits, so 1000
    // compressed bytes may inflate to at most 8000. A larger result makes uncompress fail with
    // Z_BUF_ERROR (-5), and the load fails.
    uint64_t capacity = uint64_t(length) * kInflateBound;
    if (capacity > UINT32_MAX)
        capacity = UINT32_MAX;
    // The buffer is left uninitialised; only the first m_payloadSize bytes are read later.
    m_payload = std::make_unique_for_overwrite<unsigned char[]>(capacity ? capacity : 1);
    uLongf outLength = static_cast<uLongf>(capacity);
    // Null input is reported as a zlib stream error without calling zlib.
    int rc = data ? uncompress(m_payload.get(), &outLength, data, static_cast<uLong>(length)) : Z_STREAM_ERROR;
    if (rc != Z_OK) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", rc);
        return false;
    }
    // Set only on success, so a failed inflate leaves PayloadSize() at 0.
    m_payloadSize = static_cast<uint32_t>(outLength);
    return true;
}

// Payload layout: a 4-byte big-endian block count; then records, each one type/flags byte, a
// 4-byte big-endian length and that many content bytes; then a 4-byte checksum.
bool BirdFile::ScanBlocks(const unsigned char* payload, unsigned int size) {
    m_blockCount = 0;
    m_blocks.clear();
    m_checksum = 0;
    m_reportedCount = 0;
    if (!payload || size < 4) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 static_cast<int>(size) - 4);
        return false;
    }
    m_reportedCount = getInt(payload);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(m_reportedCount));
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    // Signed so that a last block reaching into the checksum shows as a deficit.
    int64_t remaining = int64_t(size) - 4;
    uint64_t pos = 4;
    bool cut = false;
    // remaining > 4 guarantees the 5 record header bytes, so uint64_t(remaining) - 5 below cannot
    // wrap. The pos < size test keeps record pointers inside the buffer.
    while (remaining > 4 && pos < size) {
        const unsigned char* record = payload + pos;
        uint32_t length = getInt(record + 1);
        // Content may use at most remaining - 5 bytes. With 13 bytes left, a record may hold up to
        // 8 content bytes, so a claimed length of 1000 is dropped.
        if (uint64_t(length) > uint64_t(remaining) - 5) {
            // A block running past the payload is dropped rather than shortened:
            // its content is not what its writer meant.
            Log::log(DEBUG_BirdFile, "BIRDFILE: Block of %u bytes at offset %llu runs past the payload\n", length,
                     static_cast<unsigned long long>(pos));
            cut = true;
            break;
        }
        BirdBlock block;
        // The low five bits are the type and the top three are the flags shifted down, so 0x65
        // gives type 5 and flags 3.
        block.type = record[0] & BIRD_FILE_TYPE_MASK;
        block.flags = uint8_t((record[0] & BIRD_FILE_FLAG_MASK) >> 5);
        block.length = length;
        // In normal use the payload is this object's own writable buffer, which is why the patch
        // methods may write through data.
        block.data = const_cast<unsigned char*>(record + 5);
        // Loader, firmware and loader-address blocks begin with a big-endian address.
        if ((block.type == BLOCK_TYPE_LOADER || block.type == BLOCK_TYPE_FIRMWARE ||
             block.type == BLOCK_TYPE_LOADER_ADDRESS) &&
            length >= 4)
            block.address = getInt(block.data);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags, static_cast<int>(length));
        if (block.type == BLOCK_TYPE_INFO) {
            for (uint32_t f = 0; f + BIRD_INFO_FIELD_SIZE <= length && f < BIRD_INFO_BLOCK_SIZE; f += BIRD_INFO_FIELD_SIZE)
                Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n", reinterpret_cast<const char*>(block.data + f));
        }
        pos += 5 + uint64_t(length);
        remaining -= 5 + int64_t(length);
        m_blocks.push_back(block);
        ++m_blockCount;
    }
    // After a cut, remaining still counts the dropped record and the checksum, so the size
    // mismatch below reports them.
    if (!cut) {
        if (remaining >= 4) {
            m_checksum = getInt(payload + pos);
            Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", m_checksum);
        }
        remaining -= 4;
    }
    bool clean = true;
    if (remaining != 0) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 static_cast<int>(remaining));
        clean = false;
    }
    if (m_blockCount != m_reportedCount) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 static_cast<int>(m_blockCount), static_cast<int>(m_reportedCount));
        clean = false;
    }
    return clean;
}

// The blocks are returned as copies, but their data pointers still alias the payload, so writes
// through them change this file's images.
std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
    std::vector<BirdBlock> found;
    for (const BirdBlock& b : m_blocks)
        if (b.type == type)
            found.push_back(b);
    return found;
}

// Only the first serial-offsets block is used. Both offsets are reset first, so a short or absent
// block leaves them at 0, which ReplaceSerialNumber treats as no place to write.
bool BirdFile::FindSerialNumberOffsets() {
    m_serialOffset = m_descriptorOffset = 0;
    if (m_blockCount == 0)
        return false;
    for (const BirdBlock& b : m_blocks) {
        if (b.type != BLOCK_TYPE_SERIAL_OFFSETS)
            continue;
        // A short block gives only the offsets it holds.
        if (b.length >= 4)
            m_serialOffset = getInt(b.data);
        if (b.length >= BIRD_SERIAL_BLOCK_SIZE)
            m_descriptorOffset = getInt(b.data + 4);
        Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
                 static_cast<int>(m_serialOffset), static_cast<int>(m_descriptorOffset));
        return true;
    }
    return false;
}

bool BirdFile::ReplaceSerialNumber(unsigned int serial) {
    char digits[9];
    // Eight uppercase hex digits with leading zeros: 0x00AB12CD gives "00AB12CD".
    snprintf(digits, sizeof(digits), "%08X", serial);
    bool wordWritten = false;
    bool descriptorWritten = false;
    for (BirdBlock& b : m_blocks) {
        if (b.type != BLOCK_TYPE_FIRMWARE || b.ImageLength() == 0)
            continue;
        unsigned char* image = b.Image();
        // The offsets are device addresses. Subtracting the block's load address gives the
        // position in the image, so offset 0x1008 in an image loaded at 0x1000 is byte 8. Every
        // firmware block that contains the address is patched.
        if (m_serialOffset != 0 && insideImage(b, m_serialOffset, 4)) {
            unsigned char* word = image + (m_serialOffset - b.address);
            Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n", getLE32(word), serial);
            putLE32(word, serial);
            wordWritten = true;
        }
        if (m_descriptorOffset != 0 && insideImage(b, m_descriptorOffset, 16)) {
            unsigned char* text = image + (m_descriptorOffset - b.address);
            // Only the even bytes are set, the low bytes of 16-bit characters. The odd bytes keep
            // their values, which is why the range check covers 16 bytes for 8 digits.
            for (int i = 0; i < 8; ++i)
                text[2 * i] = static_cast<unsigned char>(digits[i]);
            descriptorWritten = true;
        }
    }
    // Success only when every place the file names was written: an image sent
    // with its generic serial number would look personalised but is not.
    if (m_serialOffset == 0 && m_descriptorOffset == 0)
        return false;
    return (m_serialOffset == 0 || wordWritten) && (m_descriptorOffset == 0 || descriptorWritten);
}

bool BirdFile::DecodeFirmwareBlocks(const unsigned int* key) {
    if (!key)
        return false;
    unsigned char stream[16];
    // The key's four words are laid out big-endian into a 16-byte stream.
    for (int w = 0; w < 4; ++w) {
        stream[4 * w] = uint8_t(key[w] >> 24);
        stream[4 * w + 1] = uint8_t(key[w] >> 16);
        stream[4 * w + 2] = uint8_t(key[w] >> 8);
        stream[4 * w + 3] = uint8_t(key[w]);
    }
    for (BirdBlock& b : m_blocks) {
        if (b.type != BLOCK_TYPE_FIRMWARE)
            continue;
        unsigned char* image = b.Image();
        // Restarts at 0 for each block, so each firmware block decodes independently of the
        // others.
        unsigned char previous = 0;
        for (uint32_t i = 0; i < b.ImageLength(); ++i) {
            // Each byte is XORed with the stream byte at i mod 16 and with the previous decoded
            // byte, so bytes must be processed in order from the start of the image.
            unsigned char decoded = image[i] ^ stream[i % 16] ^ previous;
            image[i] = decoded;
            previous = decoded;
        }
    }
    return true;
}

bool BirdFile::ReplaceVectorChecksum() {
    // The first eight 32-bit entries of the image at address 0.
    constexpr uint32_t kVectorTableBytes = 8 * 4;
    for (BirdBlock& b : m_blocks) {
        // An image too short for the table has no entry 7 to patch.
        if (b.type != BLOCK_TYPE_FIRMWARE || b.address != 0 || b.ImageLength() < kVectorTableBytes)
            continue;
        unsigned char* table = b.Image();
        uint32_t sum = 0;
        // Entries 0 to 4 and 6 are summed with wrap-around, and entry 5 is left out. Entry 7
        // becomes the two's complement, so the six entries plus entry 7 total 0 mod 2^32; a sum of
        // 0x10 gives 0xFFFFFFF0.
        for (int entry : {0, 1, 2, 3, 4, 6})
            sum += getLE32(table + 4 * entry);
        uint32_t value = 0u - sum;
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n", getLE32(table + 28), value);
        putLE32(table + 28, value);
    }
    return true;
}

const char* BirdFile::infoField(unsigned index) const {
    for (const BirdBlock& b : m_blocks) {
        if (b.type != BLOCK_TYPE_INFO)
            continue;
        // Fields are 16 bytes each, so index 2 starts at byte 32 and needs a block of at least 48
        // bytes. Only the first info block is consulted, even when it is too short.
        uint32_t start = index * BIRD_INFO_FIELD_SIZE;
        if (uint64_t(start) + BIRD_INFO_FIELD_SIZE > b.length)
            return nullptr;
        return reinterpret_cast<const char*>(b.data + start);
    }
    return nullptr;
}

unsigned int BirdFile::GetSerialNumber() const {
    const char* field = infoField(2);
    if (!field)
        return 0;
    // Only eight characters are parsed as hex, and strtoul stops at the first non-hex one:
    // "12G45678" gives 0x12, and no digits gives 0.
    std::string text = fieldText(field, 8);
    return static_cast<unsigned int>(strtoul(text.c_str(), nullptr, 16));
}

unsigned int BirdFile::GetBuild() const {
    const char* field = infoField(0);
    if (!field)
        return 0;
    // Decimal from at most 15 characters, so "12x" gives 12.
    std::string text = fieldText(field, 15);
    return static_cast<unsigned int>(strtoul(text.c_str(), nullptr, 10));
}

std::string BirdFile::GetVersion() const {
    const char* field = infoField(1);
    if (!field)
        return std::string();
    std::string text = fieldText(field, 15);
    // The version ends at the first space, so "2.12.4 beta" gives "2.12.4". Reading only 15
    // characters drops the last character of a value that fills the field.
    size_t space = text.find(' ');
    return space == std::string::npos ? text : text.substr(0, space);
}

std::string BirdFile::GetModel() const {
    const char* field = infoField(3);
    if (!field)
        return std::string();
    std::string text = fieldText(field, BIRD_INFO_FIELD_SIZE);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

bool BirdFile::ValidateModel(const char* model) const {
    if (!model || !infoField(3))
        return false;
    std::string field = GetModel();
    size_t n = strlen(model);
    // Prefix match on the trimmed model. "USBHub" matches "USBHub3p" and an empty string matches
    // any present field, while a longer string or different case does not.
    if (n > field.size() || field.compare(0, n, model) != 0)
        return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", field.c_str(), model);
    return true;
}

bool BirdFile::ValidateData(const unsigned char* pattern, unsigned int count) const {
    Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", m_path.c_str());
    bool found = false;
    if (pattern && count > 0) {
        for (const BirdBlock& b : m_blocks) {
            // Skipping count > b.length also keeps b.length - count from wrapping. The search
            // covers the whole content, including the 4 address bytes, and continues after a match
            // so every position is logged.
            if (b.type != BLOCK_TYPE_FIRMWARE || count > b.length)
                continue;
            // The last start position counts too, so a pattern ending the block is found.
            for (uint32_t pos = 0; pos <= b.length - count; ++pos) {
                if (memcmp(b.data + pos, pattern, count) == 0) {
                    Log::log(DEBUG_BirdFile, "Found data at %d\n", static_cast<int>(pos));
                    found = true;
                }
            }
        }
    }
    Log::log(DEBUG_BirdFile, "\n");
    return found;
}

bool BirdFile::DumpBlocks(BLOCK_TYPE type) const {
    // Standard error, so that it never mixes with machine-readable output.
    fprintf(stderr, "BIRDFILE: BLOCK DUMP [%s]\n", m_path.c_str());
    for (const BirdBlock& b : m_blocks) {
        if (b.type != type)
            continue;
        std::string text;
        for (uint32_t i = 0; i < b.length; ++i) {
            // Starts a new line with an offset every 50 bytes. The text column of the previous
            // line is printed just before the break, so the first line begins with an empty
            // column.
            if (i % 50 == 0) {
                fprintf(stderr, " %s\r\n%06d: ", text.c_str(), static_cast<int>(i));
                text.clear();
            }
            unsigned char c = b.data[i];
            fprintf(stderr, "%02X ", c);
            // Non-printable bytes show as spaces, so the text column stays aligned with the hex.
            text += isprint(c) ? static_cast<char>(c) : ' ';
        }
        fprintf(stderr, " %s\n", text.c_str());
    }
    fprintf(stderr, "\n");
    return true;
}

bool BirdFile::VerifyFile(const char* path) {
    FILE* fh = path ? fopen(path, "rb") : nullptr;
    if (!fh) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path ? path : "");
        return false;
    }
    unsigned char header[BIRD_FILE_HEADER_SIZE];
    size_t got = fread(header, 1, sizeof(header), fh);
    fclose(fh);
    // A file shorter than the header gives got < 6, which VerifyHeader rejects.
    return VerifyHeader(header, got);
}

bool BirdFile::VerifyHeader(const unsigned char* file, size_t size) {
    // Each version byte is tested separately, so versions 0x0100 and 0x0001 both fail.
    return file && size >= BIRD_FILE_HEADER_SIZE && memcmp(file, BIRD_FILE_SIGNATURE, 4) == 0 && file[4] != 0 &&
           file[5] != 0;
}
