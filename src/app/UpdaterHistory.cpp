// What each device ran: verification after an update, the history record of
// every run, and --history showing the records.
#include <algorithm>
#include <filesystem>
#include <memory>

#include "PhaseMark.h"
#include "StopRequest.h"
#include "UpdateHistory.h"
#include "UpdateRun.h"
#include "UpdateVerify.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "UpdaterStoreFactory.h"

namespace {

using Level = UpdaterDisplayInterface::Level;
constexpr Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// Pads text to width columns; the arrow and other multi-byte characters take one.
std::string pad(const std::string& text, size_t width) {
    size_t columns = 0;
    for (unsigned char c : text)
        columns += (c & 0xC0) != 0x80;
    return columns >= width ? text : text + std::string(width - columns, ' ');
}

std::string versionText(const nlohmann::json& record, const char* key) {
    const nlohmann::json* v = record.contains(key) && record[key].is_object() ? &record[key] : nullptr;
    if (!v)
        return "-";
    return v->value("version", std::string("?")) + " (" + std::to_string(v->value("build", 0u)) + ")";
}

std::string resultText(const nlohmann::json& record) {
    if (!record.value("ok", false))
        return "failed";
    return record.value("verified", false) ? "verified" : "ok";
}

// One table row of a record; device is the leading column of the store-wide list.
std::string row(const nlohmann::json& record, const std::string& device) {
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.1f", record.value("seconds", 0.0));
    std::string line = "    " + (device.empty() ? std::string() : pad(device, 10));
    line += pad(record.value("time", std::string()), 22) + pad(record.value("action", std::string()), 10);
    line += pad(versionText(record, "from") + " → " + versionText(record, "to"), 34);
    line += pad(resultText(record), 10) + seconds;
    return line;
}

const char* const kHeader = "Time                  Action    From → To                         Result    Seconds";

void warn(UpdaterDisplayInterface& display, const std::vector<std::string>& warnings) {
    for (const std::string& w : warnings)
        display.warn("Warning: %s", w.c_str());
}

// A history that is there but cannot be read is not an empty one: the query
// fails, after showing what could be read.
bool reportHistory(UpdaterDisplayInterface& display, const std::vector<std::string>& unreadable,
                   const std::vector<std::string>& warnings) {
    for (const std::string& u : unreadable) {
        display.fail("store-error");
        display.message(ERROR, "Could not read the history: %s", u.c_str());
    }
    warn(display, warnings);
    return unreadable.empty();
}

}  // namespace

bool Updater::finishRun(UpdateRun& run, bool ok) {
    if (ok && verify && run.reached && run.serial == 0) {
        // Any device at all would answer a search for serial number 0.
        display.message(ERROR, "Cannot verify the update: the device's serial number is not known (give -d)");
        ok = false;
    } else if (ok && verify && run.reached) {
        run.target.serial = run.serial;
        run.target.timeout_s = verify_timeout_s;
        _mark_phase("verify");
        const VerifyReport report = _verify_update(display, run.target);
        // A wait cut short by a stop request says nothing of the device.
        if (report.outcome == VerifyReport::NOT_BACK && _stop_waits_requested())
            _report_interrupted(display, run);
        else
            run.record.verified = report.outcome == VerifyReport::VERIFIED;
        ok = run.record.verified.value_or(false);
    }
    if (run.interrupted) {
        run.record.step = _phase_reached();
        _record_run(display, store_directory, run, false, "interrupted");
        return false;
    }
    _record_run(display, store_directory, run, ok, tap.lastError());
    // One meaning of seconds: the whole run with its verification, as recorded.
    if (run.reached)
        display.result_field("seconds", run.record.seconds);
    return ok;
}

bool Updater::Show_History(uint32_t serial, bool keep_records) {
    std::vector<std::string> warnings;
    std::vector<std::string> unreadable;
    // A query leaves the store as it found it: no store is no history.
    std::error_code error;
    const bool stored = std::filesystem::is_directory(store_directory, error);
    std::unique_ptr<UpdaterStore> store;
    if (stored && !(store = _createUpdaterStore(display, store_directory.c_str(), "Show_History")))
        return false;
    if (serial != 0) {
        char serialText[9];
        snprintf(serialText, sizeof serialText, "%08X", serial);
        UpdaterStoreItem device;
        // The records a result gives wait in a temporary file, not in
        // memory: a history grows for years. It also holds them as this one
        // reading found them, whatever runs append meanwhile.
        std::shared_ptr<FILE> kept;
        if (keep_records) {
            kept.reset(tmpfile(), [](FILE* f) {
                if (f)
                    fclose(f);
            });
            if (!kept) {
                display.fail("store-error");
                display.message(ERROR, "Could not read the history: no room for a temporary file");
                return false;
            }
        }
        size_t shown = 0;
        std::string failure;
        auto take = [&](nlohmann::json&& record) {
            if (shown++ == 0) {
                display.message(INFO, "History of device %08X:", serial);
                display.message(INFO, "    %s", kHeader);
            }
            display.message(INFO, "%s", row(record, std::string()).c_str());
            if (kept) {
                const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
                fwrite(line.data(), 1, line.size(), kept.get());
            }
        };
        if (store && store->FindDevice(serial, &device, UpdaterStoreItem::Settings::ReadOnly) &&
            !UpdateHistory(device.FullPath()).ForEach(take, warnings, failure))
            unreadable.push_back(failure);
        if (kept && fflush(kept.get()) != 0) {
            display.fail("store-error");
            display.message(ERROR, "Could not read the history: the temporary file could not be written");
            return false;
        }
        display.result_field("serial", serialText);
        if (kept)
            display.result_items("records", [kept](const std::function<void(const nlohmann::json&)>& emit) {
                rewind(kept.get());
                std::string line;
                char chunk[4096];
                while (fgets(chunk, sizeof chunk, kept.get())) {
                    line += chunk;
                    if (line.back() != '\n')
                        continue;
                    emit(nlohmann::json::parse(line, nullptr, false));
                    line.clear();
                }
            });
        if (shown == 0 && unreadable.empty())
            display.message(INFO, "No history for device %08X", serial);
        return reportHistory(display, unreadable, warnings);
    }
    std::vector<std::string> names;
    if (store)
        for (const auto& entry : std::filesystem::directory_iterator(store->BasePath(), error))
            if (entry.is_directory(error) && entry.path().filename().string()[0] != '.')
                names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    nlohmann::json devices = nlohmann::json::array();
    for (const std::string& name : names) {
        nlohmann::json last;
        std::string failure;
        if (!UpdateHistory(std::string(store->BasePath()) + "/" + name).ReadLast(last, warnings, failure))
            unreadable.push_back(failure);
        else if (!last.is_null())
            devices.push_back({{"serial", name}, {"last", std::move(last)}});
    }
    display.result_field("devices", devices);
    if (devices.empty() && unreadable.empty())
        display.message(INFO, "No history in the store");
    if (!devices.empty()) {
        display.message(INFO, "    Device    %s", kHeader);
        for (const nlohmann::json& device : devices)
            display.message(INFO, "%s", row(device["last"], device["serial"].get<std::string>()).c_str());
    }
    return reportHistory(display, unreadable, warnings);
}
