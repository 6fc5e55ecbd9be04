// update-server: a stand-in for the maker's update server, answering the
// client's six requests from a catalogue directory (see README.md).
#include <getopt.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Catalogue.h"

#if defined(__SANITIZE_THREAD__)
// The HTTP library comes prebuilt without ThreadSanitizer's instrumentation, so
// its own synchronisation is invisible and its accesses would be reported.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
#endif

namespace {

// Zero in port, status or dripMs means the feature is off; firstLine replaces the leading "ok" of
// each successful answer.
struct Options {
    std::string catalogue = ".";
    int port = 0;
    std::string bind = "127.0.0.1";
    bool https = false;
    std::string cert, key;
    std::string log;
    int status = 0;
    std::string firstLine = "ok";
    bool silent = false;
    bool endless = false;
    int dripMs = 0;
};

const char* kUsage =
    "usage: update-server [options]\n"
    "  --catalogue DIR     catalogue directory (default .)\n"
    "  --port N            port; 0 picks a free one (default 0)\n"
    "  --bind ADDR         address to listen on (default 127.0.0.1)\n"
    "  --https             serve HTTPS with --cert FILE and --key FILE (PEM)\n"
    "  --log FILE          append each request target (path and query as received)\n"
    "  --status N          answer every request with HTTP status N\n"
    "  --not-ok            first answer line \"error\" instead of \"ok\"\n"
    "  --first-line TEXT   first answer line TEXT instead of \"ok\"\n"
    "  --silent            accept requests and never answer\n"
    "  --endless           after each answer's lines, send build-list lines without end\n"
    "  --drip MS           send each answer one byte at a time, MS milliseconds apart\n"
    "The first line on standard output is the port listened on.\n";

// Returns false on an unknown option, a stray argument or a value out of range, and main then
// prints the usage and exits with 2. The numbers go through atoi, so text that is not a number
// reads as 0.
bool parse(int argc, char** argv, Options& o) {
    // The values start at 1 and are returned as they stand by getopt_long, because each entry's
    // flag pointer is null.
    enum { CATALOGUE = 1, PORT, BIND, HTTPS, CERT, KEY, LOG, STATUS, NOT_OK, FIRST_LINE, SILENT, ENDLESS, DRIP, HELP };
    static const option longOptions[] = {
        {"catalogue", required_argument, nullptr, CATALOGUE}, {"port", required_argument, nullptr, PORT},
        {"bind", required_argument, nullptr, BIND},           {"https", no_argument, nullptr, HTTPS},
        {"cert", required_argument, nullptr, CERT},           {"key", required_argument, nullptr, KEY},
        {"log", required_argument, nullptr, LOG},             {"status", required_argument, nullptr, STATUS},
        {"not-ok", no_argument, nullptr, NOT_OK},             {"first-line", required_argument, nullptr, FIRST_LINE},
        {"silent", no_argument, nullptr, SILENT},             {"endless", no_argument, nullptr, ENDLESS},
        {"drip", required_argument, nullptr, DRIP},           {"help", no_argument, nullptr, HELP},
        {nullptr, 0, nullptr, 0}};
    int c;
    // The empty short-option string means only the long forms are accepted.
    while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        switch (c) {
        case CATALOGUE: o.catalogue = optarg; break;
        case PORT: o.port = atoi(optarg); break;
        case BIND: o.bind = optarg; break;
        case HTTPS: o.https = true; break;
        case CERT: o.cert = optarg; break;
        case KEY: o.key = optarg; break;
        case LOG: o.log = optarg; break;
        case STATUS: o.status = atoi(optarg); break;
        case NOT_OK: o.firstLine = "error"; break;
        case FIRST_LINE: o.firstLine = optarg; break;
        case SILENT: o.silent = true; break;
        case ENDLESS: o.endless = true; break;
        case DRIP: o.dripMs = atoi(optarg); break;
        case HELP: fputs(kUsage, stdout); exit(0);
        default: return false;
        }
    }
    // A status of 0 means no override; any other value must have three digits, 100 to 999.
    if (optind != argc || o.port < 0 || o.port > 65535 || (o.status && (o.status < 100 || o.status > 999)) ||
        o.dripMs < 0)
        return false;
    // HTTPS needs both a certificate and a key; plain HTTP ignores them.
    return !o.https || (!o.cert.empty() && !o.key.empty());
}

// One line per request; requests are served on several threads.
class RequestLog {
public:
    // An empty path leaves the stream closed, and then write does nothing.
    explicit RequestLog(const std::string& path) {
        if (!path.empty())
            m_out.open(path, std::ios::app);
    }
    // A file that is open but in a failed state counts as not ok.
    bool ok() const { return !m_out.is_open() || m_out.good(); }
    void write(const std::string& line) {
        if (!m_out.is_open())
            return;
        // The lock keeps lines from concurrent handlers whole, and the flush makes each line
        // readable in the file as soon as its request arrives.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_out << line << '\n' << std::flush;
    }

private:
    std::mutex m_mutex;
    std::ofstream m_out;
};

// Sends body, then with endless build-list lines until the client goes away or
// the server stops; with dripMs one byte at a time. Either way the length is
// not announced, as a streaming server would not.
void sendFaulty(httplib::Response& res, std::string body, const Options& o, const std::atomic<bool>& stopping) {
    // The provider is called again and again after sendFaulty returns, so its state lives in a
    // shared_ptr that the lambda copies. Options and the stop flag are captured by reference and
    // live in main for the server's whole life.
    struct Stream {
        std::string pending;
        unsigned long line = 0;
    };
    auto stream = std::make_shared<Stream>();
    stream->pending = std::move(body);
    res.set_chunked_content_provider("text/plain", [stream, &o, &stopping](size_t, httplib::DataSink& sink) {
        // Returning false from the provider ends the response and the connection.
        if (stopping.load())
            return false;
        if (stream->pending.empty()) {
            if (!o.endless) {
                sink.done();
                return true;
            }
            // A batch of lines at a time keeps the stream fast enough to
            // reach any client-side cap in moments.
            while (stream->pending.size() < 64 * 1024) {
                ++stream->line;
                stream->pending += std::to_string(stream->line) + ";1.0." + std::to_string(stream->line % 256) + "\n";
            }
        }
        // With drip, one byte goes per call, followed by a pause; otherwise everything pending
        // goes at once.
        size_t count = o.dripMs > 0 ? 1 : stream->pending.size();
        if (!sink.write(stream->pending.data(), count))
            return false;
        // The bytes are dropped only after the sink accepted them.
        stream->pending.erase(0, count);
        if (o.dripMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(o.dripMs));
        return true;
    });
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        fputs(kUsage, stderr);
        return 2;
    }
    RequestLog requestLog(o.log);
    if (!requestLog.ok()) {
        fprintf(stderr, "update-server: cannot write log %s\n", o.log.c_str());
        return 1;
    }

    // Termination is taken by a waiting thread so that the server stops cleanly.
    sigset_t stopSignals;
    // The signals are blocked before the server starts its threads, so those threads inherit the
    // mask and only the sigwait in the waiter receives them.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::unique_ptr<httplib::Server> server;
    if (o.https)
        server = std::make_unique<httplib::SSLServer>(o.cert.c_str(), o.key.c_str());
    else
        server = std::make_unique<httplib::Server>();
    if (!server->is_valid()) {
        fprintf(stderr, "update-server: cannot load certificate %s or key %s\n", o.cert.c_str(), o.key.c_str());
        return 1;
    }

    Catalogue catalogue(o.catalogue);
    std::atomic<bool> stopping{false};
    // A single handler takes every GET path; the catalogue chooses the answer from the query
    // parameters alone.
    server->Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        requestLog.write(req.target);
        // The handler's thread is held without an answer until a stop signal arrives, polling
        // every 50 ms.
        if (o.silent) {
            while (!stopping.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return;
        }
        if (o.status) {
            res.status = o.status;
            res.set_content("error " + std::to_string(o.status) + "\n", "text/plain");
            return;
        }
        // The request's parameters are a multimap, and emplace keeps an existing key, so the first
        // value of a repeated name wins.
        std::map<std::string, std::string> params;
        for (const auto& [name, value] : req.params)
            params.emplace(name, value);
        Answer answer = catalogue.answer(params);
        // The first two characters, the "ok" that opens a 200 answer, are overwritten. With
        // --not-ok, "ok\n..." becomes "error\n...".
        if (answer.status == 200)
            answer.body.replace(0, 2, o.firstLine);
        res.status = answer.status;
        if (o.endless || o.dripMs > 0)
            sendFaulty(res, std::move(answer.body), o, stopping);
        else
            res.set_content(answer.body, "text/plain");
    });

    // bind_to_any_port returns the chosen port or -1, and a failed fixed bind maps to -1, so one
    // check covers both cases.
    int port = o.port == 0 ? server->bind_to_any_port(o.bind) : (server->bind_to_port(o.bind, o.port) ? o.port : -1);
    if (port <= 0) {
        fprintf(stderr, "update-server: cannot listen on %s:%d\n", o.bind.c_str(), o.port);
        return 1;
    }
    // The port is the first line on standard output so a caller can read it. The flush is needed
    // because a pipe is block-buffered.
    printf("%d\n", port);
    fflush(stdout);

    // Stops the server from outside the listen loop; the flag also releases silent handlers and
    // ends streams.
    std::thread waiter([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        stopping.store(true);
        server->stop();
    });
    bool clean = server->listen_after_bind();
    // If listen returned without a signal, the waiter is still blocked in sigwait, so it is
    // detached rather than joined, and the exit reports failure.
    if (!stopping.load()) {
        waiter.detach();
        return 1;
    }
    waiter.join();
    return clean ? 0 : 1;
}
