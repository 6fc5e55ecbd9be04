// Feeds the BIRD reader whole files and, through the writer's packer, raw
// payloads (random bytes rarely form a valid zlib stream), then runs every
// operation that walks the parsed blocks.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "BirdFile.h"
#include "BirdWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    BirdFile bird;
    if (data[0] & 1) {
        BirdWriter::Bytes payload(data + 1, data + size);
        BirdWriter::Bytes file = BirdWriter::Pack(payload, BIRD_FILE_SIGNATURE, BIRD_FILE_VERSION, 1);
        bird.LoadFromMemory(file.data(), file.size());
    } else {
        bird.LoadFromMemory(data + 1, size - 1);
    }
    const unsigned int key[4] = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
    bird.GetBuild();
    bird.GetVersion();
    bird.GetSerialNumber();
    bird.GetModel();
    bird.ValidateModel("M");
    bird.ValidateData(data, size > 4 ? 4 : static_cast<unsigned>(size));
    bird.ReplaceSerialNumber(0x12345678);
    bird.ReplaceVectorChecksum();
    bird.DecodeFirmwareBlocks(key);
    for (const BirdBlock& b : bird.Blocks()) {
        if (b.length && b.data + b.length > bird.Payload() + bird.PayloadSize())
            __builtin_trap();
    }
    return 0;
}
