// Bringing builds from the update server into the store, and listing them.
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "HTTPRequest.h"
#include "Log.h"
#include "ServerAnswer.h"
#include "Updater.h"
#include "UpdateRun.h"
#include "UpdateServerRequest.h"
#include "UpdaterStoreFactory.h"
#include "base64.h"

namespace {

using Level = UpdaterDisplayInterface::Level;
constexpr Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

constexpr auto kSpinnerInterval = std::chrono::milliseconds(100);
constexpr const char* kDownloadLabel = "Downloading";

// Stored name of a build's file: build 1234 is kept as "1234.bird". fetchBuild writes under this
// name and load_bird reads it back, so both must use it.
std::string buildFileName(uint32_t build) { return std::to_string(build) + ".bird"; }

// Asks the server for the device's build list and reports whether build is among its keys. Keys
// that do not read as numbers are logged and skipped. A failed request, an empty list or a list of
// only unreadable keys gives false.
bool _valid_build(uint32_t serial, uint32_t build, const char* url) {
    UpdateServerRequest::BuildMap builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, url))
        return false;
    for (const auto& [key, version] : builds) {
        uint32_t listed = 0;
        if (!ServerAnswer::ReadNumber(key, listed)) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", key.c_str());
            continue;
        }
        if (listed == build)
            return true;
    }
    return false;
}

}  // namespace

// Turns the failure recorded by UpdateServerRequest into a failure code. With no failure the
// caller's own code is kept, for example "build-not-found". An untrusted certificate gets its own
// code, and every other kind counts as unreachable. It reads whatever failure was recorded last,
// so it belongs right after the failing request.
const char* _server_failure_code(const char* otherwise) {
    switch (UpdateServerRequest::LastFailure().kind) {
    case UpdateServerRequest::Failure::Kind::None: return otherwise;
    case UpdateServerRequest::Failure::Kind::UntrustedCertificate: return "server-certificate-untrusted";
    default: return "server-unreachable";
    }
}

namespace {

const char* serverFailureCode(const char* otherwise) { return _server_failure_code(otherwise); }

// Said once besides a failed request's own line when its cause is one the
// user can act on: a server certificate that is not trusted.
void adviseOnServerFailure(UpdaterDisplayInterface& display) {
    const UpdateServerRequest::Failure& failure = UpdateServerRequest::LastFailure();
    if (failure.kind != UpdateServerRequest::Failure::Kind::UntrustedCertificate)
        return;
    // A detail, when present, goes in parentheses after "trusted"; an empty detail leaves the
    // sentence without it.
    std::string cause = failure.detail.empty() ? std::string() : " (" + failure.detail + ")";
    display.message(ERROR,
                    "The update server's certificate is not trusted%s; to trust it, name a PEM bundle of the "
                    "authority that signed it in the environment variable %s",
                    cause.c_str(), HTTPRequest::CA_BUNDLE_ENV);
}

// The record of a download names the stored file and what it holds.
void describeDownload(UpdateRun& run, const unsigned char* data, size_t length, const std::string& path) {
    // An image that does not load leaves run.record.to as downloadBuild set it: the build only,
    // with an empty version. Path, hash and size are recorded either way.
    BirdFile image;
    if (image.LoadFromMemory(data, length))
        run.record.to = HistoryVersion{image.GetVersion(), image.GetBuild()};
    run.record.file = path;
    run.record.sha256 = UpdateHistory::Sha256({{data, length}});
    run.record.bytes = length;
}

// The shared report for a failed ping. It gives a failure code, with unreachable as the fallback,
// then the URL, then the certificate advice when that applies.
void reportServerFailure(UpdaterDisplayInterface& display, const char* url) {
    display.fail(serverFailureCode("server-unreachable"));
    display.message(ERROR, "Server request failed for %s", url);
    adviseOnServerFailure(display);
}

}  // namespace

// Arguments are checked before any network use, and the server is pinged before the store is
// opened. The device directory exists before the build query, so a downloaded file has somewhere
// to go. Returns the stored build number, or 0 after a failure code has been reported.
uint32_t Updater::Download_Firmware(uint32_t serial, std::string build_text, bool override, bool no_cal) {
    uint32_t build = 0;
    // An empty build_text is allowed and leaves build at 0. That is taken below as a request for
    // the server's latest build.
    if (!build_text.empty() && !_parse_build(build_text, build)) {
        display.fail("usage");
        display.message(ERROR, "Build number '%s' must be an number", build_text.c_str());
        return 0;
    }
    if (serial == 0) {
        display.fail("usage");
        display.message(ERROR, "Serial Number must be non-zero");
        return 0;
    }
    const char* url = server_url.c_str();
    if (!UpdateServerRequest::ping(url)) {
        reportServerFailure(display, url);
        return 0;
    }
    auto store = _createUpdaterStore(display, store_directory.c_str(), "Download_Firmware");
    if (!store)
        return 0;
    // A device missing from the history is only logged; the download goes on.
    if (!store->FindDevice(serial, nullptr))
        Log::log(DEBUG_APP, "Could not find device in our update history.\n");
    // The exact device directory (a look-up may match a name that merely holds
    // the serial number), created when missing.
    UpdaterStoreItem device;
    try {
        device = store->AddDevice(serial);
    } catch (const std::runtime_error&) {
        display.fail("store-error");
        display.message(ERROR, "Could not create directory for storing BIRD file");
        return 0;
    }
    std::string latest_text, firmware_text;
    // QueryBuild fills latest_text and firmware_text. firmware_text is passed on to the download
    // request itself.
    if (!UpdateServerRequest::QueryBuild(serial, latest_text, firmware_text, url)) {
        display.fail(serverFailureCode("build-not-found"));
        display.message(ERROR, "No build information for device");
        return 0;
    }
    if (build == 0)
        build = _build_or_zero(latest_text);

    display.message(INFO, "Retrieving build %u", build);
    // override skips only the build-list check. The download still asks the server for this build.
    if (override) {
        display.message(INFO, "Override specified, skipping validation of build %u", build);
    } else {
        display.message(INFO, "Validating build %u with server", build);
        if (!_valid_build(serial, build, url)) {
            display.fail(serverFailureCode("build-not-found"));
            display.message(ERROR, "No valid build %u", build);
            return 0;
        }
        display.message(INFO, "Build %u is valid", build);
    }
    return downloadBuild(device, serial, build, firmware_text, no_cal);
}

// Wraps fetchBuild in an UpdateRun, so every attempt that reached the server is recorded whether
// or not it stored a file. Success is judged by a nonzero stored build.
uint32_t Updater::downloadBuild(UpdaterStoreItem& device, uint32_t serial, uint32_t build,
                                const std::string& firmware_text, bool no_cal) {
    // The server answered and the device has its directory: this run is recorded.
    UpdateRun run("download");
    tap.forget();
    run.serial = serial;
    run.reached = true;
    // rfind at position 0 is a prefix test, and a case-sensitive one. Only a URL starting with
    // lowercase "https:" is recorded as HTTPS; anything else counts as HTTP.
    run.record.transport = server_url.rfind("https:", 0) == 0 ? "HTTPS" : "HTTP";
    // The version is unknown until the file is read. describeDownload replaces this when the
    // downloaded image loads.
    run.record.to = HistoryVersion{std::string(), build};
    const uint32_t stored = fetchBuild(device, serial, build, firmware_text, no_cal, run);
    _record_run(display, store_directory, run, stored != 0, tap.lastError());
    return stored;
}

uint32_t Updater::fetchBuild(UpdaterStoreItem& device, uint32_t serial, uint32_t build,
                             const std::string& firmware_text, bool no_cal, UpdateRun& run) {
    std::string build_text = std::to_string(build);
    std::string bird_text;
    // The request runs on a worker thread while this thread keeps the spinner turning. The promise
    // carries GetBuild's result back.
    std::promise<bool> promise;
    std::future<bool> result = promise.get_future();
    // Everything the worker reads is captured by copy. Only bird_text is shared by reference, and
    // this thread reads it only after result.get() and join.
    std::thread worker([url = server_url, serial, fw = firmware_text, build_text, no_cal, &bird_text,
                        promise = std::move(promise)]() mutable {
        promise.set_value(UpdateServerRequest::GetBuild(serial, fw.c_str(), build_text.c_str(), bird_text,
                                                        url.c_str(), no_cal));
    });
    display.update_spinner(true, kDownloadLabel);
    // The spinner is redrawn every 100 ms until the future holds GetBuild's result.
    while (result.wait_for(kSpinnerInterval) != std::future_status::ready)
        display.update_spinner(true, kDownloadLabel);
    display.update_spinner(false, kDownloadLabel);
    bool downloaded = result.get();
    // Joined before bird_text is used and before the std::thread is destroyed; destroying a
    // joinable thread calls std::terminate.
    worker.join();
    // A failed download is reported but does not return here. bird_text still goes through the
    // check below, which reports file-invalid when it is empty.
    if (!downloaded) {
        display.fail("server-unreachable");
        display.message(ERROR, "Download failed");
    }

    // Only what the store would read back is stored: a broken download must
    // not stand in the store as the latest build.
    size_t length = 0;
    // Empty text is not decoded. Either a null result or data that AcceptsBirdFile rejects stops
    // here, before anything is written.
    auto data = bird_text.empty() ? nullptr : base64_decode(bird_text.data(), bird_text.size(), &length);
    if (!data || !UpdaterStoreItem::AcceptsBirdFile(data.get(), length)) {
        display.fail("file-invalid");
        display.message(ERROR, "Failed to retrieve a valid BIRD file");
        return 0;
    }

    std::string name = buildFileName(build);
    std::string when = KeyValueStore::TimeStamp();
    // The record is filled before the write. A failed write therefore still leaves path, hash and
    // size in the run that downloadBuild records.
    describeDownload(run, data.get(), length, device.FullPath() + "/" + name);
    aErr err = device.WriteFile(name.c_str(), data.get(), length);
    if (err != aErrNone) {
        // The settings keep naming the last build that really was stored.
        display.fail("store-error");
        display.message(ERROR, "Failed to write file with %d", err);
        return 0;
    }
    // Both settings change only after a successful write and are saved together.
    device.store.Add("LATEST_DOWNLOAD", name.c_str());
    device.store.Add("LAST_DOWNLOAD_DATE", when.c_str());
    device.store.Save();
    display.event("download", {{"build", build}, {"bytes", length}, {"file", device.FullPath() + "/" + name}});
    return build;
}

// Gets the device's serial and recovery build from the fingerprint, then takes the serial-number
// path with no_cal false. A build_text that gives 0, for example an empty one, falls back to the
// recovery build.
uint32_t Updater::Download_Firmware(Fingerprint fingerprint, std::string build_text, bool override) {
    uint32_t build = _build_or_zero(build_text);
    unsigned int serial = 0, recovery_build = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, &serial, &recovery_build, server_url.c_str())) {
        display.fail(serverFailureCode("device-not-found"));
        display.message(ERROR, "Failed to retrieve recovery information from Quenmark update server");
        adviseOnServerFailure(display);
        return 0;
    }
    if (build == 0)
        build = recovery_build;
    return Download_Firmware(serial, std::to_string(build), override, false);
}

// Returns the server's build map for serial. After a failed ping it is empty; after a failed list
// request it holds whatever GetBuildList left in it.
std::map<std::string, std::string> Updater::Get_BuildList(uint32_t serial) {
    UpdateServerRequest::BuildMap builds;
    if (!UpdateServerRequest::ping(server_url.c_str())) {
        reportServerFailure(display, server_url.c_str());
        return builds;
    }
    if (!UpdateServerRequest::GetBuildList(serial, builds, server_url.c_str())) {
        display.fail(serverFailureCode("server-unreachable"));
        display.message(ERROR, "Failed to retrieve builds for %08X", serial);
    }
    return builds;
}

// Keys are file names cut at ".bird", so "1234.bird" gives "1234". A name without ".bird" stays
// whole, because find returns npos and substr then takes everything. Every found item gets an
// entry, and its version stays empty unless the item is valid, verifies and its version reads.
// files receives a path only for valid items.
std::map<std::string, std::string> Updater::Get_BuildListLocal(uint32_t serial,
                                                               std::map<std::string, std::string>* files) {
    std::map<std::string, std::string> builds;
    auto store = _createUpdaterStore(display, store_directory.c_str(), "Get_BuildListLocal");
    if (!store)
        return builds;
    std::vector<UpdaterStoreItem> items;
    store->FindLocalBuilds(serial, items);
    for (const UpdaterStoreItem& item : items) {
        std::string key = item.name.substr(0, item.name.find(".bird"));
        std::string version;
        if (item.IsValid()) {
            std::string path = item.path + "/" + item.name;
            if (BirdFile::VerifyFile(path.c_str())) {
                // Constructing BirdFile may throw runtime_error; that case is treated as having no
                // version.
                try {
                    version = BirdFile(path.c_str()).GetVersion();
                } catch (const std::runtime_error&) {
                    version.clear();
                }
                if (!version.empty())
                    Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n", path.c_str());
            } else {
                Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
            }
        }
        // emplace keeps the first entry when two items share a key.
        builds.emplace(key, version);
        if (files && item.IsValid())
            files->emplace(key, item.path + "/" + item.name);
    }
    return builds;
}

std::string Updater::Get_JWT(uint32_t serial) {
    std::string jwt;
    if (!UpdateServerRequest::ping(server_url.c_str())) {
        reportServerFailure(display, server_url.c_str());
        return jwt;
    }
    if (!UpdateServerRequest::GetDeviceJWT(serial, jwt, server_url.c_str())) {
        display.fail(serverFailureCode("server-unreachable"));
        display.message(ERROR, "Failed to retrieve jwt for %08X", serial);
        // Cleared so a failed request never returns a partial value.
        jwt.clear();
    }
    return jwt;
}

// An explicit file wins and is read directly. Otherwise the build's file is read from the device's
// store directory. If that read throws and download is true, the build is downloaded and read once
// more, and any exception from that second read reaches the caller.
BirdFile Updater::load_bird(const char* verb, std::string file, uint32_t serial, uint32_t build, bool download) {
    auto store = _createUpdaterStore(display, store_directory.c_str(), "load_bird");
    // The store is opened even when an explicit file is given. Without a store nothing is loaded
    // and an empty BirdFile is returned.
    if (!store)
        return BirdFile();
    if (!file.empty()) {
        display.message(INFO, "%s from Birdfile: %s", verb, file.c_str());
        return BirdFile(file.c_str());
    }
    std::string name = buildFileName(build);
    UpdaterStoreItem device = store->AddDevice(serial);
    display.message(INFO, "%s firmware with build: %u", verb, build);
    try {
        return device.ReadBirdFile(name.c_str());
    } catch (const std::runtime_error&) {
        if (!download)
            throw std::runtime_error("Error reading birdfile");
    }
    display.message(INFO, "Downloading firmware build %u", build);
    // The download's result is not checked; the read below is what decides success.
    Download_Firmware(serial, std::to_string(build), false, false);
    return device.ReadBirdFile(name.c_str());
}
