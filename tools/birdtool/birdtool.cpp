// birdtool: makes BIRD firmware files from loader and firmware images.
//
//   birdtool -o OUT.bird --firmware FILE[@ADDR] [--firmware FILE[@ADDR]]...
//            [--loader FILE[@ADDR]] [--loader-address ADDR]
//            [--build N] [--version TEXT] [--serial HEX] [--model NAME]
//            [--serial-offset ADDR --descriptor-offset ADDR] [--flags N]
//            [--fingerprint W0,W1,W2,W3]
//
// Blocks are written in this order: info, serial offsets, loader address,
// loader, firmware images (in command-line order). Addresses and numbers
// accept decimal or 0x-prefixed hexadecimal. --serial-offset and
// --descriptor-offset make a generic image that the updater personalises with
// each device's serial number; either may be 0 to leave that place out.
// --embed-info OFFSET writes the firmware-info record that the simulated
// device reads after a reboot into the first firmware image at OFFSET.
// --fingerprint encodes every firmware image for the chip with that boot-ROM
// identifier, as images for recovery through an LPC boot ROM travel.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "aDefs.h"
#include "aVersion.h"

namespace {

// One --firmware or --loader argument split into file name and load address; the address stays 0
// when the argument has no @ part.
struct Image {
    std::string file;
    uint32_t address = 0;
};

void usage(FILE* out) {
    fputs("usage: birdtool -o OUT.bird --firmware FILE[@ADDR]... [options]\n"
          "  -o, --output FILE            BIRD file to write (replaced atomically)\n"
          "  -f, --firmware FILE[@ADDR]   firmware image and its load address (default 0); repeatable\n"
          "  -l, --loader FILE[@ADDR]     loader image and its load address (default 0)\n"
          "  -a, --loader-address ADDR    address at which a recovery loader is started\n"
          "  -b, --build N                build number (default 0)\n"
          "  -v, --version TEXT           version text, at most 16 characters (default 0.0.0)\n"
          "  -s, --serial HEX             serial number in the info block (default 00000000)\n"
          "  -m, --model NAME             model name, at most 16 characters\n"
          "      --serial-offset ADDR     device address of the serial-number word (generic image)\n"
          "      --descriptor-offset ADDR device address of the UTF-16 serial-number descriptor\n"
          "      --flags N                flags (0-7) given to every loader and firmware block\n"
          "      --no-info                leave out the info block\n"
          "      --embed-info OFFSET      write build, version and model into the first firmware\n"
          "                               image at byte OFFSET (\"VLFWINFO\", build and packed\n"
          "                               version big-endian, model number: 17 bytes)\n"
          "      --fingerprint W0,W1,W2,W3  encode every firmware image for the chip with this\n"
          "                               boot-ROM identifier (hexadecimal words)\n"
          "  -h, --help                   this text\n",
          out);
}

// Accepts one whole unsigned 32-bit number. With the default base 0, strtoull takes 0x as
// hexadecimal and a leading 0 as octal, so "010" reads as 8. "4294967296" fails the UINT32_MAX
// check, and "12k" fails because end must reach the terminator.
bool parseNumber(const char* text, uint32_t* value, int base = 0) {
    if (!text || !*text)
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text, &end, base);
    // A leading minus is refused on its own because strtoull negates in unsigned arithmetic, so
    // "-0" would otherwise pass as 0.
    if (errno != 0 || *end != '\0' || v > UINT32_MAX || text[0] == '-')
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool parseImage(const char* arg, Image* image) {
    std::string text(arg);
    // The last @ splits name from address, so "dir@2/fw.bin@0x800" keeps the first @ in the name.
    // Without any @, substr(0, npos) takes the whole text. "fw.bin@" fails because parseNumber
    // refuses an empty string, and "@0x800" fails for its empty name.
    size_t at = text.rfind('@');
    image->file = text.substr(0, at);
    if (at != std::string::npos && !parseNumber(text.c_str() + at + 1, &image->address))
        return false;
    return !image->file.empty();
}

// Replaces bytes with the whole file; only a failed open or a stream error returns false, so an
// empty file gives an empty image and succeeds.
bool readImage(const std::string& file, BirdWriter::Bytes* bytes) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The record a firmware image carries so that a device can report the
// build, version and model it runs: marker, build and packed version
// (big-endian), model number.
bool infoRecord(uint32_t build, const std::string& version, const std::string& model, BirdWriter::Bytes* record) {
    unsigned major = 0, minor = 0, patch = 0;
    char tail = 0;
    // The %c probe catches text after PATCH: "1.2.3" converts three fields, "1.2.3-rc" converts
    // four and is refused, as are parts above 255 that would not fit a byte.
    if (sscanf(version.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &tail) != 3 || major > 255 || minor > 255 ||
        patch > 255)
        return false;
    int number = -1;
    // Takes the first model number from 0 to 255 whose name matches; the name Unknown is never
    // accepted, and a model with no match fails.
    for (int m = 0; m < 256 && number < 0; ++m)
        if (model == aDefs_GetModelName(static_cast<uint8_t>(m)) && model != "Unknown")
            number = m;
    if (number < 0)
        return false;
    const uint32_t packed = aVersion_Pack(static_cast<uint8_t>(major), static_cast<uint8_t>(minor),
                                          static_cast<uint8_t>(patch));
    const char marker[] = "VLFWINFO";
    record->assign(marker, marker + 8);
    // Build, then packed version, each as four bytes most significant first, so build 5 adds 00 00
    // 00 05; with the 8 marker bytes and the model byte the record is 17 bytes.
    for (uint32_t word : {build, packed})
        for (int shift = 24; shift >= 0; shift -= 8)
            record->push_back(static_cast<unsigned char>(word >> shift));
    record->push_back(static_cast<unsigned char>(number));
    return true;
}

// Needs exactly four hexadecimal fields: a comma must follow each of the first three and none the
// fourth, so "1,2,3" and "1,2,3,4,5" both fail, and an empty field in "1,,3,4" fails in
// parseNumber.
bool parseFingerprint(const char* text, uint32_t words[4]) {
    std::string rest = text;
    for (int i = 0; i < 4; ++i) {
        const size_t comma = rest.find(',');
        if ((comma == std::string::npos) != (i == 3) || !parseNumber(rest.substr(0, comma).c_str(), &words[i], 16))
            return false;
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    return true;
}

// The inverse of BirdFile::DecodeFirmwareBlocks: each byte is XORed with the
// key's big-endian bytes in turn and with the plain byte before it.
void encodeImage(BirdWriter::Bytes& image, const uint32_t key[4]) {
    // Spreads the key into a 16-byte stream, most significant byte first: key[0] = 0x11223344
    // fills stream[0..3] with 11 22 33 44, and image byte i uses stream[i % 16].
    unsigned char stream[16];
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b)
            stream[4 * w + b] = static_cast<unsigned char>(key[w] >> (24 - 8 * b));
    unsigned char previous = 0;
    for (size_t i = 0; i < image.size(); ++i) {
        const unsigned char plain = image[i];
        // The chain value is the previous plain byte, not the encoded one: with stream bytes 11
        // and 22, plain 00 01 becomes 11, then 01 ^ 22 ^ 00 = 23.
        image[i] = plain ^ stream[i % 16] ^ previous;
        previous = plain;
    }
}

// Prints one prefixed diagnostic and returns exit status 1, so callers return it from main
// directly; the format must take exactly one string.
int fail(const char* format, const char* arg) {
    fprintf(stderr, "birdtool: ");
    fprintf(stderr, format, arg);
    fputc('\n', stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Long-only option codes start at 1000 so they cannot collide with the character codes
    // getopt_long returns for short options.
    enum { OPT_SERIAL_OFFSET = 1000, OPT_DESCRIPTOR_OFFSET, OPT_FLAGS, OPT_NO_INFO, OPT_EMBED_INFO, OPT_FINGERPRINT };
    static const option options[] = {
        {"output", required_argument, nullptr, 'o'},
        {"firmware", required_argument, nullptr, 'f'},
        {"loader", required_argument, nullptr, 'l'},
        {"loader-address", required_argument, nullptr, 'a'},
        {"build", required_argument, nullptr, 'b'},
        {"version", required_argument, nullptr, 'v'},
        {"serial", required_argument, nullptr, 's'},
        {"model", required_argument, nullptr, 'm'},
        {"serial-offset", required_argument, nullptr, OPT_SERIAL_OFFSET},
        {"descriptor-offset", required_argument, nullptr, OPT_DESCRIPTOR_OFFSET},
        {"flags", required_argument, nullptr, OPT_FLAGS},
        {"no-info", no_argument, nullptr, OPT_NO_INFO},
        {"embed-info", required_argument, nullptr, OPT_EMBED_INFO},
        {"fingerprint", required_argument, nullptr, OPT_FINGERPRINT},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::string output;
    std::vector<Image> firmware;
    std::optional<Image> loader;
    // Optionals tell an option not given apart from one given as 0: --serial-offset 0 still adds
    // the serial-offsets block.
    std::optional<uint32_t> loaderAddress, serialOffset, descriptorOffset, embedOffset;
    uint32_t build = 0, serial = 0, flags = 0;
    std::string version = "0.0.0", model;
    bool info = true;
    std::optional<std::array<uint32_t, 4>> fingerprint;

    int c;
    while ((c = getopt_long(argc, argv, "o:f:l:a:b:v:s:m:h", options, nullptr)) != -1) {
        uint32_t n = 0;
        Image image;
        switch (c) {
        case 'o': output = optarg; break;
        case 'f':
            if (!parseImage(optarg, &image))
                return fail("bad firmware argument '%s' (FILE[@ADDR])", optarg);
            firmware.push_back(image);
            break;
        case 'l':
            if (!parseImage(optarg, &image))
                return fail("bad loader argument '%s' (FILE[@ADDR])", optarg);
            loader = image;
            break;
        case 'a':
            if (!parseNumber(optarg, &n))
                return fail("bad loader address '%s'", optarg);
            loaderAddress = n;
            break;
        case 'b':
            // Base 10 only, so "010" is ten rather than octal eight.
            if (!parseNumber(optarg, &build, 10))
                return fail("bad build number '%s'", optarg);
            break;
        case 'v':
            if (strlen(optarg) > 16)
                return fail("version '%s' is longer than 16 characters", optarg);
            version = optarg;
            break;
        case 's':
            // Always hexadecimal, so "C0FFEE" needs no 0x prefix.
            if (!parseNumber(optarg, &serial, 16))
                return fail("bad serial number '%s' (hexadecimal)", optarg);
            break;
        case 'm':
            if (strlen(optarg) > 16)
                return fail("model '%s' is longer than 16 characters", optarg);
            model = optarg;
            break;
        case OPT_SERIAL_OFFSET:
        case OPT_DESCRIPTOR_OFFSET:
            if (!parseNumber(optarg, &n))
                return fail("bad offset '%s'", optarg);
            (c == OPT_SERIAL_OFFSET ? serialOffset : descriptorOffset) = n;
            break;
        case OPT_FLAGS:
            // Flags are read like addresses, then must fit the 0-7 range that every loader and
            // firmware block receives.
            if (!parseNumber(optarg, &flags) || flags > 7)
                return fail("bad flags '%s' (0-7)", optarg);
            break;
        case OPT_NO_INFO: info = false; break;
        case OPT_EMBED_INFO:
            if (!parseNumber(optarg, &n))
                return fail("bad offset '%s'", optarg);
            embedOffset = n;
            break;
        case OPT_FINGERPRINT: {
            std::array<uint32_t, 4> words{};
            if (!parseFingerprint(optarg, words.data()))
                return fail("bad fingerprint '%s' (four hexadecimal words W0,W1,W2,W3)", optarg);
            fingerprint = words;
            break;
        }
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 1;
        }
    }
    // Any argument left after option parsing is refused instead of being taken as another image.
    if (optind < argc)
        return fail("unexpected argument '%s'", argv[optind]);
    if (output.empty() || firmware.empty()) {
        usage(stderr);
        return 1;
    }

    BirdWriter writer;
    // --no-info drops only this block; build, version and model still feed --embed-info.
    if (info)
        writer.AddInfo(build, version, serial, model);
    // Either offset alone adds the block; the one not given is written as 0, which leaves that
    // place out.
    if (serialOffset || descriptorOffset)
        writer.AddSerialOffsets(serialOffset.value_or(0), descriptorOffset.value_or(0));
    if (loaderAddress)
        writer.AddLoaderAddress(*loaderAddress);
    BirdWriter::Bytes bytes;
    if (loader) {
        if (!readImage(loader->file, &bytes))
            return fail("cannot read loader image '%s'", loader->file.c_str());
        writer.AddLoader(loader->address, bytes, static_cast<uint8_t>(flags));
    }
    BirdWriter::Bytes record;
    // The record is built and checked once, before any image is read, so a bad version or model
    // fails before any file is opened, even under --no-info.
    if (embedOffset && !infoRecord(build, version, model, &record))
        return fail("--embed-info needs a version MAJOR.MINOR.PATCH and a known model name, not '%s'",
                    (version + " " + model).c_str());
    for (const Image& image : firmware) {
        // bytes is reused for each image and readImage replaces its contents, so nothing from the
        // loader or an earlier image carries over.
        if (!readImage(image.file, &bytes))
            return fail("cannot read firmware image '%s'", image.file.c_str());
        // Comparing addresses picks only the first element, even when the same file is listed
        // twice.
        if (embedOffset && &image == &firmware.front()) {
            // Testing the size first keeps bytes.size() - record.size() from underflowing; for a
            // 100-byte image offset 83 fits exactly and 84 is refused.
            if (bytes.size() < record.size() || *embedOffset > bytes.size() - record.size())
                return fail("firmware image '%s' is too short for the info record at that offset",
                            image.file.c_str());
            std::copy(record.begin(), record.end(), bytes.begin() + *embedOffset);
        }
        // Encoding follows embedding, so the info record is encoded with the rest of the image.
        if (fingerprint)
            encodeImage(bytes, fingerprint->data());
        writer.AddFirmware(image.address, bytes, static_cast<uint8_t>(flags));
    }
    if (writer.Write(output) != aErrNone)
        return fail("cannot write '%s'", output.c_str());
    printf("birdtool: wrote %s (%zu blocks)\n", output.c_str(), writer.BlockCount());
    return 0;
}
