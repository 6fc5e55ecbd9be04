/*
 * Tests for command-line parsing: the hexadecimal and decimal number helpers, the value each
 * option stores, later occurrences overwriting earlier ones, stricter handling under --json, fleet
 * options and range limits. Every parse goes through parse(), which puts a program path first and
 * calls _get_params with a NullDisplay that keeps only error messages. Each test checks three
 * things: the return code, the fields of Parameters, and the exact error text. Several tests reuse
 * one Parameters object across parses, which works only because _get_params resets the defaults
 * first.
 */
#include "Parameters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each row gives the text, then the expected hex result and decimal result, where 0 means refused;
// "1234" yields 0x1234 and 1234, while "12x" yields 0 for both because 'x' is not a digit. In the
// last row, "4294967296" read as hex needs more than 32 bits, so only its low 32 bits, 0x94967296,
// are expected; read as decimal it is 2^32 and gives 0.
TEST(Parameters, NumberArguments) {
    struct Case {
        const char* text;
        uint32_t hex;
        uint32_t dec;
    } cases[] = {
        {"", 0, 0},
        {"40F5849A", 0x40F5849A, 0},
        {"40f5849a", 0x40F5849A, 0},
        {"1234", 0x1234, 1234},
        {"12x", 0, 0},
        {"-5", 0, 0},
        {"FFFFFFFF", 0xFFFFFFFF, 0},
        {"4294967296", 0xFFFFFFFF & 0x4294967296ull, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_get_hex_arg(c.text, nullptr), c.hex) << c.text;
        EXPECT_EQ(_get_int_arg(c.text, nullptr), c.dec) << c.text;
    }
    // When end is given, it still reports where reading stopped: on "12x" the result is 0, but end
    // points at "x".
    const char* end = nullptr;
    EXPECT_EQ(_get_int_arg("12x", &end), 0u);
    EXPECT_STREQ(end, "x");
}

// Records only error messages so tests can count and compare them; progress, spinner and info
// output is dropped.
struct NullDisplay : UpdaterDisplayInterface {
    std::vector<std::string> errors;
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char* text) override { errors.emplace_back(text); }
};

// args is taken by value, so putting the program path in front as argv[0] leaves the caller's list
// unchanged; app_name is later expected to be "Updater", the last part of that path.
int parse(std::vector<const char*> args, Parameters& p, NullDisplay& d) {
    args.insert(args.begin(), "/usr/bin/Updater");
    return _get_params(d, static_cast<int>(args.size()), args.data(), p);
}

TEST(Parameters, ValuesOfEachOption) {
    Parameters p;
    NullDisplay d;
    // Covers every value-taking short option in one line; -r accepts a 0x prefix, "-m truest"
    // keeps uei_bytes_load on, and -e, -n and -OVER set echo, n_flag and override.
    ASSERT_EQ(parse({"-t", "TCPIP", "-o", "9600", "-m", "truest", "-f", "a.bird", "-s", "/dev/ttyS0", "-b", "77",
                     "-r", "0xD272031D", "-u", "http://127.0.0.1:1/cgi/u", "-e", "-n", "-l", "msg", "-OVER", "-U"},
                    p, d),
              0);
    EXPECT_EQ(p.app_name, "Updater");
    EXPECT_EQ(p.transport, TRANSPORT_TCPIP);
    EXPECT_TRUE(p.transport_given);
    EXPECT_EQ(p.baud_rate, 9600u);
    EXPECT_TRUE(p.uei_bytes_load);
    EXPECT_EQ(p.bird_file, "a.bird");
    EXPECT_EQ(p.serial_port, "/dev/ttyS0");
    EXPECT_EQ(p.build, "77");
    EXPECT_EQ(p.router_serial_number, 0xD272031Du);
    EXPECT_EQ(p.server_url, "http://127.0.0.1:1/cgi/u");
    EXPECT_TRUE(p.echo && p.n_flag && p.override);
    EXPECT_EQ(p.log_message, "msg");
    EXPECT_TRUE(p.commands.IsSet(CMD_UPDATE));
    EXPECT_TRUE(d.errors.empty());

    // The same p is reused here, and baud_rate returns to 115200 and build to "" only because each
    // parse starts again from the defaults; "-m 0" turns uei_bytes_load off.
    ASSERT_EQ(parse({"-m", "0", "-t", "RECOVERY", "--https"}, p, d), 0);
    EXPECT_FALSE(p.uei_bytes_load);
    EXPECT_EQ(p.transport, TRANSPORT_RECOVER);
    EXPECT_EQ(p.baud_rate, 115200u);
    EXPECT_EQ(p.server_url.rfind("https://", 0), 0u);
    EXPECT_EQ(p.build, "");

    // Transport names are matched case by case, so "usb" fails; transport is left at 0 while
    // transport_given is still set.
    EXPECT_NE(parse({"-t", "usb"}, p, d), 0);  // case-sensitive
    EXPECT_EQ(p.transport, 0u);
    EXPECT_TRUE(p.transport_given);
}

// With no option, verify is off and the timeout is 30; --verify-timeout only sets the number and
// never turns verify on, and the "=value" form is accepted too.
TEST(Parameters, VerifyAndHistory) {
    Parameters p;
    NullDisplay d;
    ASSERT_EQ(parse({"-U", "-d", "1"}, p, d), 0);
    EXPECT_FALSE(p.verify);
    EXPECT_EQ(p.verify_timeout_s, 30u);
    EXPECT_FALSE(p.commands.IsSet(CMD_HISTORY));

    ASSERT_EQ(parse({"-U", "--verify", "--verify-timeout", "5", "--history"}, p, d), 0);
    EXPECT_TRUE(p.verify && p.commands.IsSet(CMD_HISTORY));
    EXPECT_EQ(p.verify_timeout_s, 5u);
    ASSERT_EQ(parse({"--verify-timeout=12"}, p, d), 0);
    EXPECT_FALSE(p.verify);
    EXPECT_EQ(p.verify_timeout_s, 12u);

}

TEST(Parameters, LaterOccurrencesOverwrite) {
    Parameters p;
    NullDisplay d;
    // "-d 2" wins over "-d 1", and "-b x" overwrites 5 with "0" without an error on the plain
    // line.
    ASSERT_EQ(parse({"-d", "1", "-d", "2", "-b", "5", "-b", "x"}, p, d), 0);
    EXPECT_EQ(p.serial_number, 2u);
    EXPECT_EQ(p.build, "0");
}

// Each argument list must parse cleanly without --json; with --json, or its abbreviation --js,
// appended anywhere, the same slip becomes exactly one usage error. "-d" followed by "-D" or by
// --json counts as missing its value, because a token that looks like an option is not taken as
// the value.
TEST(Parameters, WithJsonWhatThePlainLineSkipsIsAUsageError) {
    struct Case {
        std::vector<const char*> args;
        const char* error;  // with --json; the plain line parses without one
    } cases[] = {
        {{"-D", "--bogus"}, "Unknown option [--bogus]"},
        {{"-D", "-B=1"}, "Option takes no value [-B=1]"},
        {{"-B", "-d"}, "Missing value for option [-d]"},
        {{"-B", "-d", "-D"}, "Missing value for option [-d]"},
        {{"-D"}, nullptr},
    };
    for (const Case& c : cases) {
        Parameters p;
        NullDisplay plain;
        EXPECT_EQ(parse(c.args, p, plain), 0);
        EXPECT_FALSE(p.json);
        EXPECT_TRUE(plain.errors.empty());

        // --json anywhere, or abbreviated, counts before the first option is read.
        for (const char* json : {"--json", "--js"}) {
            std::vector<const char*> args = c.args;
            args.push_back(json);
            NullDisplay d;
            // args[1] labels the failure; args is the local copy, which parse() does not change.
            EXPECT_EQ(parse(args, p, d) != 0, c.error != nullptr) << args[1];
            EXPECT_TRUE(p.json);
            if (c.error) {
                ASSERT_EQ(d.errors.size(), 1u) << args[1];
                EXPECT_EQ(d.errors[0], c.error);
            }
        }
    }
}

}  // namespace

namespace {

// Defaults first: a plain -U is no fleet run and jobs is 4.
TEST(Parameters, FleetOptions) {
    Parameters p;
    NullDisplay d;
    ASSERT_EQ(parse({"-U"}, p, d), 0);
    EXPECT_FALSE(p.fleet());
    EXPECT_EQ(p.jobs, 4u);

    // Serials in --devices are read as hex with an optional 0x; the repeated 40F5849A is dropped
    // and order is kept, so two serials remain.
    ASSERT_EQ(parse({"-U", "--devices", "40F5849A,0x12abcd,40F5849A", "--jobs", "16", "--force", "--no-verify"}, p, d),
              0);
    EXPECT_TRUE(p.fleet() && !p.all_devices);
    EXPECT_EQ(p.device_serials, (std::vector<uint32_t>{0x40F5849A, 0x0012ABCD}));
    EXPECT_EQ(p.jobs, 16u);
    EXPECT_TRUE(p.force && p.no_verify);

    ASSERT_EQ(parse({"-U", "--all", "-t", "TCP", "--wait", "--max=3"}, p, d), 0);
    EXPECT_TRUE(p.all_devices && p.wait);
    EXPECT_EQ(p.max_devices, 3u);

    // The new options take no abbreviation, so the old ones keep theirs.
    ASSERT_EQ(parse({"-U", "--j"}, p, d), 0);
    EXPECT_TRUE(p.json);
}

// Each case is prefixed with -U and must fail with exactly one message that names the conflict; an
// empty item in "1,,2" is reported with empty brackets.
TEST(Parameters, FleetOptionsThatCannotGoTogether) {
    struct Case {
        std::vector<const char*> args;
        const char* error;
    } cases[] = {
        {{"--all", "--devices", "1"}, "Give either --all or --devices, not both"},
        {{"--devices", "1,2", "-d", "3"}, "-d names one device; use --devices for several"},
        {{"--all", "-t", "RECOVER"}, "Fleet runs update running devices; -t RECOVER takes one device at a time"},
        {{"--devices", "1", "--wait"}, "--wait watches for new devices and needs --all"},
        {{"--all", "--max", "2"}, "--max needs --wait"},
        {{"--devices", "1,,2"}, "Invalid serial number obtained from argument []"},
        {{"--devices", "1,xyz"}, "Invalid serial number obtained from argument [xyz]"},
        {{"--all", "--jobs", "0"}, "Invalid value for --jobs [0]: give a whole number from 1 to 64"},
        {{"--all", "--wait", "--max", "many"},
         "Invalid value for --max [many]: give a whole number from 1 to 4294967295"},
    };
    for (const Case& c : cases) {
        Parameters p;
        NullDisplay d;
        std::vector<const char*> args = {"-U"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_NE(parse(args, p, d), 0) << c.error;
        ASSERT_EQ(d.errors.size(), 1u) << c.error;
        EXPECT_EQ(d.errors[0], c.error);
    }
}

// A number that does not fit is refused with the same message in plain and
// machine-readable runs: cut to fit, it would name another device or build.
TEST(Parameters, NumbersOutOfRangeAreRefusedInEveryMode) {
    // Shared message tails naming the accepted range; the upper bounds for jobs, timeout and baud
    // are MAX_JOBS, MAX_VERIFY_TIMEOUT_S and MAX_BAUD_RATE, and only a build may be 0.
    const std::string jobs = "]: give a whole number from 1 to 64";
    const std::string max = "]: give a whole number from 1 to 4294967295";
    const std::string timeout = "]: give a whole number from 1 to 86400";
    const std::string baud = "]: give a whole number from 1 to 230400";
    const std::string build = "]: give a whole number from 0 to 4294967295";
    struct Case {
        std::vector<const char*> args;
        std::string error;
    } cases[] = {
        {{"-d", "140F5849A"}, "Invalid serial number obtained from argument [140F5849A]"},
        {{"-d", "0x140F5849A"}, "Invalid serial number obtained from argument [140F5849A]"},
        {{"-d", "00040F5849A"}, "Invalid serial number obtained from argument [00040F5849A]"},
        {{"-r", "0XD272031D0"}, "Invalid router serial number obtained from argument [D272031D0]"},
        {{"--devices", "40F5849A,740F59001"}, "Invalid serial number obtained from argument [740F59001]"},
        {{"-b", "4294967296"}, "Invalid value for -b [4294967296" + build},
        {{"-b", "4294968396"}, "Invalid value for -b [4294968396" + build},
        {{"-b", "184467440737095516161844674407370955161"},
         "Invalid value for -b [184467440737095516161844674407370955161" + build},
        {{"--jobs", "0"}, "Invalid value for --jobs [0" + jobs},
        {{"--jobs", "65"}, "Invalid value for --jobs [65" + jobs},
        {{"--jobs", "4294967297"}, "Invalid value for --jobs [4294967297" + jobs},
        {{"--jobs=-1"}, "Invalid value for --jobs [-1" + jobs},
        {{"--all", "--wait", "--max=-1"}, "Invalid value for --max [-1" + max},
        {{"--all", "--wait", "--max", "0"}, "Invalid value for --max [0" + max},
        {{"--all", "--wait", "--max", "4294967296"}, "Invalid value for --max [4294967296" + max},
        {{"--verify-timeout", "0"}, "Invalid value for --verify-timeout [0" + timeout},
        {{"--verify-timeout", "5s"}, "Invalid value for --verify-timeout [5s" + timeout},
        {{"--verify-timeout", "86401"}, "Invalid value for --verify-timeout [86401" + timeout},
        {{"--verify-timeout", "4294967297"}, "Invalid value for --verify-timeout [4294967297" + timeout},
        {{"-o", "0"}, "Invalid value for -o [0" + baud},
        {{"-o", "96k"}, "Invalid value for -o [96k" + baud},
        {{"-o", "230401"}, "Invalid value for -o [230401" + baud},
        {{"-o", "4294976896"}, "Invalid value for -o [4294976896" + baud},
        // A negative number is the option's value, not an option to skip.
        {{"--jobs", "-1"}, "Invalid value for --jobs [-1" + jobs},
        {{"--all", "--wait", "--max", "-1"}, "Invalid value for --max [-1" + max},
        {{"--verify-timeout", "-3"}, "Invalid value for --verify-timeout [-3" + timeout},
        {{"-o", "-9600"}, "Invalid value for -o [-9600" + baud},
        {{"-d", "-1"}, "Invalid serial number obtained from argument [-1]"},
        // Left out, it would make a station that never stops.
        {{"--all", "--wait", "--max"}, "Missing value for option [--max]"},
        {{"--jobs", "--all"}, "Missing value for option [--jobs]"},
    };
    // Each case runs twice, plain and with --json, and must give the same single message both
    // times. A 0x or 0X prefix is left out of the echoed text, and "00040F5849A" is refused even
    // though its value fits.
    for (const Case& c : cases) {
        for (bool json : {false, true}) {
            std::vector<const char*> args = {"-U"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (json)
                args.push_back("--json");
            Parameters p;
            NullDisplay d;
            EXPECT_NE(parse(args, p, d), 0) << c.error;
            ASSERT_EQ(d.errors.size(), 1u) << c.error;
            EXPECT_EQ(d.errors[0], c.error);
            // A refused number is never stored cut down: serial_number stays 0, and --devices
            // keeps at most the one valid serial read before the bad one.
            EXPECT_EQ(p.serial_number, 0u) << c.error;
            EXPECT_TRUE(p.device_serials.size() <= 1) << c.error;
        }
    }
}

// The exact limits are all accepted; "0x00000001" passes despite its leading zeros, and "-o 1" is
// the smallest baud rate allowed.
TEST(Parameters, NumbersAtTheEndsOfTheirRanges) {
    Parameters p;
    NullDisplay d;
    ASSERT_EQ(parse({"-U", "-d", "0x00000001", "-r", "FFFFFFFF", "-b", "4294967295", "--jobs", "64",
                     "--verify-timeout", "86400", "-o", "230400"},
                    p, d),
              0);
    EXPECT_EQ(p.serial_number, 1u);
    EXPECT_EQ(p.router_serial_number, 0xFFFFFFFFu);
    EXPECT_EQ(p.build, "4294967295");
    EXPECT_EQ(p.jobs, 64u);
    EXPECT_EQ(p.verify_timeout_s, 86400u);
    EXPECT_EQ(p.baud_rate, 230400u);
    ASSERT_EQ(parse({"-U", "--all", "--wait", "--max", "4294967295", "--jobs", "1", "-o", "1", "-b", "007"}, p, d), 0);
    EXPECT_EQ(p.max_devices, 4294967295u);
    EXPECT_EQ(p.jobs, 1u);
    EXPECT_EQ(p.baud_rate, 1u);
    // The build is stored as the number it parsed to, so "007" becomes "7".
    EXPECT_EQ(p.build, "7");
    EXPECT_TRUE(d.errors.empty());
}

// -b with letters keeps meaning the latest build on the plain command line;
// a script under --json is told its build was not read.
TEST(Parameters, BuildThatIsNotANumber) {
    // The texts are "11OO" with letter O, "12x" and empty; on the plain line each becomes build
    // "0" with no error, but under --json it is refused with the build range message.
    for (const char* text : {"11OO", "12x", ""}) {
        Parameters p;
        NullDisplay plain;
        const std::string option = std::string("-b=") + text;
        ASSERT_EQ(parse({"-U", option.c_str()}, p, plain), 0) << text;
        EXPECT_EQ(p.build, "0");
        EXPECT_TRUE(plain.errors.empty());
        NullDisplay json;
        EXPECT_NE(parse({"-U", option.c_str(), "--json"}, p, json), 0) << text;
        ASSERT_EQ(json.errors.size(), 1u) << text;
        EXPECT_EQ(json.errors[0], std::string("Invalid value for -b [") + text +
                                      "]: give a whole number from 0 to 4294967295");
    }
}

// -X keeps going after a mask it cannot use, as after stray characters, but
// never applies a mask cut to 32 bits.
TEST(Parameters, MaskBeyond32BitsIsNotApplied) {
    // -X reports a mask wider than 32 bits yet the parse still returns 0; log_mask_given is set
    // while log_mask keeps 0 rather than a cut value.
    Parameters p;
    NullDisplay d;
    ASSERT_EQ(parse({"-X", "0x100000000", "-D"}, p, d), 0);
    EXPECT_TRUE(p.log_mask_given);
    EXPECT_EQ(p.log_mask, 0u);
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_EQ(d.errors[0], "Invalid value for \"-X\" parameter, more than 32 bits [0x100000000]");
    // d is reused, so old errors are cleared before the decimal case is counted.
    d.errors.clear();
    ASSERT_EQ(parse({"-X", "4294967296"}, p, d), 0);
    EXPECT_EQ(p.log_mask, 0u);
    EXPECT_EQ(d.errors.size(), 1u);
}

}  // namespace
