/*
 * Runs the command-line tool from parsed arguments to exit status. updater_main picks a JSON or
 * plain display before parsing, so refusals of the command line reach the chosen output, and it
 * handles version, help and the empty command line itself. run prepares the store directory, wraps
 * the display in an ErrorWatch shared with the Updater, runs -N and then -G, and hands their
 * status to runFinalCommand, which runs at most one of the commands that end a run. In JSON mode
 * runJson opens the result under the name commandName picks, adds a start event and closes it with
 * run's outcome.
 */
#include "App.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "BuildPath.h"
#include "CLI_Display.h"
#include "ErrorWatch.h"
#include "Fleet.h"
#include "JSON_Display.h"
#include "Log.h"
#include "OutputGuard.h"
#include "Parameters.h"
#include "Printers.h"
#include "Updater.h"
#include "UpdaterDiscovery.h"
#include "Usage.h"
#include "aDirectory.h"

namespace {

using Level = UpdaterDisplayInterface::Level;
constexpr Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// Pads to eight upper-case hexadecimal digits, e.g. 0x1A2B gives "00001A2B"; nine bytes hold the
// eight digits and the terminator.
std::string hex8(uint32_t value) {
    char text[9];
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

// The command a machine-readable result reports: the one that ends the run,
// else the first of -G and -N that ran.
const char* commandName(const Parameters& p) {
    // The checks run in the same order as in runFinalCommand, so the name matches the branch that
    // runs; -U with -t RECOVER reports "recover".
    const CommandsClass& c = p.commands;
    if (c.IsSet(CMD_DISCOVER))
        return "discover";
    if (c.IsSet(CMD_UPDATE))
        return p.transport == TRANSPORT_RECOVER ? "recover" : "update";
    if (c.IsSet(CMD_LIST_BUILDS))
        return "builds";
    if (c.IsSet(CMD_LIST_LOCAL_BUILDS))
        return "local-builds";
    if (c.IsSet(CMD_JWT))
        return "jwt";
    if (c.IsSet(CMD_HISTORY))
        return "history";
    // As in runFinalCommand, -I counts only with a serial number and -C only with a file;
    // otherwise the name falls through to -G or -N.
    if (c.IsSet(CMD_INFO) && p.serial_number)
        return "info";
    if (c.IsSet(CMD_CHECK_BIRD) && !p.bird_file.empty())
        return "check";
    if (c.IsSet(CMD_GET_BUILD))
        return "get";
    if (c.IsSet(CMD_FINGERPRINT))
        return "fingerprint";
    // -I and -C without what to show run nothing.
    return "none";
}

// The usage text as _display_usage writes it.
std::string usageText(const Parameters& p) {
    // open_memstream writes into a growing heap buffer; after fclose, buffer and size describe all
    // the text written, and the copy below is taken before the buffer is freed.
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    // When the stream cannot be opened, the help result carries an empty usage text.
    if (!out)
        return "";
    _display_usage_to(out, p.app_name.c_str(), p.log_mask_given, p.help_requested);
    fclose(out);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

// What the run was asked to do, for the first line of a long command.
nlohmann::json startFacts(const Parameters& p, const char* command) {
    // Only given values appear: e.g. -U -d 1A2B -b 120 gives command "update", serial "00001A2B"
    // and build 120; a recover run adds the serial port.
    nlohmann::json facts = {{"command", command}};
    if (p.serial_number)
        facts["serial"] = hex8(p.serial_number);
    if (!p.build.empty())
        facts["build"] = _get_int_arg(p.build.c_str(), nullptr);
    if (!p.bird_file.empty())
        facts["file"] = p.bird_file;
    if (p.transport == TRANSPORT_RECOVER)
        facts["port"] = p.serial_port;
    return facts;
}

// -U --all / --devices.
int runFleet(Parameters& p, Updater& updater, UpdaterDisplayInterface& display) {
    // Copies every fleet setting into the plan; the server and store come from the Updater, so the
    // fleet uses the same ones as a single run.
    FleetPlan plan;
    plan.server_url = updater.ServerUrl();
    plan.store_directory = updater.StoreDirectory();
    plan.all = p.all_devices;
    // Without -t the plan keeps its own default type; with -t, TCP maps to TCPIP and anything else
    // to USB, since fleetClash already refuses RECOVER for fleets.
    if (p.transport_given)
        plan.type = p.transport == TRANSPORT_TCPIP ? TCPIP : USB;
    plan.router_serial = p.router_serial_number;
    plan.serials = p.device_serials;
    // An empty -b parses to 0.
    plan.build = _get_int_arg(p.build.c_str(), nullptr);
    plan.file = p.bird_file;
    plan.jobs = p.jobs;
    plan.force = p.force;
    plan.verify = !p.no_verify;
    plan.verify_timeout_s = p.verify_timeout_s;
    plan.uei_bytes_load = p.uei_bytes_load;
    plan.override = p.override;
    plan.wait = p.wait;
    plan.max = p.max_devices;
    plan.recover = p.recover;
    plan.recovery_ports = p.recovery_ports;
    plan.baud = p.baud_rate;
    // JSON under --json; otherwise TERMINAL when stdout is a terminal and PLAIN when it is piped
    // or redirected.
    const FleetOutput::Style style = p.json                          ? FleetOutput::JSON
                                     : isatty(STDOUT_FILENO) == 1 ? FleetOutput::TERMINAL
                                                                  : FleetOutput::PLAIN;
    // runJson reads p.fleet_summarised after this run to decide whether it must write the closing
    // result itself.
    return _run_fleet(plan, style, display, p.fleet_summarised);
}

// Exactly one of the commands that end a run: the first whose bit is set.
int runFinalCommand(Parameters& p, Updater& updater, UpdaterDisplayInterface& display, int status) {
    if (p.commands.IsSet(CMD_DISCOVER)) {
        // The discovery type is the -t transport, or 0 when none was given or it was RECOVER; the
        // router search passes 0 on, while the plain search turns it into USB.
        auto type = static_cast<linkType>(p.transport_given && p.transport != TRANSPORT_RECOVER ? p.transport : 0);
        if (p.router_serial_number) {
            display.result_field("routerSerial", hex8(p.router_serial_number));
            display.message(INFO, "Searching for Vorlestan Network devices connected to %08X", p.router_serial_number);
            _display_device_list(display, updater.Discover_VLNetwork_Devices(p.router_serial_number, type), type);
        } else {
            display.message(INFO, "Searching for Vorlestan devices");
            linkType t = type == 0 ? USB : type;
            display.result_field("transport", t == TCPIP ? "TCP" : "USB");
            _display_device_list(display, updater.Discover_Devices(t), t);
        }
        return 0;
    }
    if (p.commands.IsSet(CMD_UPDATE)) {
        uint32_t build = _get_int_arg(p.build.c_str(), nullptr);
        // Load and verify settings go to the Updater before the fleet branch; the fleet takes its
        // own copies from the plan built in runFleet.
        updater.Set_UEIBytes_Load(p.uei_bytes_load);
        updater.Set_Verify(p.verify, p.verify_timeout_s);
        if (p.fleet())
            return runFleet(p, updater, display);
        bool ok;
        // Recovery works through the serial port, so it alone may run without -d; an empty -b
        // gives build 0.
        if (p.transport == TRANSPORT_RECOVER) {
            ok = updater.Recover_Firmware(p.serial_port, build, p.baud_rate, p.serial_number, p.bird_file, p.override);
        } else if (p.serial_number == 0) {
            display.fail("usage");
            display.message(ERROR, "Must specify the specific device to be updated");
            return 1;
        } else {
            ok = updater.Update_Firmware(p.serial_number, build, p.bird_file, p.module_address,
                                         p.router_serial_number, p.override);
        }
        return ok ? 0 : 1;
    }
    if (p.commands.IsSet(CMD_LIST_BUILDS)) {
        // The three serial-number commands below refuse the same way: a usage failure and an error
        // line, with the usage text only in plain output, where it cannot break a machine-readable
        // result.
        if (!p.serial_number) {
            display.fail("usage");
            display.message(ERROR, "Error must supply a serial number for the List Builds command");
            if (!p.json)
                _display_usage(false, false);
            return 1;
        }
        _display_builds(display, updater.Get_BuildList(p.serial_number), p.serial_number);
        return 0;
    }
    if (p.commands.IsSet(CMD_LIST_LOCAL_BUILDS)) {
        if (!p.serial_number) {
            display.fail("usage");
            display.message(ERROR, "Error must supply a serial number for the List Local Builds command");
            if (!p.json)
                _display_usage(false, false);
            return 1;
        }
        // Get_BuildListLocal fills files through the pointer; the builds and then their files are
        // shown.
        std::map<std::string, std::string> files;
        auto builds = updater.Get_BuildListLocal(p.serial_number, &files);
        _display_builds(display, builds, p.serial_number);
        _display_local_build_files(display, builds, files);
        return 0;
    }
    if (p.commands.IsSet(CMD_JWT)) {
        if (!p.serial_number) {
            display.fail("usage");
            display.message(ERROR, "Error must supply a serial number for the Get JWT command");
            if (!p.json)
                _display_usage(false, false);
            return 1;
        }
        display.result_field("serial", hex8(p.serial_number));
        _display_jwt(display, updater.Get_JWT(p.serial_number));
        return 0;
    }
    // A success keeps the status left by -N and -G, so an earlier failure still fails the run; a
    // failure here gives 1.
    if (p.commands.IsSet(CMD_HISTORY))
        return updater.Show_History(p.serial_number, p.json) ? status : 1;
    // -I and -C act only when given what to show; alone they keep running nothing.
    if (p.commands.IsSet(CMD_INFO) && p.serial_number)
        return updater.Show_Device_Info(p.serial_number) ? status : 1;
    if (p.commands.IsSet(CMD_CHECK_BIRD) && !p.bird_file.empty())
        return updater.Check_BirdFile(p.bird_file) ? status : 1;
    // No command that ends the run was set, so the outcome is that of -N and -G.
    return status;
}

// Everything after the command line was found usable.
int run(Parameters& p, UpdaterDisplayInterface& display) {
    // The root is -i when given, else .quenmark under the home directory; the store is its updater
    // subdirectory, e.g. /home/u/.quenmark/updater.
    std::string root = p.store_root;
    if (root.empty()) {
        char home[2048];
        aErr err = aDirectory_GetHomeDirectory(home, sizeof(home));
        if (err != aErrNone) {
            // This failure is only logged at debug level; nothing reaches the display.
            Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", err);
            return 1;
        }
        root = BuildPath(home, ".quenmark", nullptr);
    }
    std::string directory = BuildPath(root.c_str(), "updater", nullptr);
    // A history query changes nothing: without a store there is no history.
    const bool onlyHistory =
        p.commands.IsSet(CMD_HISTORY) && !p.commands.IsSet(CMD_DISCOVER | CMD_UPDATE | CMD_LIST_BUILDS |
                                                          CMD_LIST_LOCAL_BUILDS | CMD_JWT | CMD_GET_BUILD |
                                                          CMD_FINGERPRINT);
    // A history-only run goes on when the directory cannot be ensured; every other run stops with
    // a store error.
    if (!onlyHistory && aDirectory_Ensure(directory.c_str(), 0755) != aErrNone) {
        display.fail("store-error");
        display.message(ERROR, "Could not find updater directory at %s", directory.c_str());
        return 1;
    }

    // Notes whether a workflow already said why it failed.
    ErrorWatch watch(display);
    // The Updater talks to the watch rather than to the display, so after a failed call errorShown
    // tells whether it already printed why.
    Updater updater(p.server_url, directory, watch);
    int status = 0;

    // -N runs first. Its failure sets status 1 but still lets -G and the final command run.
    if (p.commands.IsSet(CMD_FINGERPRINT)) {
        if (p.serial_port.empty()) {
            display.fail("usage");
            display.message(ERROR, "Must specify the serial port used for connecting");
            return 1;
        }
        Fingerprint fingerprint;
        if (updater.Get_Fingerprint(fingerprint, p.serial_port, SERIAL_NUMBER_UNPROGRAMMED, p.bird_file, p.baud_rate,
                                    true)) {
            _display_fingerprint(display, fingerprint);
        } else {
            display.fail("device-not-found");
            // The generic line is added only when the Updater printed no error of its own.
            if (!watch.errorShown())
                display.message(ERROR, "Got no response from chip");
            status = 1;
        }
    }

    // Without -d, -G ends the run at once with status 1, before any final command.
    if (p.commands.IsSet(CMD_GET_BUILD)) {
        if (p.serial_number == 0) {
            display.fail("usage");
            display.message(ERROR, "-G must specify a specific device via -d");
            display.message(ERROR, "--help for usage information");
            return 1;
        }
        display.result_field("serial", hex8(p.serial_number));
        display.message(INFO, "Retrieving firmware for device with serial number %08X", p.serial_number);
        if (p.build.empty()) {
            display.message(INFO, "No build specified");
            display.message(INFO, "Using Latest build");
        } else {
            display.message(INFO, "Retrieving firmware build %s", p.build.c_str());
        }
        // The return is the build number fetched, or 0 on failure. Storing it in p.build makes a
        // later -U in this run use that exact build: e.g. -G -U -d 1A2B without -b updates to the
        // build just fetched rather than to build 0.
        uint32_t fetched = updater.Download_Firmware(p.serial_number, p.build, p.override, false);
        if (fetched) {
            display.result_field("build", fetched);
            p.build = std::to_string(fetched);
            status = 0;
        } else {
            status = 1;
        }
    }
    // A command that ends the run whatever -G and -N found decides the
    // outcome; their failures are then warnings.
    if (status != 0 && p.commands.IsSet(CMD_DISCOVER | CMD_UPDATE | CMD_LIST_BUILDS | CMD_LIST_LOCAL_BUILDS | CMD_JWT))
        display.failure_recovered();

    return runFinalCommand(p, updater, display, status);
}

// streaming is true for -U and -G and goes to begin. Every path calls begin once, and most turn
// finish's success into the exit status.
int runJson(Parameters& p, JSON_Display& json, bool usable) {
    const char* command = commandName(p);
    const bool streaming = p.commands.IsSet(CMD_UPDATE | CMD_GET_BUILD);
    // A refused command line still ends in the result its command has.
    if (streaming && p.serial_number && !p.fleet())
        json.result_field("serial", hex8(p.serial_number));
    // A fleet update lists each requested serial as eight hexadecimal digits; --all leaves the
    // list empty.
    if (p.fleet() && p.commands.IsSet(CMD_UPDATE)) {
        nlohmann::json devices = nlohmann::json::array();
        for (uint32_t serial : p.device_serials)
            devices.push_back(hex8(serial));
        json.result_field("devices", devices);
    }
    // An unusable command line reports a usage failure under the name of the command it would have
    // run; the parse errors were already written through the same display.
    if (!usable) {
        json.begin(command, streaming);
        json.fail("usage");
        return json.finish(false) ? 0 : 1;
    }
    // --version, and then help, win over any command given with them.
    if (p.version_requested) {
        json.begin("version", false);
        json.result_field("version", UPDATER_APP_VERSION);
        return json.finish(true) ? 0 : 1;
    }
    if (p.commands.IsSet(CMD_HELP)) {
        json.begin("help", false);
        json.result_field("usage", usageText(p));
        return json.finish(true) ? 0 : 1;
    }
    // Help is handled above, so this is a command line with no command bit at all.
    if ((p.commands.Bits() & ~static_cast<uint32_t>(CMD_HELP)) == 0) {
        json.begin(command, false);
        json.fail("usage");
        json.message(ERROR, "No command given");
        return json.finish(false) ? 0 : 1;
    }
    json.begin(command, streaming);
    if (p.fleet() && p.commands.IsSet(CMD_UPDATE)) {
        // Each device ends with its own result line and the run with its
        // summary; only a run stopped before any device needs one of its own.
        const int status = run(p, json);
        // When the fleet wrote its own summary, run's status is the exit status as it stands;
        // otherwise the run stopped before any device, and this closes it as failed.
        if (p.fleet_summarised)
            return status;
        return json.finish(false) ? 0 : 1;
    }
    // A single command reports its start facts first; finish then records whether run returned 0.
    json.event("start", startFacts(p, command));
    return json.finish(run(p, json) == 0) ? 0 : 1;
}

}  // namespace

// Logs go to stderr so that stdout carries only what the display writes, which in JSON mode is the
// machine-readable result.
int updater_main(int argc, const char* const* argv) {
    _guard_output();
    Parameters p;
    Log::SetOutput(stderr);

    // JSON mode is chosen before parsing, so errors found while parsing are written as JSON too.
    if (_wants_json(argc, argv)) {
        JSON_Display json(stdout);
        // A failed parse is not returned here: runJson still writes a result naming the usage
        // failure.
        const bool usable = _get_params(json, argc, argv, p) == 0;
        return runJson(p, json, usable);
    }

    CLI_Display display;
    // A plain run with a bad command line prints the version, banner and usage, and exits 1.
    if (_get_params(display, argc, argv, p) != 0) {
        _display_app_version(display);
        _display_banner(display);
        _display_usage(false, false);
        return 1;
    }

    _display_app_version(display);
    // The version line is printed on every usable plain run; --version stops right after it.
    if (p.version_requested)
        return 0;

    // Help, or a command line with options but no command, prints the banner and usage and exits
    // 0.
    if (p.commands.IsSet(CMD_HELP) || (p.commands.Bits() & ~static_cast<uint32_t>(CMD_HELP)) == 0) {
        _display_banner(display);
        _display_usage(p.log_mask_given, p.help_requested);
        return 0;
    }
    return run(p, display);
}
