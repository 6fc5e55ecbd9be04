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
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "BirdFile.h"
#include "DeviceLock.h"
#include "DeviceWhereabouts.h"
#include "FleetBook.h"
#include "FleetRecovery.h"
#include "Log.h"
#include "Module.h"
#include "Parameters.h"
#include "StopRequest.h"
#include "UpdateVerify.h"
#include "UpdaterStore.h"
#include "Updater.h"
#include "UpdaterDiscovery.h"
#include "aDefs.h"
#include "autoGen_SystemClass_CPP.h"
#include "unix_time.h"

using namespace fleet;
using Quenmark::Vorlestan::Module;
using Quenmark::Vorlestan::SystemClass;

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;
constexpr unsigned kWatchIntervalMs = 1000;
constexpr unsigned kPollMs = 100;
// How soon a signal is answered.
constexpr unsigned kSignalPollMs = 20;
constexpr unsigned kRedrawMs = 100;

// SIGINT and SIGTERM: the first lets the transfers in flight finish, ends
// the waits that only watch a device and starts no more; the second stops
// the transfers too, and each device in flight is recorded as interrupted;
// a third ends the process at once. The handler only counts: the run says
// what a signal does before it asks the workflows to stop.
std::atomic<int> g_signals{0};

void onSignal(int) {
    if (g_signals.fetch_add(1) == 0)
        return;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGINT, &fallback, nullptr);
    sigaction(SIGTERM, &fallback, nullptr);
}

// Installs the handlers for the run and puts the old ones back after it.
class SignalScope {
public:
    SignalScope() {
        g_signals = 0;
        _clear_stop_request();
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &m_int);
        sigaction(SIGTERM, &action, &m_term);
    }
    ~SignalScope() {
        sigaction(SIGINT, &m_int, nullptr);
        sigaction(SIGTERM, &m_term, nullptr);
        _clear_stop_request();
    }

private:
    struct sigaction m_int {};
    struct sigaction m_term {};
};

bool interrupted() { return g_signals.load() > 0; }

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
// locked: the caller holds the device's lock already (a device recovered
// just before).
FleetResult updateDevice(const FleetPlan& plan, const Target& t, FleetDeviceSink& sink, FleetWriter& writer,
                         bool locked = false) {
    FleetResult r;
    r.serial = t.serial;
    if (interrupted()) {
        sink.message(ERROR, "Not started: the run was interrupted");
        return skip(sink, r, "interrupted");
    }
    if (t.missing) {
        sink.message(ERROR, "Device %08X was not found behind router %08X", t.serial, plan.router_serial);
        return skip(sink, r, "device-not-found");
    }
    std::optional<DeviceLock> lock;
    if (!locked)
        lock.emplace(plan.store_directory, t.serial);
    if (lock && lock->state() == DeviceLock::BUSY) {
        _report_device_locked(sink, t.serial);
        return skip(sink, r, "device-locked");
    }
    std::optional<HistoryVersion> running;
    const char* transport = plan.type == TCPIP ? "TCP" : "USB";
    if (t.routed) {
        transport = t.info.spec.type == TCPIP ? "TCP" : "USB";
        r.model = t.info.modelName;
        running = HistoryVersion{_version_text(t.info), t.info.build};
    } else if (plan.force) {
        // Nothing to compare: the workflow reads what the device ran.
        r.model = t.model;
    } else {
        const Probe p = probe(sink, t.serial, plan.all ? plan.type : static_cast<linkType>(0));
        if (p.err != aErrNone) {
            const char* code = _connect_failure_code(p.err, t.serial);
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
    // Nothing has changed the device yet: a stop now leaves it as it was.
    if (interrupted()) {
        sink.message(ERROR, "Not started: the run was interrupted");
        return skip(sink, r, "interrupted");
    }
    const bool ok = updater.Update_Locked(t.serial, build, plan.file, t.module_address, plan.router_serial,
                                          plan.override);
    r.outcome = ok ? FleetResult::UPDATED : FleetResult::FAILED;
    if (!ok)
        r.reason = sink.failureCode().empty() ? "command-failed" : sink.failureCode();
    // A device never reached was left as it was.
    for (const char* untouched : {"device-in-use", "device-not-found", "device-unreachable", "permission-denied"})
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

bool succeeded(const FleetResult& r) {
    return r.outcome == FleetResult::UPDATED || r.outcome == FleetResult::ALREADY_CURRENT;
}

// What every worker shares.
struct RunContext {
    const FleetPlan& plan;
    FleetWriter& writer;
    bool json;
    Admissions& admissions;
    // Sites found at the start of a --devices run not yet named.
    std::atomic<int>& awaited;
};

// A chip's site named (or given up): one less for the listed devices to wait for.
class SiteNaming {
public:
    SiteNaming(RunContext& c, const Target& t) : m_c(c), m_counted(t.awaited) {}
    ~SiteNaming() { done(); }
    void done() {
        if (m_counted && !m_done)
            --m_c.awaited;
        m_done = true;
    }

private:
    RunContext& m_c;
    bool m_counted;
    bool m_done = false;
};

// The device's update once its recovery has brought it back; the lock taken
// when the recovery named it is held through it.
FleetResult updateRecovered(RunContext& c, const Target& t, uint32_t serial, const std::string& port) {
    Target device = directTarget(serial);
    device.index = t.index;
    FleetDeviceSink sink(c.writer, serial, c.json);
    Log::SetThreadTag("[" + hex8(serial) + "] ");
    FleetResult r = updateDevice(c.plan, device, sink, c.writer, true);
    sink.finish_json(succeeded(r));
    r.recovered = true;
    r.port = port;
    return r;
}

// A chip found in a boot ROM or a liveloader: recovered as the device its
// fingerprint names, then updated.
FleetResult runSite(RunContext& c, const Target& t) {
    const std::string port = _site_port(t.site);
    FleetResult r;
    r.port = port;
    SiteNaming naming(c, t);
    FleetDeviceSink sink(c.writer, FleetName(port), c.json, "recover");
    Log::SetThreadTag("[" + port + "] ");
    if (interrupted()) {
        sink.message(ERROR, "Not started: the run was interrupted");
        return skip(sink, r, "interrupted");
    }
    const auto admit = [&](uint32_t serial, UpdaterDisplayInterface& out, bool& leftAlone) {
        naming.done();
        const auto& listed = c.plan.serials;
        if (!c.plan.all && std::find(listed.begin(), listed.end(), serial) == listed.end()) {
            leftAlone = true;
            out.result_field("serial", hex8(serial));
            out.message(INFO, "Device %08X is not among the devices asked for: its chip at %s is left as it is",
                        serial, port.c_str());
            return false;
        }
        if (!c.admissions.claim(serial, t.index)) {
            out.fail("device-locked");
            out.message(ERROR, "Device %08X is being updated by this run already", serial);
            return false;
        }
        c.writer.post([port, serial](FleetOutput& o) { o.rename(FleetName(port), FleetName(serial)); });
        return true;
    };
    SiteRecovery recovery = _recover_site(c.plan, t.site, sink, admit);
    naming.done();
    if (recovery.left_alone) {
        sink.result_field("leftAlone", true);
        sink.finish_json(true);
        r.omitted = true;
        return r;
    }
    sink.finish_json(recovery.ok);
    r.serial = recovery.serial;
    if (!recovery.ok) {
        r.outcome = FleetResult::FAILED;
        r.reason = sink.failureCode().empty() ? "command-failed" : sink.failureCode();
        if (recovery.serial)
            c.admissions.release(recovery.serial, false);
        return r;
    }
    r = updateRecovered(c, t, recovery.serial, port);
    c.admissions.release(recovery.serial, succeeded(r));
    return r;
}

// A device running its firmware; with --recover, one that falls into its
// boot ROM or a liveloader during the update is recovered where it fell
// and updated again.
std::optional<FleetResult> runDevice(RunContext& c, const Target& t) {
    // A chip in a boot ROM may be this device: wait until each is named.
    while (c.awaited.load() > 0 && !interrupted())
        aTime_MSSleep(kPollMs);
    if (!c.admissions.start(t))
        return std::nullopt;
    const bool mayFall = c.plan.recover && !t.routed && c.plan.type != TCPIP;
    const std::string port = mayFall ? _usb_port_of(t.serial) : std::string();
    FleetDeviceSink sink(c.writer, t.serial, c.json);
    Log::SetThreadTag("[" + hex8(t.serial) + "] ");
    FleetResult r = updateDevice(c.plan, t, sink, c.writer);
    sink.finish_json(succeeded(r));
    const bool fell = r.reason == "device-in-boot-rom" || r.reason == "device-in-liveloader";
    if (!fell || port.empty() || !c.plan.recover || interrupted())
        return r;
    FleetDeviceSink recoverySink(c.writer, t.serial, c.json, "recover");
    const uint32_t serial = t.serial;
    SiteRecovery recovery = _recover_site(
        c.plan, "USB:" + port, recoverySink, [&](uint32_t named, UpdaterDisplayInterface& out, bool&) {
            if (named == serial)
                return true;
            // Never another device's image: the chip at the port is not the one that fell.
            out.fail("device-not-found");
            out.message(ERROR, "The chip at USB port %s is device %08X, not %08X: it is left as it is",
                        port.c_str(), named, serial);
            return false;
        });
    recoverySink.finish_json(recovery.ok);
    if (!recovery.ok) {
        r.reason = recoverySink.failureCode().empty() ? "command-failed" : recoverySink.failureCode();
        return r;
    }
    return updateRecovered(c, t, serial, port);
}

std::string stoppingNotice(unsigned busy) {
    if (busy == 0)
        return "Stopping";
    if (busy == 1)
        return "Stopping: 1 device is finishing; press Ctrl-C again to abort it";
    return "Stopping: " + std::to_string(busy) + " devices are finishing; press Ctrl-C again to abort them";
}

std::string abortingNotice(unsigned busy) {
    if (busy == 0)
        return "Aborting";
    if (busy == 1)
        return "Aborting: stopping the transfer of 1 device and recording it as interrupted";
    return "Aborting: stopping the transfers of " + std::to_string(busy) +
           " devices and recording them as interrupted";
}

}  // namespace

int _run_fleet(const FleetPlan& plan, FleetOutput::Style style, UpdaterDisplayInterface& display, bool& summarised) {
    summarised = false;
    if (plan.jobs == 0 || plan.jobs > MAX_JOBS) {
        display.fail("usage");
        display.message(ERROR, "--jobs takes a number from 1 to %u", MAX_JOBS);
        return 1;
    }
    if (!imageFitsThePlan(plan, display))
        return 1;
    std::vector<Target> initial;
    if (plan.router_serial) {
        // Behind a router the modules are reached, and read, through it.
        Updater finder(plan.server_url, plan.store_directory, display);
        std::map<uint32_t, DeviceInfo> network;
        for (const DeviceInfo& info : finder.Discover_VLNetwork_Devices(plan.router_serial, plan.type))
            network.emplace(info.spec.serialNumber, info);
        const auto routed = [](const DeviceInfo& info) {
            Target t;
            t.serial = info.spec.serialNumber;
            t.routed = true;
            t.module_address = static_cast<uint8_t>(info.networkAddress);
            t.info = info;
            return t;
        };
        if (plan.all) {
            for (const auto& [serial, info] : network)
                initial.push_back(routed(info));
        } else {
            for (uint32_t serial : plan.serials) {
                auto it = network.find(serial);
                Target t = it != network.end() ? routed(it->second) : directTarget(serial);
                t.missing = it == network.end();
                initial.push_back(t);
            }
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
    std::unique_ptr<FleetWriter> writerThread;
    try {
        writerThread = std::make_unique<FleetWriter>(_make_fleet_output(style, stdout, stderr, plan.recover),
                                                     style == FleetOutput::TERMINAL ? kRedrawMs : 0);
    } catch (const std::system_error& e) {
        display.fail("command-failed");
        display.message(ERROR, "Could not start the run: %s", e.what());
        return 1;
    }
    FleetWriter& writer = *writerThread;
    Results results;
    TargetQueue queue;
    Admissions admissions(plan.max);
    const bool json = style == FleetOutput::JSON;
    std::atomic<unsigned> busy{0};
    std::atomic<int> awaited{0};
    RunContext context{plan, writer, json, admissions, awaited};
    const auto work = [&] {
        while (std::optional<Target> t = queue.pop()) {
            ++busy;
            const uint64_t started = aTime_GetMSTicks();
            std::optional<FleetResult> result = t->site.empty() ? runDevice(context, *t) : runSite(context, *t);
            Log::SetThreadTag("");
            if (!result) {
                // A recovery took the device over, with its own result.
                results.set(t->index, [] { FleetResult gone; gone.omitted = true; return gone; }());
                if (admissions.ended(*t, false))
                    queue.close();
                --busy;
                continue;
            }
            FleetResult r = *result;
            r.seconds = static_cast<double>(aTime_GetMSTicks() - started) / 1000.0;
            const bool ok = succeeded(r);
            if (!r.omitted)
                writer.post([r](FleetOutput& o) { o.finished(r); });
            results.set(t->index, r);
            if (admissions.ended(*t, ok))
                queue.close();
            --busy;
        }
    };
    // Modules behind one router share its link: one at a time there.
    WorkerPool workers(plan.router_serial ? 1 : plan.jobs, work, [&](const std::string& text) {
        writer.post([text](FleetOutput& o) { o.notice(text); });
    });
    const auto offer = [&](Target t) {
        const Admissions::Verdict verdict = admissions.admit(t, results);
        if (verdict == Admissions::NONE)
            return;
        const FleetName name = t.site.empty() ? FleetName(t.serial) : FleetName(_site_port(t.site));
        if (verdict == Admissions::RETRY) {
            char note[96];
            snprintf(note, sizeof note, "Plugged in again after a failure: trying again (retry %u of %u)", t.retry,
                     FLEET_STATION_RETRIES);
            writer.post([name, text = std::string(note)](FleetOutput& o) { o.restart(name, text); });
        } else {
            writer.post([name](FleetOutput& o) { o.device(name, ""); });
        }
        if (t.awaited)
            ++awaited;
        queue.push(std::move(t));
        if (verdict == Admissions::FIRST && !workers.grow())
            queue.close();
    };
    const auto siteTarget = [](const std::string& site) {
        Target t;
        t.site = site;
        return t;
    };
    // The chips already waiting go first: the listed devices wait for them
    // to be named, since any of them may be one of those devices.
    if (plan.recover && !plan.all && !plan.router_serial)
        for (const std::string& site : _recovery_sites(plan)) {
            Target t = siteTarget(site);
            t.awaited = true;
            offer(std::move(t));
        }
    for (Target& t : initial)
        offer(std::move(t));

    const auto findAll = [&] {
        std::set<std::string> present;
        // Recoveries first: they take longest, and the updates fit beside them.
        if (plan.recover)
            for (const std::string& site : _recovery_sites(plan)) {
                Target t = siteTarget(site);
                present.insert(keyOf(t));
                offer(std::move(t));
            }
        enumerate(plan.type ? plan.type : USB, [&](uint32_t serial, const std::string& model) {
            // With --recover a liveloader is a chip to recover, found by its port.
            if (plan.recover && serial == SERIAL_NUMBER_UNPROGRAMMED)
                return;
            Target t = directTarget(serial, model);
            present.insert(keyOf(t));
            offer(std::move(t));
        });
        admissions.seen(present);
    };
    // --all looks at the transport on its own thread (discovery waits out its
    // replies, and the devices found first start meanwhile), and in station
    // mode goes on looking once a second; this thread answers the signals.
    std::thread watcher;
    if (plan.all && !plan.router_serial && !queue.closed()) {
        try {
            watcher = std::thread([&] {
                findAll();
                while (plan.wait && !interrupted() && !queue.closed()) {
                    for (unsigned waited = 0; waited < kWatchIntervalMs && !interrupted() && !queue.closed();
                         waited += kPollMs)
                        aTime_MSSleep(kPollMs);
                    if (interrupted() || queue.closed())
                        break;
                    findAll();
                }
                if (!plan.wait)
                    queue.close();
            });
        } catch (const std::system_error& e) {
            const std::string text = std::string("Could not look for devices: ") + e.what();
            writer.post([text](FleetOutput& o) { o.notice(text); });
            queue.close();
        }
    } else {
        queue.close();
    }
    int answered = 0;
    while (!(queue.closed() && workers.live() == 0)) {
        aTime_MSSleep(kSignalPollMs);
        const int signals = g_signals.load();
        if (signals == answered)
            continue;
        queue.close();
        const unsigned finishing = busy.load();
        const std::string text = signals == 1 ? stoppingNotice(finishing) : abortingNotice(finishing);
        writer.post([text](FleetOutput& o) { o.notice(text); });
        _request_stop(signals == 1 ? StopLevel::WAITS : StopLevel::TRANSFERS);
        answered = signals;
    }
    if (watcher.joinable())
        watcher.join();
    workers.join();
    // Devices a signal, or a worker that could not start, kept from starting.
    const bool noWorker = workers.started() == 0;
    const char* notStarted = noWorker ? "command-failed" : "interrupted";
    for (const Target& t : queue.leftovers()) {
        FleetDeviceSink sink(writer, t.site.empty() ? FleetName(t.serial) : FleetName(_site_port(t.site)), json,
                             t.site.empty() ? "update" : "recover");
        FleetResult r;
        r.serial = t.serial;
        r.port = t.site.empty() ? std::string() : _site_port(t.site);
        r = skip(sink, r, notStarted);
        sink.message(ERROR, noWorker ? "Not started: no worker could be started"
                                            : "Not started: the run was interrupted");
        sink.finish_json(false);
        writer.post([r](FleetOutput& o) { o.finished(r); });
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
