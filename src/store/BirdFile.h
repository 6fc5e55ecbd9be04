#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#define BIRD_FILE_SIGNATURE "bird"
#define BIRD_FILE_VERSION 0x0101
#define BIRD_FILE_TYPE_MASK 0x1F
#define BIRD_FILE_FLAG_MASK 0xE0
#define BIRD_FILE_HEADER_SIZE 6
#define BIRD_INFO_FIELD_SIZE 16
#define BIRD_INFO_BLOCK_SIZE (4 * BIRD_INFO_FIELD_SIZE)
#define BIRD_SERIAL_BLOCK_SIZE 8

enum BLOCK_TYPE : uint8_t {
    BLOCK_TYPE_LOADER = 0,
    BLOCK_TYPE_FIRMWARE = 1,
    BLOCK_TYPE_SERIAL_OFFSETS = 2,
    BLOCK_TYPE_INFO = 4,
    BLOCK_TYPE_LOADER_ADDRESS = 5,
};

// One block record of a payload. data points into the owning BirdFile's
// payload (for loader and firmware blocks at the address bytes, so the image
// starts 4 bytes further on) and is valid as long as that file lives.
struct BirdBlock {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t length = 0;
    uint32_t address = 0;
    unsigned char* data = nullptr;

    // Bytes of the loader or firmware image after the load address; 0 for a
    // block too short to hold an address.
    uint32_t ImageLength() const { return length >= 4 ? length - 4 : 0; }
    unsigned char* Image() const { return data ? data + 4 : nullptr; }
};

// A loaded BIRD firmware file. The file on disk is never changed; patches act
// on the loaded payload only. Move-only: the blocks point into the payload,
// which moves with the object.
class BirdFile {
public:
    BirdFile();
    // Loads path; throws std::runtime_error("Failed to load bird data") on failure.
    explicit BirdFile(const char* path);
    BirdFile(BirdFile&&) noexcept = default;
    BirdFile& operator=(BirdFile&&) noexcept = default;
    BirdFile(const BirdFile&) = delete;
    BirdFile& operator=(const BirdFile&) = delete;

    bool Load();
    // Loads a whole file image (header and compressed payload) held in memory.
    bool LoadFromMemory(const unsigned char* file, size_t size);
    bool DecompressData(const unsigned char* data, unsigned long length);
    // Parses payload into blocks; the blocks point into payload, so it must be
    // this file's own payload buffer or outlive every use of the blocks.
    // False when the payload did not parse cleanly; the blocks found stay.
    bool ScanBlocks(const unsigned char* payload, unsigned int size);
    std::vector<BirdBlock> FindBlocks(BLOCK_TYPE type) const;
    bool FindSerialNumberOffsets();

    bool ReplaceSerialNumber(unsigned int serial);
    bool DecodeFirmwareBlocks(const unsigned int* key);
    bool ReplaceVectorChecksum();

    unsigned int GetSerialNumber() const;
    unsigned int GetBuild() const;
    std::string GetVersion() const;
    // The info block's model field without its padding; empty when absent.
    std::string GetModel() const;
    bool HasInfo() const { return infoField(0) != nullptr; }

    bool ValidateSerialNumber(unsigned int serial) const { return serial == GetSerialNumber(); }
    bool ValidateModel(const char* model) const;
    bool ValidateData(const unsigned char* pattern, unsigned int count) const;
    bool DumpBlocks(BLOCK_TYPE type) const;

    // The header test that a stored file must pass: signature "bird" and both
    // format version bytes non-zero. VerifyFile applies it to a file's first bytes.
    static bool VerifyHeader(const unsigned char* file, size_t size);
    static bool VerifyFile(const char* path);

    const std::string& Path() const { return m_path; }
    uint32_t Signature() const { return m_signature; }
    uint16_t FormatVersion() const { return m_version; }
    uint32_t Checksum() const { return m_checksum; }
    unsigned int BlockCount() const { return m_blockCount; }
    // The count the payload claims, which may differ from BlockCount().
    uint32_t ReportedBlockCount() const { return m_reportedCount; }
    const std::vector<BirdBlock>& Blocks() const { return m_blocks; }
    // True for a generic image that must be personalised with ReplaceSerialNumber.
    bool HasSerialBlock() const { return m_hasSerialBlock; }
    uint32_t SerialNumberOffset() const { return m_serialOffset; }
    uint32_t DescriptorOffset() const { return m_descriptorOffset; }
    const unsigned char* Payload() const { return m_payload.get(); }
    uint32_t PayloadSize() const { return m_payloadSize; }

private:
    // Start of info field index (0 build, 1 version, 2 serial, 3 model) of the
    // first info block, or null when that block is too short to hold it.
    const char* infoField(unsigned index) const;

    std::string m_path;
    uint32_t m_signature = 0;
    uint16_t m_version = 0;
    uint32_t m_checksum = 0;
    unsigned int m_blockCount = 0;
    uint32_t m_reportedCount = 0;
    std::vector<BirdBlock> m_blocks;
    bool m_hasSerialBlock = false;
    uint32_t m_serialOffset = 0;
    uint32_t m_descriptorOffset = 0;
    std::unique_ptr<unsigned char[]> m_payload;
    uint32_t m_payloadSize = 0;
};
