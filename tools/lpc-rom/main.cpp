// lpc-rom: an LPC17xx boot ROM in ISP mode on a pseudo-terminal, for trying
// the recovery tools without a chip. Prints the terminal's path, serves
// until SIGINT or SIGTERM, then writes its flash to the --flash file.
#include <getopt.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "LpcRom.h"

namespace {

// Printed to stderr for --help, which then exits 0, and after any rejected option, which exits 2.
void usage() {
    fprintf(stderr,
            "usage: lpc-rom [options]\n"
            "  --flash FILE            write the 512 KiB flash image here at exit\n"
            "  --command-log FILE      write the command lines heard, one a line, here at exit\n"
            "  --start-flash FILE      the flash holds FILE's bytes at the start (erased after them)\n"
            "  --unlock-code N         an unlock code \"U\" accepts (repeatable; default 23130)\n"
            "  --device-id W0,W1,W2,W3 the identifier words \"N\" answers\n"
            "  --part-id N             the part number \"J\" answers\n"
            "  --erase-ms N            busy time per erased sector\n"
            "  --program-ms N          busy time per 256 programmed bytes\n"
            "  --resend-on K           answer RESEND to the K-th write checksum (repeatable)\n"
            "  --bad-read-checksum K   send the K-th read checksum wrong (repeatable)\n"
            "  --pace                  move bytes at the line rate, 10 bit times each\n"
            "  --silent                answer nothing\n");
}

// Base 0 lets strtoul take decimal, 0x-prefixed hex or 0-prefixed octal, so "0x5A5A" and "23130"
// give the same code. Empty text, trailing characters, a range errno and anything above 32 bits
// fail and leave *value untouched; unsigned long may be wider than 32 bits.
bool parseNumber(const char* text, uint32_t* value) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(text, &end, 0);
    if (!*text || *end || errno || v > 0xFFFFFFFFul) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// Exactly four numbers are needed, because a comma must follow each of the first three and none
// may follow the last. So "1,2,3" fails at the third word and "1,2,3,4,5" fails at the fourth.
// Words parsed before a failure are already stored in words.
bool parseWords(const char* text, uint32_t words[4]) {
    std::string rest = text;
    for (int i = 0; i < 4; ++i) {
        const size_t comma = rest.find(',');
        if ((comma == std::string::npos) != (i == 3)) return false;
        if (!parseNumber(rest.substr(0, comma).c_str(), &words[i])) return false;
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    return true;
}

// Appends to *bytes rather than replacing them, so a second --start-flash puts its file after the
// first. A read error still leaves what was read appended, but returns false.
bool readFile(const char* path, std::vector<uint8_t>* bytes) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    uint8_t buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes->insert(bytes->end(), buffer, buffer + n);
    const bool ok = !ferror(f);
    fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    lpcrom::Options options;
    std::string flashFile;
    std::string commandFile;
    bool codesGiven = false;
    // With an empty short-option string, only these long names are accepted, and each returns its
    // letter to the switch below.
    static const option longOptions[] = {
        {"flash", required_argument, nullptr, 'f'},     {"unlock-code", required_argument, nullptr, 'u'},
        {"device-id", required_argument, nullptr, 'n'}, {"part-id", required_argument, nullptr, 'j'},
        {"erase-ms", required_argument, nullptr, 'e'},  {"program-ms", required_argument, nullptr, 'p'},
        {"resend-on", required_argument, nullptr, 'r'}, {"bad-read-checksum", required_argument, nullptr, 'b'},
        {"pace", no_argument, nullptr, 'P'},            {"silent", no_argument, nullptr, 's'},
        {"start-flash", required_argument, nullptr, 'F'}, {"help", no_argument, nullptr, 'h'},
        {"command-log", required_argument, nullptr, 'c'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        uint32_t v = 0;
        bool ok = true;
        switch (c) {
            case 'f': flashFile = optarg; break;
            case 'c': commandFile = optarg; break;
            case 'F': ok = readFile(optarg, &options.startFlash); break;
            case 'u':
                // The first --unlock-code drops the default set, so only the codes given are
                // accepted; later ones add to it.
                if (!codesGiven) options.unlockCodes.clear();
                codesGiven = true;
                if ((ok = parseNumber(optarg, &v))) options.unlockCodes.insert(v);
                break;
            case 'n': ok = parseWords(optarg, options.deviceId); break;
            case 'j': ok = parseNumber(optarg, &options.partId); break;
            case 'e': ok = parseNumber(optarg, &options.eraseMsPerSector); break;
            case 'p': ok = parseNumber(optarg, &options.programMsPer256); break;
            case 'r':
                if ((ok = parseNumber(optarg, &v))) options.resendOn.insert(v);
                break;
            case 'b':
                if ((ok = parseNumber(optarg, &v))) options.badReadChecksum.insert(v);
                break;
            case 'P': options.pace = true; break;
            case 's': options.silent = true; break;
            case 'h': usage(); return 0;
            default: ok = false;
        }
        if (!ok) {
            // getopt_long returns '?' for an unknown option or a missing argument and has already
            // printed why, so only the other failures get the "bad value" line.
            if (c != '?') fprintf(stderr, "lpc-rom: bad value \"%s\"\n", optarg ? optarg : "");
            usage();
            return 2;
        }
    }

    // The signals are taken by sigwait below, not by a handler.
    sigset_t stopSignals;
    // Blocked before the LpcRom is made, so the thread it starts inherits the mask. Both signals
    // then stay pending for sigwait instead of ending the process or landing on that thread.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    lpcrom::LpcRom rom(options);
    if (!rom.open()) {
        fprintf(stderr, "lpc-rom: no pseudo-terminal could be made\n");
        return 1;
    }
    printf("%s\n", rom.path().c_str());
    fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    // stop() comes before the flash and command log are read, because the ROM's thread owns them
    // until then.
    rom.stop();
    const lpcrom::Stats& s = rom.stats();
    fprintf(stderr, "lpc-rom: %llu bytes in, %llu out, %llu lost, %llu resends\n",
            static_cast<unsigned long long>(s.bytesReceived.load()), static_cast<unsigned long long>(s.bytesSent.load()),
            static_cast<unsigned long long>(s.bytesLost.load()), static_cast<unsigned long long>(s.resends.load()));
    // The flash is written first; if that fails, the command log is not written at all.
    if (!flashFile.empty() && !rom.saveFlash(flashFile)) {
        fprintf(stderr, "lpc-rom: could not write %s\n", flashFile.c_str());
        return 1;
    }
    if (!commandFile.empty() && !rom.saveCommands(commandFile)) {
        fprintf(stderr, "lpc-rom: could not write %s\n", commandFile.c_str());
        return 1;
    }
    return 0;
}
