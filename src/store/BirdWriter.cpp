/*
 * Serializes typed blocks into one buffer and turns it into a compressed file image. Each Add
 * method encodes its fields big-endian and passes them to AddBlock, which appends a tag byte, a
 * 4-byte length and the content to m_blocks and counts the block. Payload frames the blocks with
 * the count and a CRC-32, Build compresses that through Pack, and Write stores the image with
 * AtomicFile_Write. None of these three changes the collected blocks, so they can be called again.
 */
#include "BirdWriter.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <zlib.h>

#include "AtomicFile.h"

namespace {

// Largest accepted ratio of payload size to compressed size; Build lowers the compression level
// until the ratio holds.
constexpr uint64_t kInflateBound = 8;

void putInt(BirdWriter::Bytes& out, uint32_t v) {
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// Always writes exactly BIRD_INFO_FIELD_SIZE bytes: longer text is cut and shorter text is padded
// with spaces, so each field sits at a fixed offset.
void putField(BirdWriter::Bytes& out, const std::string& text) {
    for (size_t i = 0; i < BIRD_INFO_FIELD_SIZE; ++i)
        out.push_back(i < text.size() ? static_cast<unsigned char>(text[i]) : ' ');
}

}  // namespace

void BirdWriter::AddBlock(uint8_t type, uint8_t flags, const Bytes& content) {
    // The length is stored in four bytes, so larger content is refused before anything is
    // appended.
    if (content.size() > UINT32_MAX)
        throw std::length_error("BIRD block too large");
    // Flags are shifted up five bits, so flag bit 0 lands on bit 5; bits falling outside
    // BIRD_FILE_FLAG_MASK are dropped.
    m_blocks.push_back(uint8_t((type & BIRD_FILE_TYPE_MASK) | ((flags << 5) & BIRD_FILE_FLAG_MASK)));
    putInt(m_blocks, static_cast<uint32_t>(content.size()));
    m_blocks.insert(m_blocks.end(), content.begin(), content.end());
    ++m_count;
}

void BirdWriter::AddLoader(uint32_t address, const Bytes& image, uint8_t flags) {
    Bytes content;
    content.reserve(image.size() + 4);
    putInt(content, address);
    content.insert(content.end(), image.begin(), image.end());
    AddBlock(BLOCK_TYPE_LOADER, flags, content);
}

void BirdWriter::AddFirmware(uint32_t address, const Bytes& image, uint8_t flags) {
    Bytes content;
    content.reserve(image.size() + 4);
    putInt(content, address);
    content.insert(content.end(), image.begin(), image.end());
    AddBlock(BLOCK_TYPE_FIRMWARE, flags, content);
}

void BirdWriter::AddSerialOffsets(uint32_t serialOffset, uint32_t descriptorOffset) {
    Bytes content;
    putInt(content, serialOffset);
    putInt(content, descriptorOffset);
    AddBlock(BLOCK_TYPE_SERIAL_OFFSETS, 0, content);
}

void BirdWriter::AddInfo(uint32_t build, const std::string& version, uint32_t serial, const std::string& model) {
    char number[32];
    Bytes content;
    // The build number is written in decimal and the serial as eight uppercase hex digits, so
    // 0x1A2B becomes "00001A2B".
    snprintf(number, sizeof(number), "%u", build);
    putField(content, number);
    putField(content, version);
    snprintf(number, sizeof(number), "%08X", serial);
    putField(content, number);
    putField(content, model);
    AddBlock(BLOCK_TYPE_INFO, 0, content);
}

void BirdWriter::AddLoaderAddress(uint32_t address) {
    Bytes content;
    putInt(content, address);
    AddBlock(BLOCK_TYPE_LOADER_ADDRESS, 0, content);
}

uint32_t BirdWriter::PayloadChecksum(const unsigned char* data, size_t length) {
    // crc32 takes a uInt length, so long buffers are fed in pieces of at most UINT32_MAX bytes,
    // each continuing the running CRC.
    uLong crc = crc32(0L, Z_NULL, 0);
    while (length > 0) {
        uInt chunk = length > UINT32_MAX ? UINT32_MAX : static_cast<uInt>(length);
        crc = crc32(crc, data, chunk);
        data += chunk;
        length -= chunk;
    }
    return static_cast<uint32_t>(crc);
}

BirdWriter::Bytes BirdWriter::Payload() const {
    Bytes payload;
    payload.reserve(m_blocks.size() + 8);
    putInt(payload, static_cast<uint32_t>(m_count));
    payload.insert(payload.end(), m_blocks.begin(), m_blocks.end());
    // The checksum is computed before it is appended, so it covers the count and the blocks but
    // not itself.
    putInt(payload, PayloadChecksum(payload.data(), payload.size()));
    return payload;
}

BirdWriter::Bytes BirdWriter::Pack(const Bytes& payload, const char signature[4], uint16_t version, int level) {
    // The buffer is sized for the worst case after the header; compress2 puts the real size in
    // bound, and the buffer is trimmed to that size.
    uLongf bound = compressBound(static_cast<uLong>(payload.size()));
    Bytes file(BIRD_FILE_HEADER_SIZE + bound);
    memcpy(file.data(), signature, 4);
    file[4] = uint8_t(version >> 8);
    file[5] = uint8_t(version);
    int rc = compress2(file.data() + BIRD_FILE_HEADER_SIZE, &bound, payload.data(),
                       static_cast<uLong>(payload.size()), level);
    if (rc != Z_OK)
        throw std::runtime_error("BIRD payload compression failed");
    file.resize(BIRD_FILE_HEADER_SIZE + bound);
    return file;
}

BirdWriter::Bytes BirdWriter::Build() const {
    Bytes payload = Payload();
    Bytes file;
    // Level 0 stores the data, so the last try always fits the bound.
    for (int level : {Z_BEST_COMPRESSION, Z_DEFAULT_COMPRESSION, Z_BEST_SPEED, Z_NO_COMPRESSION}) {
        file = Pack(payload, BIRD_FILE_SIGNATURE, BIRD_FILE_VERSION, level);
        // A 1000-byte payload compressed to 100 bytes fails (1000 > 800) and is retried at the
        // next level; compressed to 125 bytes it passes. If no level passes, the last try is kept.
        if (payload.size() <= kInflateBound * (file.size() - BIRD_FILE_HEADER_SIZE))
            break;
    }
    return file;
}

aErr BirdWriter::Write(const std::string& path) const {
    // The image is rebuilt on every call, and a compression failure throws rather than returning
    // an error code.
    Bytes file = Build();
    return AtomicFile_Write(path, file.data(), file.size());
}
