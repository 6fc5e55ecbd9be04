// A fleet run's bookkeeping, shared by its workers: the devices it knows
// (and the chips waiting in boot ROMs), their results in the order they
// joined, which of them may start now, and the worker threads.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Fleet.h"
#include "FleetDisplay.h"
#include "FleetRecovery.h"
#include "Updater.h"

namespace fleet {

// One device to update and what is known of it before it is reached.
struct Target {
    uint32_t serial = 0;
    size_t index = 0;  // its place among the results
    std::string model;  // as discovery named it, when it did
    // Behind a routing device: its address there and what discovery read.
    uint8_t module_address = 0;
    bool routed = false;
    DeviceInfo info;
    // Asked for behind a router that does not carry it.
    bool missing = false;
    unsigned retry = 0;  // 0: the first try
    // A chip waiting in a boot ROM or a liveloader (--recover): "USB:PORT"
    // or a serial port; serial stays 0 until the recovery names the device.
    std::string site;
    // One of the sites found at the start of a --devices run: the listed
    // devices wait until it is named, since it may be one of them.
    bool awaited = false;
};

// What a run's bookkeeping knows a target by.
inline std::string keyOf(const Target& t) {
    char text[9];
    snprintf(text, sizeof text, "%08X", t.serial);
    return t.site.empty() ? std::string(text) : "site " + t.site;
}

inline std::string hex8(uint32_t value) {
    char text[9];
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

inline Target directTarget(uint32_t serial, const std::string& model = std::string()) {
    Target t;
    t.serial = serial;
    t.model = model;
    return t;
}

// The results in the order the devices joined, guarded for the workers.
class Results {
public:
    size_t add(const Target& t) {
        std::lock_guard<std::mutex> lock(m_mutex);
        FleetResult r;
        r.serial = t.serial;
        r.port = t.site.empty() ? std::string() : _site_port(t.site);
        m_results.push_back(r);
        return m_results.size() - 1;
    }
    void set(size_t index, FleetResult r) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_results[index] = std::move(r);
    }
    // Without the chips that turned out not to belong to the run.
    std::vector<FleetResult> all() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<FleetResult> kept;
        for (const FleetResult& r : m_results)
            if (!r.omitted)
                kept.push_back(r);
        return kept;
    }

private:
    std::mutex m_mutex;
    std::vector<FleetResult> m_results;
};

// Which devices join the run, and when one that failed may try again:
// each serial number once, a device that failed once more (up to
// FLEET_STATION_RETRIES) when it has been seen gone and back, and no more
// devices at a time than --max leaves room for.
class Admissions {
public:
    explicit Admissions(unsigned max) : m_max(max) {}

    enum Verdict { NONE, FIRST, RETRY };
    // Whether target joins now; fills in its place among the results and,
    // for a retry, its number.
    Verdict admit(Target& t, Results& results) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_max && m_succeeded + m_inFlight >= m_max)
            return NONE;
        const std::string key = keyOf(t);
        auto it = m_known.find(key);
        if (it == m_known.end()) {
            t.index = results.add(t);
            m_known[key] = Known{t.index, true, false, false, 0};
            ++m_inFlight;
            return FIRST;
        }
        Known& k = it->second;
        if (k.running || !k.failed || !k.gone || k.retries >= FLEET_STATION_RETRIES)
            return NONE;
        k.running = true;
        k.gone = false;
        t.index = k.index;
        t.retry = ++k.retries;
        ++m_inFlight;
        return RETRY;
    }
    // What a whole look at the transport found: a failed device not among
    // them has been unplugged.
    void seen(const std::set<std::string>& present) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [key, k] : m_known)
            if (k.failed && !k.running && !present.count(key))
                k.gone = true;
    }
    // A chip recovered by this run turned out to be device serial: the
    // run's other ways to that device stand aside. False when a worker is
    // already updating it.
    bool claim(uint32_t serial, size_t index) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::string key = keyOf(directTarget(serial));
        auto it = m_known.find(key);
        if (it == m_known.end()) {
            m_known[key] = Known{index, true, false, false, 0};
            return true;
        }
        Known& k = it->second;
        if (k.running && k.started)
            return false;
        // Listed, but not started: the recovery's result is the device's.
        k.takenOver = k.running;
        k.index = index;
        k.running = true;
        return true;
    }
    // A worker begins the target; false when a recovery took it over.
    bool start(const Target& t) {
        std::lock_guard<std::mutex> lock(m_mutex);
        Known& k = m_known[keyOf(t)];
        k.started = true;
        return !k.takenOver;
    }
    // The recovery that claimed serial is over.
    void release(uint32_t serial, bool ok) {
        std::lock_guard<std::mutex> lock(m_mutex);
        Known& k = m_known[keyOf(directTarget(serial))];
        k.running = false;
        k.started = false;
        k.failed = !ok;
        k.gone = false;
    }
    // A device ended; true once --max devices have succeeded.
    bool ended(const Target& t, bool ok) {
        std::lock_guard<std::mutex> lock(m_mutex);
        Known& k = m_known[keyOf(t)];
        if (k.takenOver) {
            // Counted once, by the recovery that took it over.
            --m_inFlight;
            k.takenOver = false;
            return m_max && m_succeeded >= m_max;
        }
        k.started = false;
        k.running = false;
        k.failed = !ok;
        k.gone = false;
        --m_inFlight;
        if (ok)
            ++m_succeeded;
        return m_max && m_succeeded >= m_max;
    }

private:
    struct Known {
        size_t index = 0;
        bool running = false;
        bool failed = false;
        bool gone = false;
        unsigned retries = 0;
        bool started = false;
        bool takenOver = false;
    };
    std::mutex m_mutex;
    unsigned m_max;
    unsigned m_succeeded = 0;
    unsigned m_inFlight = 0;
    std::map<std::string, Known> m_known;
};

// The worker threads, started as devices join: never more than devices
// known, nor than the most asked for. A thread that cannot be made leaves the
// run to the workers that are there.
class WorkerPool {
public:
    WorkerPool(unsigned most, std::function<void()> work, std::function<void(const std::string&)> notice)
        : m_most(most), m_work(std::move(work)), m_notice(std::move(notice)) {}
    ~WorkerPool() { join(); }

    // One more device joined: one more worker while there is room. False
    // when the run has no worker at all and cannot get one.
    bool grow() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed || m_failed || m_threads.size() >= m_most)
            return !m_threads.empty() || !m_closed;
        ++m_live;
        try {
            m_threads.emplace_back([this] {
                m_work();
                --m_live;
            });
        } catch (const std::system_error& e) {
            --m_live;
            m_failed = true;
            m_notice(m_threads.empty() ? std::string("Could not start a worker: ") + e.what()
                                       : "Could not start more than " + std::to_string(m_threads.size()) +
                                             " workers: " + e.what());
        }
        return !m_threads.empty();
    }
    unsigned live() const { return m_live.load(); }
    size_t started() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_joined + m_threads.size();
    }
    // Starts no more and waits for those there.
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closed = true;
            threads.swap(m_threads);
            m_joined += threads.size();
        }
        for (std::thread& t : threads)
            t.join();
    }

private:
    std::mutex m_mutex;
    const unsigned m_most;
    std::function<void()> m_work;
    std::function<void(const std::string&)> m_notice;
    std::vector<std::thread> m_threads;
    std::atomic<unsigned> m_live{0};
    size_t m_joined = 0;
    bool m_failed = false;
    bool m_closed = false;
};

}  // namespace fleet
