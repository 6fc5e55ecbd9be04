// Fleet runs: many devices updated in one run, a few at a time, each by the
// single-device workflow on its own worker thread with its own display.
#include "Fleet.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "BirdFile.h"
#include "DeviceLock.h"
#include "Log.h"
#include "Module.h"
#include "UpdateVerify.h"
#include "UpdaterStore.h"
#include "Updater.h"
#include "UpdaterDiscovery.h"
#include "aDefs.h"
#include "autoGen_SystemClass_CPP.h"
#include "unix_time.h"

using Quenmark::Vorlestan::Module;
using Quenmark::Vorlestan::SystemClass;

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;
constexpr unsigned kWatchIntervalMs = 1000;
constexpr unsigned kPollMs = 100;
constexpr unsigned kRedrawMs = 100;

// SIGINT and SIGTERM: the first lets the transfers in flight finish and
// starts no more; the second ends the process at once.
std::atomic<int> g_signals{0};

void onSignal(int number) {
    if (g_signals.fetch_add(1) >= 1) {
        signal(number, SIG_DFL);
        raise(number);
    }
}

// Installs the handlers for the run and puts the old ones back after it.
class SignalScope {
public:
    SignalScope() {
        g_signals = 0;
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &m_int);
        sigaction(SIGTERM, &action, &m_term);
    }
    ~SignalScope() {
        sigaction(SIGINT, &m_int, nullptr);
        sigaction(SIGTERM, &m_term, nullptr);
    }

private:
    struct sigaction m_int {};
    struct sigaction m_term {};
};

bool interrupted() { return g_signals.load() > 0; }

// One device to update and what is known of it before it is reached.
struct Target {
    uint32_t serial = 0;
    size_t index = 0;  // its place among the results
    std::string model;  // as discovery named it, when it did
    // Behind a routing device: its address there and what discovery read.
    uint8_t module_address = 0;
    bool routed = false;
    DeviceInfo info;
};

std::string hex8(uint32_t value) {
    char text[9];
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

Target directTarget(uint32_t serial, const std::string& model = std::string()) {
    Target t;
    t.serial = serial;
    t.model = model;
    return t;
}

using Found = std::function<void(uint32_t serial, const std::string& model)>;

bool enumerated(const linkSpec* spec, bool* success, void* ref) {
    (*static_cast<Found*>(ref))(spec->serialNumber, aDefs_GetModelName(static_cast<uint8_t>(spec->model)));
    *success = true;
    return true;
}

// The devices on a transport as each is found, without opening any: another
// worker may be in the middle of updating one of them.
void enumerate(linkType type, Found found) {
    aDiscovery_EnumerateModules(type, enumerated, &found, kAllInterfaces);
}

// What a device runs before its update, read over a short connection made
// as a single -U makes it: USB first, then TCP/IP.
struct Probe {
    aErr err = aErrNotFound;
    std::optional<HistoryVersion> running;
    std::string model;
    const char* transport = "USB";
};

Probe probe(UpdaterDisplayInterface& display, uint32_t serial, linkType type) {
    Probe p;
    Module module(0, 0);
    if ((p.err = _disableFlux(module, display)) != aErrNone)
        return p;
    p.err = module.connect(type ? type : USB, serial);
    if (p.err == aErrNotFound && !type)
        p.err = module.connect(TCPIP, serial);
    if (p.err != aErrNone)
        return p;
    linkSpec spec{};
    module.getLinkSpecifier(&spec);
    p.transport = spec.type == TCPIP ? "TCP" : "USB";
    p.running = _read_running_version(module);
    SystemClass system;
    system.init(&module, 0);
    uint8_t model = 0;
    if (system.getModel(&model) == aErrNone)
        p.model = aDefs_GetModelName(model);
    module.disconnect();
    return p;
}

std::optional<HistoryVersion> versionField(const nlohmann::json& fields, const char* key) {
    auto it = fields.find(key);
    if (it == fields.end() || !it->is_object())
        return std::nullopt;
    return HistoryVersion{it->value("version", std::string()), it->value("build", 0u)};
}

// What the chosen image installs: the file's, or the stored build's.
std::optional<HistoryVersion> imageVersion(const FleetPlan& plan, uint32_t serial, uint32_t build) {
    try {
        if (!plan.file.empty()) {
            BirdFile image(plan.file.c_str());
            return HistoryVersion{image.GetVersion(), image.GetBuild()};
        }
        UpdaterStore store(plan.store_directory.c_str());
        UpdaterStoreItem device;
        if (!store.FindDevice(serial, &device, UpdaterStoreItem::Settings::ReadOnly))
            return std::nullopt;
        BirdFile image = device.ReadBirdFile((std::to_string(build) + ".bird").c_str());
        return HistoryVersion{image.GetVersion(), image.GetBuild()};
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

FleetResult skip(UpdaterDisplayInterface& display, FleetResult r, const char* code) {
    r.outcome = FleetResult::SKIPPED;
    r.reason = code;
    display.fail(code);
    return r;
}

// One device from its lock to its history record.
FleetResult updateDevice(const FleetPlan& plan, const Target& t, FleetDeviceSink& sink, FleetWriter& writer) {
    FleetResult r;
    r.serial = t.serial;
    DeviceLock lock(plan.store_directory, t.serial);
    if (lock.state() == DeviceLock::BUSY) {
        _report_device_locked(sink, t.serial);
        return skip(sink, r, "device-locked");
    }
    std::optional<HistoryVersion> running;
    const char* transport = plan.type == TCPIP ? "TCP" : "USB";
    if (t.routed) {
        r.model = t.info.modelName;
        running = HistoryVersion{_version_text(t.info), t.info.build};
    } else if (plan.force) {
        // Nothing to compare: the workflow reads what the device ran.
        r.model = t.model;
    } else {
        const Probe p = probe(sink, t.serial, plan.all ? plan.type : static_cast<linkType>(0));
        if (p.err != aErrNone) {
            const char* code = _connect_failure_code(p.err);
            if (std::string(code) == "device-in-use")
                sink.message(ERROR, "Device %08X is in use: close all other Quenmark associated applications", t.serial);
            else if (std::string(code) == "device-not-found")
                sink.message(ERROR, "Device %08X was not found", t.serial);
            else
                sink.message(ERROR, "Failed to connect to module [%08X]", t.serial);
            if (p.err == aErrPermission)
                _report_usb_permission(sink);
            return skip(sink, r, code);
        }
        r.model = p.model;
        running = p.running;
        transport = p.transport;
    }
    const uint32_t serial = t.serial;
    writer.post([serial, model = r.model](FleetOutput& o) { o.device(serial, model); });
    r.from = running;

    Updater updater(plan.server_url, plan.store_directory, sink);
    updater.Set_UEIBytes_Load(plan.uei_bytes_load);
    updater.Set_Verify(plan.verify, plan.verify_timeout_s);
    uint32_t build = plan.build;
    if (plan.file.empty() && build == 0 && (build = updater.Choose_Build(t.serial)) == 0) {
        sink.fail("build-not-found");
        sink.message(ERROR, "Could not find valid build for this device.");
        r.outcome = FleetResult::FAILED;
        r.reason = sink.failureCode();
        return r;
    }
    const std::optional<HistoryVersion> image = imageVersion(plan, t.serial, build);
    if (!plan.force && running && image && running->version == image->version && running->build == image->build) {
        sink.message(INFO, "Device %08X already runs %s (%u)", t.serial, image->version.c_str(), image->build);
        r.outcome = FleetResult::ALREADY_CURRENT;
        r.to = running;
        const nlohmann::json version = {{"version", running->version}, {"build", running->build}};
        sink.result_field("serial", hex8(t.serial));
        sink.result_field("transport", transport);
        sink.result_field("from", version);
        sink.result_field("to", version);
        sink.result_field("bytes", 0);
        sink.result_field("seconds", 0.0);
        sink.result_field("alreadyCurrent", true);
        return r;
    }
    const bool ok = updater.Update_Locked(t.serial, build, plan.file, t.module_address, plan.router_serial,
                                          plan.override);
    r.outcome = ok ? FleetResult::UPDATED : FleetResult::FAILED;
    if (!ok)
        r.reason = sink.failureCode().empty() ? "command-failed" : sink.failureCode();
    // A device never reached was left as it was.
    for (const char* untouched : {"device-in-use", "device-not-found", "permission-denied"})
        if (!ok && r.reason == untouched)
            r.outcome = FleetResult::SKIPPED;
    if (auto from = versionField(sink.fields(), "from"))
        r.from = from;
    r.to = versionField(sink.fields(), "to");
    r.verified = sink.verified();
    return r;
}

// The devices still to start, fed at the start and, in station mode, by the
// watcher; closed when no more will come.
class TargetQueue {
public:
    void push(Target t) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_targets.push_back(std::move(t));
        m_ready.notify_one();
    }
    void close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_ready.notify_all();
    }
    bool closed() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_closed;
    }
    // The next device, or nothing once closed and empty or on a signal.
    // Polls: a signal handler cannot wake a condition variable.
    std::optional<Target> pop() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (interrupted())
                return std::nullopt;
            if (!m_targets.empty()) {
                Target t = std::move(m_targets.front());
                m_targets.pop_front();
                return t;
            }
            if (m_closed)
                return std::nullopt;
            m_ready.wait_for(lock, std::chrono::milliseconds(kPollMs));
        }
    }
    std::deque<Target> leftovers() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::move(m_targets);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Target> m_targets;
    bool m_closed = false;
};

// The results in the order the devices joined, guarded for the workers.
class Results {
public:
    size_t add(uint32_t serial) {
        std::lock_guard<std::mutex> lock(m_mutex);
        FleetResult r;
        r.serial = serial;
        m_results.push_back(r);
        return m_results.size() - 1;
    }
    void set(size_t index, FleetResult r) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_results[index] = std::move(r);
    }
    std::vector<FleetResult> all() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_results;
    }

private:
    std::mutex m_mutex;
    std::vector<FleetResult> m_results;
};

// A device-specific image cannot go to several devices.
bool imageFitsThePlan(const FleetPlan& plan, UpdaterDisplayInterface& display) {
    if (plan.file.empty())
        return true;
    try {
        BirdFile image(plan.file.c_str());
        if (image.HasSerialBlock() || (!plan.all && plan.serials.size() == 1))
            return true;
        display.fail("file-invalid");
        display.message(ERROR,
                        "%s is made for device %08X only; a run over several devices needs a generic image",
                        plan.file.c_str(), image.GetSerialNumber());
    } catch (const std::runtime_error&) {
        display.fail("file-invalid");
        display.message(ERROR, "Failed to load bird file %s", plan.file.c_str());
    }
    return false;
}

}  // namespace

int _run_fleet(const FleetPlan& plan, FleetOutput::Style style, UpdaterDisplayInterface& display, bool& summarised) {
    summarised = false;
    if (!imageFitsThePlan(plan, display))
        return 1;
    std::vector<Target> initial;
    if (plan.all && plan.router_serial) {
        Updater finder(plan.server_url, plan.store_directory, display);
        for (const DeviceInfo& info : finder.Discover_VLNetwork_Devices(plan.router_serial, plan.type)) {
            Target t;
            t.serial = info.spec.serialNumber;
            t.routed = true;
            t.module_address = static_cast<uint8_t>(info.networkAddress);
            t.info = info;
            initial.push_back(t);
        }
    } else if (plan.all) {
        // Found as the replies come in, below, while the first devices update.
    } else {
        for (uint32_t serial : plan.serials)
            initial.push_back(directTarget(serial));
    }
    if (initial.empty() && !plan.wait && !(plan.all && !plan.router_serial)) {
        display.fail("device-not-found");
        display.message(ERROR, "No devices found");
        return 1;
    }

    SignalScope signals;
    FleetWriter writer(_make_fleet_output(style, stdout, stderr), style == FleetOutput::TERMINAL ? kRedrawMs : 0);
    Results results;
    TargetQueue queue;
    std::mutex seenMutex;
    std::set<uint32_t> seen;
    unsigned taken = 0;
    // Each serial number once, up to --max.
    auto offer = [&](Target t) {
        std::lock_guard<std::mutex> lock(seenMutex);
        if (plan.max && taken >= plan.max)
            return;
        if (!seen.insert(t.serial).second)
            return;
        ++taken;
        t.index = results.add(t.serial);
        const uint32_t serial = t.serial;
        writer.post([serial](FleetOutput& o) { o.device(serial, ""); });
        queue.push(std::move(t));
        if (plan.max && taken >= plan.max)
            queue.close();
    };
    for (Target& t : initial)
        offer(std::move(t));

    // Modules behind one router share its link: one at a time there.
    const unsigned jobs = plan.router_serial ? 1 : std::max(1u, plan.jobs);
    const bool json = style == FleetOutput::JSON;
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < jobs; ++j)
        workers.emplace_back([&] {
            while (std::optional<Target> t = queue.pop()) {
                const uint64_t started = aTime_GetMSTicks();
                FleetDeviceSink sink(writer, t->serial, json);
                FleetResult r = updateDevice(plan, *t, sink, writer);
                r.seconds = static_cast<double>(aTime_GetMSTicks() - started) / 1000.0;
                sink.finish_json(r.outcome == FleetResult::UPDATED || r.outcome == FleetResult::ALREADY_CURRENT);
                writer.post([r](FleetOutput& o) { o.finished(r); });
                results.set(t->index, r);
            }
        });

    const auto findAll = [&] {
        enumerate(plan.type, [&](uint32_t serial, const std::string& model) { offer(directTarget(serial, model)); });
    };
    // Discovery waits out its replies; the devices found first start meanwhile.
    if (plan.all && !plan.router_serial)
        findAll();
    std::thread watcher;
    if (plan.wait && !queue.closed()) {
        watcher = std::thread([&] {
            while (!interrupted() && !queue.closed()) {
                for (unsigned waited = 0; waited < kWatchIntervalMs && !interrupted(); waited += kPollMs)
                    aTime_MSSleep(kPollMs);
                if (interrupted() || queue.closed())
                    break;
                findAll();
            }
        });
    } else {
        queue.close();
    }
    for (std::thread& w : workers)
        w.join();
    if (interrupted())
        queue.close();
    if (watcher.joinable())
        watcher.join();
    // Devices a signal kept from starting.
    for (const Target& t : queue.leftovers()) {
        FleetResult r;
        r.serial = t.serial;
        r.outcome = FleetResult::SKIPPED;
        r.reason = "interrupted";
        results.set(t.index, r);
    }
    const std::vector<FleetResult> all = results.all();
    if (all.empty() && !plan.wait) {
        writer.stop();
        display.fail("device-not-found");
        display.message(ERROR, "No devices found");
        return 1;
    }
    writer.post([all](FleetOutput& o) { o.summary(all); });
    writer.stop();
    summarised = true;
    const FleetCounts c = _count_results(all);
    return c.failed == 0 && c.skipped == 0 ? 0 : 1;
}
