#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "aError.h"

// Builds BIRD files: blocks are collected in the order they are added, then
// packed into the payload (count, blocks, checksum), compressed and given the
// 6-byte header.
class BirdWriter {
public:
    using Bytes = std::vector<unsigned char>;

    // Loader and firmware images are preceded by their big-endian load address.
    void AddLoader(uint32_t address, const Bytes& image, uint8_t flags = 0);
    void AddFirmware(uint32_t address, const Bytes& image, uint8_t flags = 0);
    // Marks the image as generic: where the serial-number word and the first
    // character of the UTF-16 serial-number descriptor sit in device memory.
    void AddSerialOffsets(uint32_t serialOffset, uint32_t descriptorOffset);
    // Four space-padded 16-byte fields; longer texts are cut to 16 bytes.
    void AddInfo(uint32_t build, const std::string& version, uint32_t serial, const std::string& model);
    void AddLoaderAddress(uint32_t address);
    // Any block as it stands; type and flags are masked into one byte.
    void AddBlock(uint8_t type, uint8_t flags, const Bytes& content);

    size_t BlockCount() const { return m_count; }

    // Count, blocks and checksum, uncompressed.
    Bytes Payload() const;
    // The whole file image, compressed no further than a reader accepts: a
    // payload may inflate to at most eight times its compressed size, so very
    // regular images are stored with less compression.
    Bytes Build() const;
    // Writes the file atomically (a temporary file renamed over path).
    aErr Write(const std::string& path) const;

    // Compresses any payload and prefixes a header: for files whose payload or
    // header is deliberately not what Payload() would give.
    static Bytes Pack(const Bytes& payload, const char signature[4] = BIRD_FILE_SIGNATURE,
                      uint16_t version = BIRD_FILE_VERSION, int level = 9);
    // The checksum written at the end of a payload: CRC-32 of the bytes before it.
    static uint32_t PayloadChecksum(const unsigned char* data, size_t length);

private:
    Bytes m_blocks;
    size_t m_count = 0;
};
