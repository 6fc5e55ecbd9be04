"""The command line as a user meets it: exact output and exit status."""
import os

import pytest

from conftest import BANNER_LINE, NO_SERVER, SHORT_USAGE, VERSION_LINE, run_updater

HELP_HEAD = VERSION_LINE + BANNER_LINE


def test_no_arguments_prints_short_usage():
    r = run_updater()
    assert r.status == 0, r
    assert r.out == HELP_HEAD
    assert r.err == SHORT_USAGE


@pytest.mark.parametrize("args,message", [
    (["-d", "40F5849Z", "-D"], "Invalid serial number obtained from argument [40F5849Z]\n"),
    (["-d", "0x", "-D"], "Invalid serial number obtained from argument []\n"),
    (["-r", "0xZZ", "-D"], "Invalid router serial number obtained from argument [ZZ]\n"),
    (["-Y"], "Unhandled command: [-Y]\n"),
    (["--http", "--https", "-D"],
     "Multiple update server URLs specified. Choose one of: --https, --http, or -U <host:port>.\n"),
    (["--https", "-u", "h:1", "-D"],
     "Multiple update server URLs specified. Choose one of: --https, --http, or -U <host:port>.\n"),
    (["--http", "--http", "-D"],
     "Multiple update server URLs specified. Choose one of: --https, --http, or -U <host:port>.\n"),
    (["-t", "SERIAL", "-D"], "Invalid transport type:[SERIAL]\nMust be one of the following: USB, TCPIP, RECOVER\n"),
])
def test_parse_errors_print_message_and_short_usage(args, message, store):
    r = run_updater(*args, store=store)
    assert r.status == 1, r
    assert r.out == HELP_HEAD
    assert r.err == message + SHORT_USAGE


def test_several_parse_errors_are_all_reported(store):
    r = run_updater("-d", "XYZ", "-Y", "-D", store=store)
    assert r.status == 1, r
    assert r.err == ("Invalid serial number obtained from argument [XYZ]\n"
                     "Unhandled command: [-Y]\n" + SHORT_USAGE)


# These tests look only at how the command line is read: the server they
# name refuses at once.
@pytest.mark.parametrize("args", [
    ["-d", "0x40F5849A"], ["-d", "40F5849A"], ["-d=40F5849A"], ["-d", "0X40f5849a"], ["-d=0x40F5849A"],
])
def test_serial_number_forms(args, store):
    r = run_updater("-X", "0x1", "-B", *args, "-u", NO_SERVER, store=store)
    # -B with a serial reaches the build list: no serial error.
    assert "Invalid serial" not in r.err, r
    assert "Error must supply a serial number" not in r.err, r
    assert ("Discarding '0x' serial number prefix\n" in r.err) == ("0x" in args[-1].lower()), r


@pytest.mark.parametrize("args,expect_error", [
    (["-B"], True),                      # no serial at all
    (["-d40F5849A", "-B"], True),        # glued argument is not an option
    (["-d", "-B"], True),                # missing argument: -B is scanned as an option
    (["-DU", "-B"], True),               # no clumping
    (["-dd", "40F5849A", "-B"], True),   # longer than the option: no match
    (["-B", "-d", "40F5849A"], False),
])
def test_option_matching_for_serial(args, expect_error, store):
    r = run_updater(*args, "-u", NO_SERVER, store=store)
    assert ("Error must supply a serial number for the List Builds command\n" in r.err) == expect_error, r
    assert r.status == (1 if expect_error else 0), r


def test_d_without_argument_then_update_needs_a_device(store):
    r = run_updater("-u", NO_SERVER, "-U", "-d", store=store)
    assert r.status == 1, r
    assert r.out == VERSION_LINE
    assert r.err == "Must specify the specific device to be updated\n"


def test_discover_wins_over_update(store):
    # USB only: discovery over TCP/IP multicasts and belongs in the namespace tests.
    r = run_updater("-D", "-U", "-d", "40F5849A", "-t", "USB", "-u", NO_SERVER, store=store)
    assert (r.status, r.err) == (0, ""), r
    assert r.out == VERSION_LINE + ("Searching for Vorlestan devices\n"
                                    "Discovered Devices: (USB)\n"
                                    "    No devices found.\n")


@pytest.mark.parametrize("command", ["-I", "-C", "-Z"])
def test_commands_without_action_print_the_version_only(command, store):
    args = [command, "x"] if command == "-Z" else [command]
    r = run_updater(*args, store=store)
    assert (r.status, r.out, r.err) == (0, VERSION_LINE, ""), r
    assert os.path.isdir(os.path.join(store, "updater"))


def test_unparseable_log_mask_is_reported_and_the_run_goes_on(store):
    r = run_updater("-X", "12q", "-I", store=store)
    assert r.status == 0, r
    assert r.out == VERSION_LINE
    assert r.err == 'Invalid format for "-X" parameter, unprocessed characters [q]\n'


def test_log_mask_shows_parameter_diagnostics_in_reordered_order(store):
    r = run_updater("stray", "-X", "0x10000", "-I", store=store)
    assert r.status == 0, r
    lines = r.err.splitlines()
    i = lines.index("Application parameters:[Updater]")
    assert lines[i + 1].endswith("/Updater]")
    assert lines[i + 2:i + 8] == ["\t[-X]", "\t[0x10000]", "\t[-I]", "\t[-i]", f"\t[{store}]", "\t[stray]"]


def test_log_file_option_appends_diagnostics(store, tmp_path):
    log = tmp_path / "app.log"
    log.write_text("earlier\n")
    r = run_updater("-X", "0x10001", "-k", str(log), "-I", "-d", "0x1234", store=store)
    assert r.status == 0, r
    assert "Discarding" not in r.err and "Application parameters" not in r.err, r
    text = log.read_text()
    assert text.startswith("earlier\nDiscarding '0x' serial number prefix\n"), text
    assert "\nApplication parameters:[Updater]\n" in text


def test_log_file_that_cannot_be_opened(store, tmp_path):
    r = run_updater("-k", str(tmp_path / "missing" / "app.log"), "-I", store=store)
    assert r.status == 0, r
    assert r.err == f"Could not open log file {tmp_path}/missing/app.log\n"


@pytest.mark.parametrize("args,extended,full", [
    (["--help"], False, True), (["-h"], False, True), (["-H"], False, True), (["--he"], False, True),
    (["-X", "1", "--help"], True, True), (["--help", "-X", "1"], False, True),
    (["--help", "-Y", "-d", "zz"], False, True),
])
def test_help_variants(args, extended, full):
    r = run_updater(*args)
    assert r.status == 0, r
    assert r.out == HELP_HEAD
    assert r.err.startswith(SHORT_USAGE)
    assert ("  Parameters to commands:\n" in r.err) == full
    assert ("  Extended Parameters:\n" in r.err) == extended
    assert r.err.rstrip("\n").endswith("indirectly through routing device D272031D.")


def test_full_usage_details():
    err = run_updater("-X", "0", "--help").err
    assert "     -i <quenmark_directory>  - The Quenmark directory used for storage of \n" in err
    assert "                                DEBUG_Updater       0x00000001\n" in err
    assert ("                                DEBUG_ServerComm    0x00000020\n\n"
            "                                DEBUG_Network       0x00000100\n") in err
    assert "                                DEBUG_iMXSerial     0x10000000\n\n     -C " in err
    assert "     -C                       - Check the given BIRDFILE\n\n Sample usage:\n" in err
    assert ("  -D                           Discover all devices connected by either USB or TCPIP.\n"
            "                               Records the device information into the settings for that device.\n\n"
            ) in err
    assert ("  -G -U -d 2181F0EE -r D272031D\n"
            "                               Get and Update to the latest firmware for device 2181F0EE\n") in err
    assert "     --https                  - Use HTTPS for the update server (https://" in err
    assert "                                Recommended; HTTPS will be the default in the next major version.\n" in err


@pytest.mark.parametrize("args,full", [
    (["--he"], True),        # unique prefix of --help
    (["--ht"], False),       # prefix of --http and --https: ignored
    (["-help"], False),      # one hyphen: not --help
    (["--helpme"], False),   # longer than the option
    (["-h=1"], False),       # "=" on an option without argument
    (["-O"], False),         # -OVERRIDE sets no command
])
def test_prefixes_and_ambiguity(args, full):
    r = run_updater(*args)
    assert (r.status, r.out) == (0, HELP_HEAD), r
    assert r.err.startswith(SHORT_USAGE)
    assert ("  Parameters to commands:\n" in r.err) == full, r


def test_b_with_non_digits_means_latest_build(store):
    r = run_updater("-G", "-d", "40F5849A", "-b", "12x", "-u", NO_SERVER, store=store)
    assert "Retrieving firmware for device with serial number 40F5849A\n" in r.out
    assert "Retrieving firmware build 0\n" in r.out


def test_g_without_serial(store):
    r = run_updater("-G", "-u", NO_SERVER, store=store)
    assert r.status == 1, r
    assert r.err == "-G must specify a specific device via -d\n--help for usage information\n"


@pytest.mark.parametrize("command,name", [("-B", "List Builds"), ("-L", "List Local Builds"), ("-J", "Get JWT")])
def test_list_commands_need_a_serial(command, name, store):
    r = run_updater(command, "-u", NO_SERVER, store=store)
    assert r.status == 1, r
    assert r.out == VERSION_LINE
    assert r.err == f"Error must supply a serial number for the {name} command\n" + SHORT_USAGE


def test_store_directory_that_cannot_be_made(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    r = run_updater("-D", "-i", str(blocker))
    assert r.status == 1, r
    assert r.err == f"Could not find updater directory at {blocker}/updater\n"


def test_file_in_place_of_the_store_directory(tmp_path):
    (tmp_path / "updater").write_text("x")
    r = run_updater("-L", "-d", "40F5849A", "-i", str(tmp_path))
    assert (r.status, r.out) == (1, VERSION_LINE), r
    assert r.err == f"Could not find updater directory at {tmp_path}/updater\n"


def test_fingerprint_needs_a_serial_port(store):
    r = run_updater("-N", store=store)
    assert r.status == 1, r
    assert r.err == "Must specify the serial port used for connecting\n"
