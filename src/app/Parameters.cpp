/*
 * Turns argv into a Parameters. Each argument beginning with '-' is resolved by findOption and
 * takes its value after '=' or from the next argument. It then goes by kind to applyCommand, which
 * sets command bits, or to applyParameter, which fills fields through validators such as
 * applySerial and applyCount; other arguments are only logged. A Scan carries the display, the
 * target and the failure flag, and refuse reports only in JSON mode, so plain runs let through
 * what JSON runs reject. Help ends the scan at once; otherwise clashing server choices and fleet
 * options are checked once every option has been read.
 */
#include "Parameters.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "Log.h"
#include "UpdateServerRequest.h"
#include "aDirectory.h"

namespace {

// The kind picks the branch in _get_params; JSON does nothing there, since _wants_json has already
// read it.
enum OptionKind {
    OPTION_HELP = 0,
    OPTION_COMMAND = 1,
    OPTION_PARAMETER = 2,
    OPTION_HTTPS = 3,
    OPTION_HTTP = 4,
    OPTION_JSON = 5,
};

struct Option {
    const char* text;
    OptionKind kind;
    bool takes_argument;
    // Matched only in full: a newer option must not make the abbreviation of
    // an older one ambiguous (--j still means --json beside --jobs).
    bool exact = false;
};

// The third field says whether the option takes a value and the fourth marks exact-only entries;
// e.g. -O alone resolves to -OVERRIDE, the only one-hyphen option it is a prefix of.
const Option g_rgOptions[] = {
    {"-B", OPTION_COMMAND, false},  {"-L", OPTION_COMMAND, false},     {"-D", OPTION_COMMAND, false},
    {"-G", OPTION_COMMAND, false},  {"-I", OPTION_COMMAND, false},     {"-U", OPTION_COMMAND, false},
    {"-OVERRIDE", OPTION_COMMAND, false}, {"-N", OPTION_COMMAND, false}, {"-Y", OPTION_COMMAND, false},
    {"-C", OPTION_COMMAND, false},  {"-J", OPTION_COMMAND, false},     {"-h", OPTION_HELP, false},
    {"-H", OPTION_HELP, false},     {"-n", OPTION_PARAMETER, false},   {"-X", OPTION_PARAMETER, true},
    {"-Z", OPTION_PARAMETER, true}, {"-m", OPTION_PARAMETER, true},    {"-i", OPTION_PARAMETER, true},
    {"-b", OPTION_PARAMETER, true}, {"-d", OPTION_PARAMETER, true},    {"-t", OPTION_PARAMETER, true},
    {"-f", OPTION_PARAMETER, true}, {"-r", OPTION_PARAMETER, true},    {"-s", OPTION_PARAMETER, true},
    {"-o", OPTION_PARAMETER, true}, {"-e", OPTION_PARAMETER, false},   {"-l", OPTION_PARAMETER, true},
    {"-k", OPTION_PARAMETER, true}, {"-u", OPTION_PARAMETER, true},    {"--help", OPTION_HELP, false},
    {"--http", OPTION_HTTP, false}, {"--https", OPTION_HTTPS, false},   {"--json", OPTION_JSON, false},
    {"--history", OPTION_COMMAND, false}, {"--verify", OPTION_PARAMETER, false},
    {"--version", OPTION_PARAMETER, false},
    {"--verify-timeout", OPTION_PARAMETER, true},
    {"--all", OPTION_PARAMETER, false, true},       {"--devices", OPTION_PARAMETER, true, true},
    {"--jobs", OPTION_PARAMETER, true, true},       {"--force", OPTION_PARAMETER, false, true},
    {"--no-verify", OPTION_PARAMETER, false, true}, {"--wait", OPTION_PARAMETER, false, true},
    {"--max", OPTION_PARAMETER, true, true},
    {"--recover", OPTION_PARAMETER, false, true},   {"--recovery-ports", OPTION_PARAMETER, true, true},
};

bool isOneOf(const Option& option, std::initializer_list<const char*> texts) {
    for (const char* text : texts)
        if (!strcmp(option.text, text))
            return true;
    return false;
}

// Options whose argument is a number: "-1" after them is a negative number
// to refuse, not an option, since no option begins with a digit.
bool takesNumber(const Option& option) {
    // E.g. "-b -1" takes -1 as its value for applyBuild to judge, while "-f -x" leaves -x to be
    // scanned as an option.
    return isOneOf(option, {"-b", "-d", "-r", "-o", "-X", "--verify-timeout", "--devices", "--jobs", "--max"});
}

// Options added beside the original command line: a value left out is an
// error in every mode (--max without its count would make a station that
// never stops).
bool needsValue(const Option& option) {
    return isOneOf(option, {"--verify-timeout", "--devices", "--jobs", "--max", "--recovery-ports"});
}

// Comparing hyphen counts keeps "-he" from abbreviating "--help": a name with one hyphen is only
// matched against the one-hyphen options.
size_t leadingHyphens(const char* text) {
    size_t n = 0;
    while (text[n] == '-')
        ++n;
    return n;
}

// Exact match first; otherwise the one option the name is a proper prefix of,
// with the same number of leading hyphens.
const Option* findOption(const std::string& name) {
    for (const Option& o : g_rgOptions)
        if (name == o.text)
            return &o;
    const Option* found = nullptr;
    size_t hyphens = leadingHyphens(name.c_str());
    for (const Option& o : g_rgOptions) {
        if (o.exact || leadingHyphens(o.text) != hyphens || name.size() >= strlen(o.text))
            continue;
        if (strncmp(o.text, name.c_str(), name.size()) == 0) {
            if (found)
                return nullptr;  // ambiguous
            found = &o;
        }
    }
    return found;
}

// Reads digits from the table until it meets a character not in it; any character left over makes
// the result 0, with *end pointing at it. Lower-case letters sit at indexes 16 to 21 of the
// hexadecimal table and drop by 6, so "1f" gives 1*16+15 = 31, the same as "1F". Empty text gives
// 0.
uint32_t parseDigits(const char* text, const char** end, const char* digits, unsigned base) {
    const char* p = text ? text : "";
    uint64_t value = 0;
    bool saturated = false;
    for (; *p; ++p) {
        const char* d = strchr(digits, *p);
        if (!d)
            break;
        unsigned digit = static_cast<unsigned>(d - digits);
        if (digit >= base)
            digit -= 6;  // lower-case hexadecimal letters follow the upper-case ones
        if (value > (UINT64_MAX - digit) / base)
            saturated = true;
        else
            value = value * base + digit;
    }
    if (end)
        *end = p;
    if (*p)
        return 0;
    return saturated ? UINT32_MAX : static_cast<uint32_t>(value);
}

// -X: hexadecimal after "0x", else decimal; returns the first character left
// over. fits is false when the digits name more than 32 bits.
const char* parseMask(const char* text, uint32_t& mask, bool& fits) {
    // text[1] is read only when text[0] is '0', so at worst it is the terminator. E.g. "0x1F"
    // gives 31, and "0x100000000" sets fits to false with the mask held at UINT32_MAX.
    bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* p = hex ? text + 2 : text;
    uint64_t value = 0;
    fits = true;
    for (; *p; ++p) {
        unsigned digit;
        if (*p >= '0' && *p <= '9')
            digit = static_cast<unsigned>(*p - '0');
        else if (hex && *p >= 'a' && *p <= 'f')
            digit = static_cast<unsigned>(*p - 'a' + 10);
        else if (hex && *p >= 'A' && *p <= 'F')
            digit = static_cast<unsigned>(*p - 'A' + 10);
        else
            break;
        value = value * (hex ? 16 : 10) + digit;
        if (value > UINT32_MAX) {
            fits = false;
            value = UINT32_MAX;  // the accumulator must not overflow; the mask is refused anyway
        }
    }
    mask = static_cast<uint32_t>(value);
    return p;
}

enum class Number { FITS, NOT_A_NUMBER, TOO_LARGE };

// A whole decimal number, all of the text, no larger than max (at most 32 bits).
Number readDecimal(const std::string& text, uint32_t max, uint32_t& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return Number::NOT_A_NUMBER;
    uint64_t v = 0;
    for (char c : text) {
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > max)
            return Number::TOO_LARGE;
    }
    value = static_cast<uint32_t>(v);
    return Number::FITS;
}

// The debug note is logged only when a prefix is actually removed; "0X1a" becomes "1a".
std::string stripHexPrefix(const std::string& text, const char* diagnostic) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        Log::log(DEBUG_Updater, "%s", diagnostic);
        return text.substr(2);
    }
    return text;
}

// failed becomes the return value of _get_params; url_choices counts -u, --http and --https so
// that more than one can be refused after the scan.
struct Scan {
    UpdaterDisplayInterface& display;
    Parameters& params;
    int failed = 0;
    int url_choices = 0;
};

// Only machine-readable runs refuse what the plain command line lets pass:
// a script must learn that its option did nothing.
void refuse(Scan& scan, const char* format, const char* text) {
    if (!scan.params.json)
        return;
    scan.display.message(UpdaterDisplayInterface::LEVEL_ERROR, format, text);
    scan.failed = 1;
}

// A serial number is at most 8 hexadecimal digits: a ninth is a typo, and
// keeping the low 32 bits of it would name another device.
uint32_t serialValue(const std::string& text) {
    return text.size() > 8 ? 0 : _get_hex_arg(text.c_str(), nullptr);
}

// -r fills the router serial and -d the device serial; on a refusal the field keeps its value, so
// a later valid -d still takes effect.
void applySerial(Scan& scan, const std::string& argument, bool router) {
    std::string text = stripHexPrefix(argument, router ? "Discarding '0x' router serial number prefix\n"
                                                       : "Discarding '0x' serial number prefix\n");
    uint32_t value = serialValue(text);
    if (value == 0) {
        scan.display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                             router ? "Invalid router serial number obtained from argument [%s]"
                                    : "Invalid serial number obtained from argument [%s]",
                             text.c_str());
        scan.failed = 1;
        return;
    }
    (router ? scan.params.router_serial_number : scan.params.serial_number) = value;
}

// Only the leading letters are compared, so "TCPIP" and "USB3" both match. transport_given is set
// even for a refused value, and transport is then left at 0.
void applyTransport(Scan& scan, const std::string& argument) {
    Parameters& p = scan.params;
    p.transport_given = true;
    if (strncmp(argument.c_str(), "USB", 3) == 0)
        p.transport = TRANSPORT_USB;
    else if (strncmp(argument.c_str(), "TCP", 3) == 0)
        p.transport = TRANSPORT_TCPIP;
    else if (strncmp(argument.c_str(), "RECOVER", 7) == 0)
        p.transport = TRANSPORT_RECOVER;
    else {
        scan.display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                             "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER",
                             argument.c_str());
        p.transport = 0;
        scan.failed = 1;
    }
}

// --devices S1,S2,...: every serial must read as one; repeats count once.
void applyDevices(Scan& scan, const std::string& argument) {
    size_t start = 0;
    while (start <= argument.size()) {
        size_t comma = argument.find(',', start);
        if (comma == std::string::npos)
            comma = argument.size();
        std::string text = stripHexPrefix(argument.substr(start, comma - start), "Discarding '0x' serial number prefix\n");
        uint32_t value = serialValue(text);
        if (value == 0) {
            scan.display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                                 "Invalid serial number obtained from argument [%s]", text.c_str());
            scan.failed = 1;
        } else if (std::find(scan.params.device_serials.begin(), scan.params.device_serials.end(), value) ==
                   scan.params.device_serials.end()) {
            scan.params.device_serials.push_back(value);
        }
        start = comma + 1;
    }
}

// --recovery-ports P1,P2,...: serial device paths, each named once. A path
// is taken as it is (it is opened, nothing more), but an empty one, one
// too long for a device path or one with control characters is refused.
void applyRecoveryPorts(Scan& scan, const std::string& argument) {
    constexpr size_t kMaxPortPath = 255;
    size_t start = 0;
    while (start <= argument.size()) {
        size_t comma = argument.find(',', start);
        if (comma == std::string::npos)
            comma = argument.size();
        const std::string port = argument.substr(start, comma - start);
        const bool printable =
            std::all_of(port.begin(), port.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20; });
        if (port.empty() || port.size() > kMaxPortPath || !printable) {
            scan.display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                                 "Invalid serial port in --recovery-ports [%s]", argument.c_str());
            scan.failed = 1;
            return;
        }
        auto& ports = scan.params.recovery_ports;
        if (std::find(ports.begin(), ports.end(), port) == ports.end())
            ports.push_back(port);
        start = comma + 1;
    }
}

void refuseRange(Scan& scan, const char* option, const std::string& argument, uint32_t min, uint32_t max) {
    scan.display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                         "Invalid value for %s [%s]: give a whole number from %u to %u", option, argument.c_str(), min,
                         max);
    scan.failed = 1;
}

// A decimal count from min to max; anything else is refused, in every mode,
// and target keeps its value.
void applyCount(Scan& scan, const char* option, const std::string& argument, uint32_t min, uint32_t max,
                uint32_t& target) {
    uint32_t value = 0;
    if (readDecimal(argument, max, value) != Number::FITS || value < min) {
        refuseRange(scan, option, argument, min, max);
        return;
    }
    target = value;
}

// -b: text that is not a number keeps its old meaning, the latest build, in
// plain output; a script under --json learns that its build was not read.
// A number beyond 32 bits is refused in both: it would name another build.
void applyBuild(Scan& scan, const std::string& argument) {
    uint32_t value = 0;
    switch (readDecimal(argument, UINT32_MAX, value)) {
    case Number::FITS: scan.params.build = std::to_string(value); return;
    case Number::TOO_LARGE: refuseRange(scan, "-b", argument, 0, UINT32_MAX); return;
    case Number::NOT_A_NUMBER:
        if (scan.params.json)
            refuseRange(scan, "-b", argument, 0, UINT32_MAX);
        else
            scan.params.build = "0";
        return;
    }
}

// Switches only ever set their flag, so repeating one changes nothing and none can be turned off.
// Long options with values are handled by name next; the single-hyphen ones fall to the switch on
// their second character.
void applyParameter(Scan& scan, const Option& option, const std::string& argument) {
    Parameters& p = scan.params;
    // Long options that only switch something on.
    static const struct {
        const char* text;
        bool Parameters::*flag;
    } kSwitches[] = {{"--all", &Parameters::all_devices},
                     {"--force", &Parameters::force},
                     {"--no-verify", &Parameters::no_verify},
                     {"--wait", &Parameters::wait},
                     {"--recover", &Parameters::recover},
                     {"--verify", &Parameters::verify},
                     {"--version", &Parameters::version_requested}};
    for (const auto& sw : kSwitches) {
        if (!strcmp(option.text, sw.text)) {
            p.*sw.flag = true;
            return;
        }
    }
    if (!strcmp(option.text, "--devices")) {
        applyDevices(scan, argument);
        return;
    }
    if (!strcmp(option.text, "--recovery-ports")) {
        applyRecoveryPorts(scan, argument);
        return;
    }
    if (!strcmp(option.text, "--jobs")) {
        applyCount(scan, "--jobs", argument, 1, MAX_JOBS, p.jobs);
        return;
    }
    if (!strcmp(option.text, "--max")) {
        applyCount(scan, "--max", argument, 1, UINT32_MAX, p.max_devices);
        return;
    }
    if (!strcmp(option.text, "--verify-timeout")) {
        applyCount(scan, "--verify-timeout", argument, 1, MAX_VERIFY_TIMEOUT_S, p.verify_timeout_s);
        return;
    }
    switch (option.text[1]) {
    case 'n': p.n_flag = true; break;
    case 'e': p.echo = true; break;
    // The mask and its activation apply only when every character was read and the value fits;
    // otherwise an error is shown and log_mask keeps its value.
    case 'X': {
        p.log_mask_given = true;
        uint32_t mask = 0;
        bool fits = true;
        const char* left = parseMask(argument.c_str(), mask, fits);
        if (*left) {
            scan.display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                                 "Invalid format for \"%s\" parameter, unprocessed characters [%s]", option.text, left);
        } else if (!fits) {
            scan.display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                                 "Invalid value for \"%s\" parameter, more than 32 bits [%s]", option.text,
                                 argument.c_str());
        } else {
            p.log_mask = mask;
            Log::ActivatePackage(mask);
        }
        break;
    }
    case 'Z': p.commands.Set(CMD_Z); break;
    // True for text starting with "1" or with "true"; anything else, including "yes", sets false.
    case 'm': p.uei_bytes_load = argument[0] == '1' || strncmp(argument.c_str(), "true", 4) == 0; break;
    case 'i': p.store_root = argument; break;
    case 'b': applyBuild(scan, argument); break;
    case 'd': applySerial(scan, argument, false); break;
    case 'r': applySerial(scan, argument, true); break;
    case 't': applyTransport(scan, argument); break;
    case 'f': p.bird_file = argument; break;
    case 's': p.serial_port = argument; break;
    case 'o': applyCount(scan, "-o", argument, 1, MAX_BAUD_RATE, p.baud_rate); break;
    case 'l': p.log_message = argument; break;
    case 'k':
        // Like -X, it takes effect at once so the rest of parsing logs there too.
        p.log_file = argument;
        if (!Log::SetOutputFile(argument.c_str()))
            scan.display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Could not open log file %s", argument.c_str());
        break;
    // Each -u counts as a server choice, so -u given twice is refused too.
    case 'u': p.server_url = argument; ++scan.url_choices; break;
    }
}

// Setting a bit twice changes nothing, so a repeated command runs once; -OVERRIDE is a
// command-kind option that only sets a flag, and -Y is always refused.
void applyCommand(Scan& scan, const Option& option) {
    static const struct {
        const char* text;
        uint32_t bit;
    } bits[] = {{"-B", CMD_LIST_BUILDS}, {"-L", CMD_LIST_LOCAL_BUILDS}, {"-D", CMD_DISCOVER}, {"-G", CMD_GET_BUILD},
                {"-I", CMD_INFO},        {"-U", CMD_UPDATE},            {"-N", CMD_FINGERPRINT}, {"-C", CMD_CHECK_BIRD},
                {"-J", CMD_JWT},         {"--history", CMD_HISTORY}};
    if (!strcmp(option.text, "-OVERRIDE")) {
        scan.params.override = true;
        return;
    }
    if (!strcmp(option.text, "-Y")) {
        scan.display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Unhandled command: [%s]", option.text);
        scan.failed = 1;
        return;
    }
    for (const auto& b : bits)
        if (!strcmp(option.text, b.text))
            scan.params.commands.Set(b.bit);
}

// Fleet options that contradict each other or the device given with -d.
const char* fleetClash(const Parameters& p) {
    if (p.all_devices && !p.device_serials.empty())
        return "Give either --all or --devices, not both";
    if (p.fleet() && p.serial_number != 0)
        return "-d names one device; use --devices for several";
    if (p.fleet() && p.transport_given && p.transport == TRANSPORT_RECOVER)
        return "Fleet runs update running devices; -t RECOVER takes one device at a time";
    if (p.wait && !p.all_devices)
        return "--wait watches for new devices and needs --all";
    if (p.max_devices != 0 && !p.wait)
        return "--max needs --wait";
    if (p.recover && !p.commands.IsSet(CMD_UPDATE))
        return "--recover brings devices back during an update and needs -U";
    if (!p.recovery_ports.empty() && !p.recover)
        return "--recovery-ports names where --recover looks and needs --recover";
    if (p.recover && !p.fleet() && p.transport_given && p.transport == TRANSPORT_RECOVER)
        return "-t RECOVER recovers one chip already; --recover belongs to updates";
    return nullptr;
}

}  // namespace

// Uses the same lookup as parsing, so abbreviations such as --j count, and text after '=' is
// ignored. It checks every argument that starts with '-', including one that parsing would take as
// an option's value.
bool _wants_json(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-')
            continue;
        std::string text(argv[i]);
        const Option* option = findOption(text.substr(0, text.find('=')));
        if (option && option->kind == OPTION_JSON)
            return true;
    }
    return false;
}

// E.g. "1A2B" gives 0x1A2B, and "1A2G" gives 0 with *end at the G.
uint32_t _get_hex_arg(const char* text, const char** end) {
    return parseDigits(text, end, "0123456789ABCDEFabcdef", 16);
}

uint32_t _get_int_arg(const char* text, const char** end) { return parseDigits(text, end, "0123456789", 10); }

int _validate_params(const Parameters&) { return 0; }

// The parameters are reset first, so nothing from an earlier call survives, and the server URL
// starts at the default.
int _get_params(UpdaterDisplayInterface& display, int argc, const char* const* argv, Parameters& parameters) {
    parameters = Parameters{};
    parameters.server_url = UpdateServerRequest::DEFAULT_URL;
    const char* name = argc > 0 && argv[0] ? argv[0] : "Updater";
    const char* slash = strrchr(name, '/');
    const char* backslash = strrchr(name, '\\');
    // The later separator wins, so both "/opt/bin/Updater" and "C:\tools\Updater" give "Updater";
    // with neither, the whole name is kept.
    const char* last = slash > backslash ? slash : backslash;
    parameters.app_name = last ? last + 1 : name;
    char home[2048];
    aDirectory_GetHomeDirectory(home, sizeof(home));
    parameters.home_directory = home;

    Log::log(DEBUG_APP, "Home directory:[%s]\n", parameters.home_directory.c_str());

    // JSON mode is known before the loop, so refuse acts even on options written before --json.
    parameters.json = _wants_json(argc, argv);
    Scan scan{display, parameters};
    std::vector<const char*> options, operands;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Arguments that do not start with '-' are kept only for the debug log.
        if (arg[0] != '-') {
            operands.push_back(arg);
            continue;
        }
        options.push_back(arg);
        std::string text(arg);
        size_t eq = text.find('=');
        std::string nameText = text.substr(0, eq);
        const Option* option = findOption(nameText);
        if (!option) {
            refuse(scan, "Unknown option [%s]", arg);
            continue;
        }
        // E.g. "--force=1" is refused in JSON mode and ignored in plain mode, since the option
        // takes no value.
        if (eq != std::string::npos && !option->takes_argument) {
            refuse(scan, "Option takes no value [%s]", arg);
            continue;
        }
        std::string argument;
        if (option->takes_argument) {
            if (eq != std::string::npos) {
                argument = text.substr(eq + 1);
            } else {
                const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
                // A next argument beginning with '-' is taken as the value only when it looks like
                // a negative number and the option expects a number.
                const bool negative = next && next[0] == '-' && isdigit(static_cast<unsigned char>(next[1]));
                if (!next || (next[0] == '-' && !(negative && takesNumber(*option)))) {
                    // Options listed by needsValue fail in every mode; the rest fail only in JSON
                    // mode.
                    if (needsValue(*option)) {
                        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Missing value for option [%s]", arg);
                        scan.failed = 1;
                    } else {
                        refuse(scan, "Missing value for option [%s]", arg);
                    }
                    continue;  // left to be scanned as an option itself
                }
                // The consumed value is logged among the options too.
                argument = argv[++i];
                options.push_back(argv[i]);
            }
        }
        switch (option->kind) {
        // Help returns at once, so options after it are not read and the fleet checks are skipped.
        case OPTION_HELP:
            parameters.commands.Set(CMD_HELP);
            parameters.help_requested = true;
            return 0;
        case OPTION_COMMAND: applyCommand(scan, *option); break;
        case OPTION_PARAMETER: applyParameter(scan, *option, argument); break;
        case OPTION_HTTP:
            parameters.server_url = UpdateServerRequest::DEFAULT_URL;
            ++scan.url_choices;
            break;
        case OPTION_JSON: break;
        case OPTION_HTTPS:
            parameters.server_url = UpdateServerRequest::DEFAULT_HTTPS_URL;
            ++scan.url_choices;
            break;
        }
    }

    // E.g. --http with --https, or -u with --https, counts as two choices.
    if (scan.url_choices > 1) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Multiple update server URLs specified. Choose one of: --https, --http, or -U <host:port>.");
        scan.failed = 1;
    }
    if (const char* clash = fleetClash(parameters)) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s", clash);
        scan.failed = 1;
    } else if (parameters.recover && parameters.serial_number != 0 && parameters.router_serial_number == 0 &&
               !parameters.fleet()) {
        // One device that may need bringing back is run as a fleet of one,
        // so that its recovery and update each end with their own result.
        parameters.device_serials.push_back(parameters.serial_number);
        // Once cleared, the single serial lives only in device_serials, as it would have with
        // --devices.
        parameters.serial_number = 0;
    }

    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", parameters.app_name.c_str());
    if (argc > 0)
        Log::log(DEBUG_APP, "\t[%s]\n", argv[0]);
    for (const char* a : options)
        Log::log(DEBUG_APP, "\t[%s]\n", a);
    for (const char* a : operands)
        Log::log(DEBUG_APP, "\t[%s]\n", a);

    // Any failure during or after the scan returns 1 before validation.
    if (scan.failed)
        return scan.failed;
    return _validate_params(parameters);
}
