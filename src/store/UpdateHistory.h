#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// A firmware version as a record names it: the version text and the build.
struct HistoryVersion {
    std::string version;
    uint32_t build = 0;
};

// One run that changed a device or its store: an update, a recovery or a
// download. Optional fields are left out of the line when unset.
struct HistoryRecord {
    std::string time;  // UTC, ISO 8601 with seconds
    std::string action;  // "update", "recover", "download"
    std::string transport;
    std::string host;
    std::string user;
    std::optional<HistoryVersion> from;
    std::optional<HistoryVersion> to;
    std::string file;
    std::string sha256;
    uint64_t bytes = 0;
    double seconds = 0;
    bool ok = false;
    std::string error;
    // Where a run that was interrupted stopped (connect, loader, firmware, reboot, verify...).
    std::string step;
    std::optional<bool> verified;
};

// The history file of one device directory: one JSON object per line.
// Holds no state besides its path, so any number of threads and processes
// may append to the same file at once.
class UpdateHistory {
public:
    static constexpr const char* FILE_NAME = "history.jsonl";
    static constexpr int SCHEMA = 1;

    explicit UpdateHistory(std::string device_directory);

    // The line written for a record; the one place its fields are named.
    static nlohmann::json ToJson(const HistoryRecord& record);

    // Appends record as one line with a single write to the file opened for
    // appending, so concurrent appends never interleave. A file whose last
    // line was cut short gets its line end first, so the record stands on a
    // line of its own. A history file that is a symbolic link is not
    // followed. False, with the cause in error, when it cannot be written.
    bool Append(const nlohmann::json& record, std::string& error) const;

    // Whether a parsed line is a record as the published schema states it:
    // a line that is not is damaged, whatever else it holds.
    static bool Valid(const nlohmann::json& record);

    // Hands each record to take in file order, reading a line at a time, so
    // memory does not grow with the file. A line that is not a record of
    // this schema is skipped and named in warnings; a missing file has no
    // records. False, with the cause in error, when the file is there but
    // cannot be read.
    bool ForEach(const std::function<void(nlohmann::json&&)>& take, std::vector<std::string>& warnings,
                 std::string& error) const;

    // The records in file order, as ForEach finds them.
    bool Read(std::vector<nlohmann::json>& records, std::vector<std::string>& warnings, std::string& error) const;

    // The last record, read from the end of the file: null when there is
    // none. Damaged lines after it are named in warnings.
    bool ReadLast(nlohmann::json& record, std::vector<std::string>& warnings, std::string& error) const;

    // A line longer than this is damaged: no record comes near it.
    static constexpr size_t MAX_LINE = 1 << 20;

    const std::string& Path() const { return m_path; }

    // The current UTC time as a record's time.
    static std::string Now();
    // The hexadecimal SHA-256 of the given bytes.
    static std::string Sha256(const std::vector<std::pair<const unsigned char*, size_t>>& parts);
    // This machine's name and the user running the tool; empty when unknown.
    static std::string LocalHost();
    static std::string LocalUser();

private:
    std::string m_path;
};
