/*
 * Shares one reply socket per interface among every enumeration listening at the same time. Listen
 * finds or creates the interface's Hub in g_hubs and registers a new DiscoveryReplies with it. The
 * hub's reader thread copies each datagram into every registered inbox and wakes the waiters in
 * Next. When the last listener is destroyed, the hub's thread is stopped, its socket closed and
 * the hub deleted. g_hubs, every hub's listener list and closing flag, and every inbox are guarded
 * by g_mutex.
 */
#include "unix_discovery_replies.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "aDebugging.h"

namespace {

// How often the reader looks whether anyone still listens.
constexpr int kReaderPollMs = 100;

// SO_REUSEADDR is set before bind. The 100 ms receive timeout makes the reader wake up regularly
// even when no datagram comes, so it can see that the hub is closing.
int openListener(uint32_t networkInterface) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return -1;
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(aDISCOVERY_TCPIP_REPLY_PORT);
    address.sin_addr.s_addr = networkInterface;
    timeval wait{0, kReaderPollMs * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) != 0) {
        aDebug_Printf(aDEBUG_DISCOVERY, "TCP/IP discovery: reply listener failed\n");
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// One socket and its reader thread, for as long as anyone listens; the
// reader hands each reply to every listener.
struct DiscoveryReplies::Hub {
    int fd = -1;
    std::thread reader;
    std::vector<DiscoveryReplies*> listeners;
    // Set under g_mutex by the last listener to leave; the reader checks it after every receive.
    bool closing = false;
};

namespace {

std::mutex g_mutex;
std::condition_variable g_arrived;
std::map<uint32_t, DiscoveryReplies::Hub*> g_hubs;

void readReplies(DiscoveryReplies::Hub* hub) {
    for (;;) {
        DiscoveryReplies::Reply reply{};
        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        const ssize_t got = recvfrom(hub->fd, reply.data, sizeof(reply.data), 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        std::lock_guard<std::mutex> lock(g_mutex);
        // Checked before the result of the receive, so the thread also exits after a timeout.
        if (hub->closing) return;
        // A timeout or a receive error only starts the next wait.
        if (got < 0) continue;
        reply.length = static_cast<size_t>(got);
        reply.source = from.sin_addr.s_addr;
        for (DiscoveryReplies* listener : hub->listeners)
            listener->Deliver(reply);
        g_arrived.notify_all();
    }
}

}  // namespace

std::unique_ptr<DiscoveryReplies> DiscoveryReplies::Listen(uint32_t networkInterface) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // operator[] inserts a null entry, which is erased again on every failure path so the map
    // never keeps a null hub.
    Hub*& hub = g_hubs[networkInterface];
    if (!hub) {
        const int fd = openListener(networkInterface);
        if (fd < 0) {
            g_hubs.erase(networkInterface);
            return nullptr;
        }
        hub = new Hub;
        hub->fd = fd;
        try {
            // The reader is started while g_mutex is held, so its first delivery waits until
            // Listen has returned.
            hub->reader = std::thread(readReplies, hub);
        } catch (const std::system_error&) {
            // No thread to be had: no replies either, as when the socket fails.
            aDebug_Printf(aDEBUG_DISCOVERY, "TCP/IP discovery: no reply reader thread\n");
            close(fd);
            delete hub;
            g_hubs.erase(networkInterface);
            return nullptr;
        }
    }
    std::unique_ptr<DiscoveryReplies> listener(new DiscoveryReplies);
    listener->m_hub = hub;
    // Registered under the lock, so this listener gets every reply that arrives from now on, and
    // none from before.
    hub->listeners.push_back(listener.get());
    return listener;
}

DiscoveryReplies::~DiscoveryReplies() {
    Hub* ending = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto& listeners = m_hub->listeners;
        // The entry is always present, since Listen added it under the same lock.
        listeners.erase(std::find(listeners.begin(), listeners.end(), this));
        if (listeners.empty()) {
            m_hub->closing = true;
            // The listener does not keep its hub's key, so the map is searched by value.
            for (auto it = g_hubs.begin(); it != g_hubs.end(); ++it)
                if (it->second == m_hub) {
                    g_hubs.erase(it);
                    break;
                }
            ending = m_hub;
        }
    }
    // The join happens after the lock is released, because the reader takes g_mutex to see
    // closing. The join can take up to one 100 ms receive timeout.
    if (!ending) return;
    ending->reader.join();
    close(ending->fd);
    delete ending;
}

bool DiscoveryReplies::Next(Reply& reply, unsigned wait_ms) {
    std::unique_lock<std::mutex> lock(g_mutex);
    // Every notification wakes every waiter, and each one checks only its own inbox. The wait
    // returns false only if the inbox is still empty when wait_ms runs out.
    if (!g_arrived.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return !m_inbox.empty(); }))
        return false;
    reply = m_inbox.front();
    m_inbox.pop_front();
    return true;
}
