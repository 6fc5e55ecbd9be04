#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "UpdaterDisplayInterface.h"

enum COMMANDS : uint32_t {
    CMD_DISCOVER = 0x1,
    CMD_UPDATE = 0x2,
    CMD_LIST_BUILDS = 0x4,
    CMD_GET_BUILD = 0x8,
    CMD_INFO = 0x10,
    CMD_CHECK_BIRD = 0x20,
    CMD_FINGERPRINT = 0x40,
    CMD_Z = 0x80,
    CMD_JWT = 0x100,
    CMD_LIST_LOCAL_BUILDS = 0x200,
    CMD_HISTORY = 0x400,
    CMD_HELP = 0x80000000,
};

class CommandsClass {
public:
    CommandsClass() = default;
    void Set(uint32_t bits) { m_bits |= bits; }
    bool IsSet(uint32_t bits) const { return (m_bits & bits) != 0; }
    uint32_t Bits() const { return m_bits; }

private:
    uint32_t m_bits = 0;
};

constexpr uint32_t TRANSPORT_USB = 1;
constexpr uint32_t TRANSPORT_TCPIP = 2;
constexpr uint32_t TRANSPORT_RECOVER = 255;

// The largest values the number options take.
// --jobs: each device in flight has a worker thread and a connection of its own.
constexpr uint32_t MAX_JOBS = 64;
constexpr uint32_t MAX_VERIFY_TIMEOUT_S = 86400;
constexpr uint32_t MAX_BAUD_RATE = 230400;

// Everything the command line sets; _get_params fills in the defaults first.
struct Parameters {
    CommandsClass commands;
    uint32_t serial_number = 0;
    uint32_t router_serial_number = 0;
    uint32_t transport = TRANSPORT_USB;
    bool transport_given = false;
    std::string serial_port;
    uint32_t baud_rate = 115200;
    uint8_t module_address = 0;
    std::string bird_file;
    std::string log_message;
    std::string build;
    bool echo = false;
    std::string server_url;
    bool n_flag = false;
    std::string store_root;
    std::string app_name;
    std::string home_directory;
    std::string log_file = "Updater.log";
    bool override = false;
    bool uei_bytes_load = true;
    uint32_t log_mask = 0;
    bool log_mask_given = false;
    bool help_requested = false;
    bool version_requested = false;  // --version
    // Machine-readable output (--json).
    bool json = false;
    bool verify = false;
    uint32_t verify_timeout_s = 30;
    // Fleet runs: -U over every device found (--all) or over a list of serials.
    bool all_devices = false;
    std::vector<uint32_t> device_serials;
    uint32_t jobs = 4;
    bool force = false;
    bool no_verify = false;
    // Station mode: keep watching for devices after those present at start.
    bool wait = false;
    uint32_t max_devices = 0;  // 0: no limit
    // --recover: devices found in a boot ROM or a liveloader, or that fall
    // into one during the update, are recovered and then updated.
    bool recover = false;
    // --recovery-ports: serial ports where LPC boot ROMs may wait.
    std::vector<std::string> recovery_ports;
    bool fleet() const { return all_devices || !device_serials.empty(); }
    // Set by the run: a fleet run wrote its summary.
    bool fleet_summarised = false;
};

// Parses the command line into parameters. Returns 0 when it is usable,
// non-zero otherwise; error messages go to the display at error level.
int _get_params(UpdaterDisplayInterface& display, int argc, const char* const* argv, Parameters& parameters);

// Whether the command line asks for machine-readable output, known before
// parsing so that parsing errors come out in that form too.
bool _wants_json(int argc, const char* const* argv);

// Final check after parsing; no further rule.
int _validate_params(const Parameters& parameters);

// A serial number in hexadecimal (or a count in decimal): the value when every
// character is a digit of the base (kept to 32 bits), else 0. end, when given,
// points at the first character not used.
uint32_t _get_hex_arg(const char* text, const char** end);
uint32_t _get_int_arg(const char* text, const char** end);
