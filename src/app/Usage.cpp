/*
 * Prints the application's help text to a stream. The short synopsis always comes first. With
 * full, the parameter and server sections follow, then the extended section when asked for, then
 * two sample tables. Several texts are printf formats whose %s slots are filled at print time with
 * the app name or server defaults. printSamples lays each sample table out so that its
 * explanations start in one fixed column.
 */
#include "Usage.h"

#include <cstdio>

#include "UpdateServerRequest.h"

namespace {

// A printf format whose single %s takes the app name, so any literal percent sign added here must
// be written as %%.
const char kShortUsage[] =
    "\n"
    "Application Usage:\n"
    "%s <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
    "    [-d serial_num]\n"
    "    [-t transport] [-r router_serial]\n"
    "    [-s serial_port] [-o baud_rate]\n"
    "\n"
    "  Vorlestan Update and Maintenance Application\n"
    "    -H -h or --help for full usage information.\n"
    "\n";

// Written with fputs rather than fprintf, so percent signs here print as they stand. Passing this
// text to fprintf would mean escaping them.
const char kParameterHelp[] =
    "  Parameters to commands:\n"
    "     -i <quenmark_directory>  - The Quenmark directory used for storage of \n"
    "                                firmware files. [Default: ~/.quenmark ].\n"
    "     -b <build number>        - Build version of the firmware to transfer.\n"
    "                                [Default: latest version available].\n"
    "     -d <device>              - Device serial number of the device to access.\n"
    "     -t <transport type>      - communications method [USB,TCP,RECOVER].\n"
    "     -f <bird file>           - Firmware file to be transferred to device.\n"
    "     -r <router serial>       - indirect connection through router device\n"
    "     -s <serial port>         - name of serial port to use for recovery\n"
    "     -o <baud rate>           - baud rate for serial port (2400, 4800, 9600,\n"
    "                                19200, 38400, 57600, 115200, 230400)\n"
    "  Commands:\n"
    "     -B                       - list the Builds available for given device.\n"
    "\n"
    "     -L                       - list the local Builds available for given device.\n"
    "\n"
    "     -D                       - Discover devices that are currently connected.\n"
    "\n"
    "     -G                       - Get build file from the Quenmark server and\n"
    "                                store on local machine for download to device.\n"
    "                                Must specify a specific device [\"-d\" option].\n"
    "                                Default is to obtain the latest build for the\n"
    "                                given device, override with \"-b\" option.\n"
    "\n"
    "     -U                       - Update the firmware on device specified.\n"
    "                                Must specify a specific device [\"-d\" option].\n"
    "                                Default is to download the latest build for the\n"
    "                                given device, override with \"-b\" option or\n"
    "                                specify specific BIRD file using \"-f\" option.\n"
    "     -J                       - Get a JWT containing the devices software features\n"
    "     -H or -h                 - Display extended usage information.\n"
    "\n";

// Two %s slots in order: the plain HTTP default URL, then the HTTPS one. The fprintf call in
// _display_usage_to passes them in that order.
const char kServerHelp[] =
    "     --http                   - Use HTTP for the update server (%s).\n"
    "     --https                  - Use HTTPS for the update server (%s).\n"
    "                                Recommended; HTTPS will be the default in the next major version.\n";

// One %s takes the default server host. This text is printed only in extended mode, and the -X bit
// table from kPackages follows it directly.
const char kExtendedHelp[] =
    "  Extended Parameters:\n"
    "     -e                       - echoing of bytes enabled during recovery.\n"
    "\n"
    "     -m                       - Attemps to use UEIBytes for faster loading\n"
    "     -l 'log message'         - message to place in device history log\n"
    "     -k <filename>            - log messages written into given filename\n"
    "                                Default:[APP.log]\n"
    "     -u <host:port>           - The hostname and port of the update server\n"
    "                                Default: %s:port\n"
    "  Extended Commands:\n"
    "     -I                       - View stored device information.\n"
    "                                Must either use DISCOVER command [\"-D\"] or\n"
    "                                specify a specific device [\"-d\" option].\n"
    "\n"
    "     -OVERRIDE                - Override the model checks for BIRD firmware files.\n"
    "                                This option should only be used when authorized by\n"
    "                                Quenmark development engineers.\n"
    "\n"
    "     -N                       - Get fingerprint from a device, requires -s\n"
    "\n"
    "     -X <BIT_MASK>            - Bitmask for Logging\n";

// One row of the -X bitmask table, printed as the name padded to 20 columns followed by its value
// as eight hex digits.
struct PackageLine {
    const char* name;
    unsigned value;
};

// A null name stands for an empty line between groups.
const PackageLine kPackages[] = {
    {"DEBUG_Updater", 0x00000001},      {"DEBUG_History", 0x00000002},     {"DEBUG_Attributes", 0x00000004},
    {"DEBUG_BirdFile", 0x00000008},     {"DEBUG_Network", 0x00000010},     {"DEBUG_ServerComm", 0x00000020},
    {nullptr, 0},                       {"DEBUG_Network", 0x00000100},     {"DEBUG_Network_SR", 0x00000200},
    {"DEBUG_Network_FIRM", 0x00000400}, {nullptr, 0},                      {"DEBUG_NXPSerial", 0x00001000},
    {"DEBUG_NXPSerial_E", 0x00002000},  {"DEBUG_NXPSerial_SR", 0x00004000}, {nullptr, 0},
    {"DEBUG_APP", 0x00010000},          {nullptr, 0},                      {"DEBUG_iMXSerial", 0x10000000},
};

// A command and up to four explanation lines. Slots left out of an initializer are null, and
// printing stops at the first null one. A fifth line would be rejected at compile time as too many
// initializers.
struct SampleEntry {
    const char* command;
    const char* lines[4];
};

const SampleEntry kSamples[] = {
    {"-D",
     {"Discover all devices connected by either USB or TCPIP.",
      "Records the device information into the settings for that device."}},
    {"-D -t USB",
     {"Discover all the devices connected by USB. Records the", "device information into the settings for that device."}},
    {"-D -t USB -d 0F5849A", {"Discover settings of the specific device (serial number 0x40F5849A)"}},
    {"-G -d 40F5849A",
     {"Get the latest firmware for the given device.",
      "Downloads the firmware file into the updater specific device directory."}},
    {"-U -d 40F5849A",
     {"Update the firmware on the specific device.", "Without other options, this command will try to locate",
      "the latest firmware version to be used for updating the device."}},
    {"-G -d 40F5849A -b 99528558",
     {"Get the specified build's firmware for the given device.",
      "Downloads the firmware file into the updater's specific",
      "device directory with the build number as the filename."}},
    {"-G -U -d 40F5849A",
     {"Get the latest firmware for the given device.", "Downloads the firmware file into the updater specific",
      "device directory. After download, update the firmware", "using the latest release."}},
    {"-U -t RECOVER -s /dev/serial",
     {"Update the firmware as described above, but uses the serial interface",
      "in communicating with the device to install the latest firmware."}},
};

const SampleEntry kNetworkSamples[] = {
    {"-D -r D272031D",
     {"Discover all devices connected to the I2C Vorlestan network", "of the given routing device D272031D."}},
    {"-G -U -d 2181F0EE -r D272031D",
     {"Get and Update to the latest firmware for device 2181F0EE", "indirectly through routing device D272031D."}},
};

// The column where every explanation line starts. Commands are indented two spaces, so "  -D" uses
// 4 characters and its first explanation line is padded with 27 spaces.
constexpr int kSampleColumn = 31;

// For each entry, prints the command and then its explanation lines aligned at kSampleColumn, with
// a blank line after each entry. The heading is printed once before the entries.
void printSamples(FILE* out, const char* heading, const SampleEntry* entries, size_t count) {
    fprintf(out, "%s\n", heading);
    for (size_t i = 0; i < count; ++i) {
        const SampleEntry& e = entries[i];
        // fprintf returns the number of characters written, which is how far along the line the
        // command reached. For "  -G -d 40F5849A -b 99528558" that is 28, so the first explanation
        // line gets 3 spaces.
        int width = fprintf(out, "  %s", e.command);
        bool first = true;
        // "  -G -U -d 2181F0EE -r D272031D" is exactly 31 characters, so it takes this branch.
        // Resetting width to 0 makes the first explanation line pad the full column on a fresh
        // line.
        if (width >= kSampleColumn) {
            // No room left in the column: the explanation starts on the next line.
            fprintf(out, "\n");
            width = 0;
        }
        for (const char* line : e.lines) {
            if (!line)
                break;
            // "%*s" with an empty string prints the given number of spaces. The first line fills
            // only what the command left, and later lines indent the whole column.
            fprintf(out, "%*s%s\n", first ? kSampleColumn - width : kSampleColumn, "", line);
            first = false;
        }
        fprintf(out, "\n");
    }
}

}  // namespace

// When full is false only the synopsis is printed, and extended then has no effect. Sections
// appear in a fixed order, with the samples always last.
void _display_usage_to(FILE* out, const char* app_name, bool extended, bool full) {
    fprintf(out, kShortUsage, app_name);
    if (!full)
        return;
    fputs(kParameterHelp, out);
    fprintf(out, kServerHelp, UpdateServerRequest::DEFAULT_URL, UpdateServerRequest::DEFAULT_HTTPS_URL);
    if (extended) {
        fprintf(out, kExtendedHelp, UpdateServerRequest::DEFAULT_HOST);
        // A null name prints a blank line between groups. Any other row prints 32 spaces, then the
        // name left-justified in 20 columns, then the value as 0x and eight hex digits.
        for (const PackageLine& p : kPackages) {
            if (!p.name)
                fprintf(out, "\n");
            else
                fprintf(out, "%32s%-20s0x%08X\n", "", p.name, p.value);
        }
        // The -C command is listed only in extended help, after the bit table.
        fprintf(out, "\n     -C                       - Check the given BIRDFILE\n\n");
    }
    // Dividing sizeof by the element size counts the entries at compile time, so adding a sample
    // needs no count changed here.
    printSamples(out, " Sample usage:", kSamples, sizeof(kSamples) / sizeof(kSamples[0]));
    printSamples(out, " Sample usage for network discovery and updates:", kNetworkSamples,
                 sizeof(kNetworkSamples) / sizeof(kNetworkSamples[0]));
}

// Writes to stderr and shows the fixed name "Updater" in the synopsis rather than the program's
// real invocation name.
void _display_usage(bool extended, bool full) { _display_usage_to(stderr, "Updater", extended, full); }
