// bench_serve: kelt-cli serve over a rig of simulated nodes (one vorn-nodesim --nodes 64 on
// virtual USB devices), every node read every second, with 20 clients on its event stream. Over
// a window of 60 s: the CPU of the serve process itself and, apart, of its worker processes
// together; its memory; and whether each client got every sample the log got in that window,
// once each and with no message missing. Then, with the stream's clients gone, the latency of
// single requests to /metrics and /api/v1/nodes and their rate with one and with four clients.
//
//   bench_serve [--nodes N] [--clients N] [--seconds S] [--repeat N] [--requests N]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ProcessCpu.h"
#include "datafile_generator.h"

// Passed to every posix_spawn, so the XDG_* variables and KELT_VIRTUAL_FTDI set in main reach the
// children. The simulator is spawned before KELT_VIRTUAL_FTDI exists, and serve after it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kelt::bench::CpuUse;
using kelt::bench::ProcessCpu;
using nlohmann::json;

// rate_seconds has no command-line flag and stays at 5 s for each RequestRate call.
struct Options {
    int nodes = 64;
    int clients = 20;
    int seconds = 60;
    int repeat = 1;
    int requests = 1000;  // single requests timed per route
    int rate_seconds = 5;
};

// Starts a program with its standard input empty and both outputs into `output`.
pid_t Spawn(std::vector<std::string> args, const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, so no child can block reading the terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // This has to follow the open of standard output, because dup2 copies whatever descriptor 1 is
    // at that moment, and that is what puts standard error into the same file.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Sends SIGTERM and reaps the child. A pid of 0 or -1 from a failed spawn is ignored, so callers
// can stop unconditionally.
void Stop(pid_t pid) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

// Reads the whole file. A file that does not exist yet gives an empty string, which the caller
// treats as no match.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits until the program's output matches `pattern`; its first group, or empty on a time-out.
std::string WaitForOutput(const fs::path& output, const std::regex& pattern,
                          std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        std::smatch m;
        const std::string text = ReadFile(output);
        if (std::regex_search(text, m, pattern)) {
            return m.size() > 1 ? m[1].str() : m[0].str();
        }
        ::usleep(50000);
    }
    return {};
}

double LoadAverage() {
    double load[1] = {0};
    (void)::getloadavg(load, 1);
    return load[0];
}

// Milliseconds of the system clock since the epoch. These bound the window that is compared with
// the sample times `t` in the log and on the stream, so steady_clock cannot be used here.
std::int64_t WallMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Returns a null json when there is no response or the status is not 200. Parsing without
// exceptions turns a bad body into a discarded value. Neither of these is an object, so callers
// reject both through is_object.
json GetJson(int port, const char* path) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    const auto res = client.Get(path);
    if (!res || res->status != 200) {
        return nullptr;
    }
    return json::parse(res->body, nullptr, false);
}

// The samples serve has taken in so far, over every node; -1 when it does not answer.
std::int64_t SamplesTaken(int port) {
    const json nodes = GetJson(port, "/api/v1/nodes");
    if (!nodes.is_object()) {
        return -1;
    }
    std::int64_t total = 0;
    // A node without a "samples" field counts as 0.
    for (const json& n : nodes["nodes"]) {
        total += n.value("samples", std::int64_t{0});
    }
    return total;
}

// True only when serve reports exactly `count` nodes and each one is present with a "last" object.
bool AllSampled(int port, int count) {
    const json nodes = GetJson(port, "/api/v1/nodes");
    if (!nodes.is_object() || nodes["nodes"].size() != static_cast<std::size_t>(count)) {
        return false;
    }
    return std::all_of(nodes["nodes"].begin(), nodes["nodes"].end(),
                       [](const json& n) { return n["present"] == true && n["last"].is_object(); });
}

// One client of the event stream on a thread of its own: the ids of the messages it got and the
// samples among them.
class StreamReader {
public:
    // `stop` is held by reference, so it must outlive the reader. The thread captures `this`, so
    // the object must not move once constructed.
    StreamReader(int port, const std::atomic<bool>& stop) {
        thread_ = std::thread([this, port, &stop] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(60, 0);
            std::string pending;
            (void)client.Get("/api/v1/stream", [&](const char* data, std::size_t size) {
                // Messages end at a blank line, and a chunk can end mid-message. For example,
                // pending "id: 5\n…\n\nid: 6\nev" hands the first message to Take and keeps "id:
                // 6\nev" for the next chunk.
                pending.append(data, size);
                std::size_t start = 0;
                for (auto end = pending.find("\n\n", start); end != std::string::npos;
                     end = pending.find("\n\n", start)) {
                    Take(std::string_view(pending).substr(start, end - start));
                    start = end + 2;
                }
                pending.erase(0, start);
                // Returning false cancels the request, so the reader sees `stop` only when the
                // next chunk arrives.
                return !stop;
            });
            // True when Get returned while `stop` was still unset: the server closed the stream, a
            // read waited more than 60 s, or the connection failed.
            ended_early_ = !stop;
        });
    }
    // `stop` has to be set before destruction, or the destructor waits until the stream ends on
    // its own.
    ~StreamReader() { Join(); }
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    void Join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Atomic so that the main thread can poll it while the stream thread is still counting.
    [[nodiscard]] std::int64_t Messages() const { return messages_; }
    // After Join.
    [[nodiscard]] const std::vector<std::int64_t>& Ids() const { return ids_; }
    // Like Ids, this is only read after Join, because the vector is filled by the stream thread
    // without a lock.
    [[nodiscard]] const std::vector<std::pair<std::string, std::int64_t>>& Samples() const {
        return samples_;
    }
    [[nodiscard]] bool EndedEarly() const { return ended_early_; }

private:
    // "id: N\nevent: KIND\ndata: {...}"; a keep-alive comment has no id.
    void Take(std::string_view message) {
        // Only messages that start with an id are counted. strtoll reads the digits of up to 24
        // characters after "id: " and stops at the newline.
        if (message.substr(0, 4) != "id: ") {
            return;
        }
        ids_.push_back(std::strtoll(std::string(message.substr(4, 24)).c_str(), nullptr, 10));
        ++messages_;
        if (message.find("\nevent: sample\n") == std::string_view::npos) {
            return;
        }
        // The JSON runs from after "data: " to the end of the message. A body that does not parse
        // is skipped, but its id has already been counted.
        const auto data = message.find("\ndata: ");
        const json event = json::parse(message.substr(data + 7), nullptr, false);
        if (event.is_object()) {
            samples_.emplace_back(event.value("serial", ""), event.value("t", std::int64_t{0}));
        }
    }

    std::thread thread_;
    std::atomic<std::int64_t> messages_{0};
    std::vector<std::int64_t> ids_;
    std::vector<std::pair<std::string, std::int64_t>> samples_;
    // A plain bool, written by the stream thread and read only after Join.
    bool ended_early_ = false;
};

// What one client got against the log, over the window.
struct ClientCheck {
    std::size_t delivered = 0;  // samples of the window it got
    std::size_t missing = 0;    // in the log, not on its stream
    std::size_t extra = 0;      // on its stream, not in the log
    std::size_t twice = 0;      // samples it got more than once (over its whole stream)
    std::size_t id_gaps = 0;    // places its ids do not run on by one
    bool ended_early = false;

    // Messages outside the window do not fail a client. A duplicate does, wherever it falls on the
    // stream.
    [[nodiscard]] bool Ok() const {
        return missing == 0 && extra == 0 && twice == 0 && id_gaps == 0 && !ended_early;
    }
};

using SampleSet = std::set<std::pair<std::string, std::int64_t>>;

// The samples of the log with from <= t < to, as (serial, t).
SampleSet LogSamples(const fs::path& db, std::int64_t from, std::int64_t to) {
    // Opened read-only after serve has stopped. If the open fails, the result is an empty set, so
    // every delivered sample then counts as extra.
    SampleSet out;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(handle,
                           "SELECT n.serial, s.t FROM samples s JOIN nodes n ON n.id = s.node "
                           "WHERE s.t >= ?1 AND s.t < ?2",
                           -1, &stmt, nullptr);
        // The range is half-open, [from, to), the same rule Check applies to the stream.
        sqlite3_bind_int64(stmt, 1, from);
        sqlite3_bind_int64(stmt, 2, to);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            out.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                        sqlite3_column_int64(stmt, 1));
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(handle);
    return out;
}

ClientCheck Check(const StreamReader& reader, const SampleSet& log, std::int64_t from,
                  std::int64_t to) {
    ClientCheck c;
    c.ended_early = reader.EndedEarly();
    const std::vector<std::int64_t>& ids = reader.Ids();
    // For example, ids 7, 8, 10, 11 give one gap.
    for (std::size_t i = 1; i < ids.size(); ++i) {
        c.id_gaps += ids[i] != ids[i - 1] + 1 ? 1 : 0;
    }
    SampleSet all;
    SampleSet window;
    for (const auto& s : reader.Samples()) {
        // insert's second member is false for a (serial, t) pair seen before, which counts a
        // duplicate.
        c.twice += all.insert(s).second ? 0 : 1;
        if (s.second >= from && s.second < to) {
            window.insert(s);
        }
    }
    c.delivered = window.size();
    // `missing` counts log samples absent from the client's window, and `extra` counts the
    // reverse. For example, log {a,b,c} and window {b,c,d} give missing 1 and extra 1.
    for (const auto& s : log) {
        c.missing += window.count(s) ? 0 : 1;
    }
    for (const auto& s : window) {
        c.extra += log.count(s) ? 0 : 1;
    }
    return c;
}

// The CPU of serve, of each of its children (the workers), of the simulator and of this program
// (the stream's clients) at one moment.
struct CpuSnapshot {
    CpuUse serve;
    std::map<pid_t, CpuUse> workers;
    CpuUse sim;
    CpuUse self;
    Clock::time_point when;
};

// Children are listed first and then read one by one. A worker that ends in between gives no value
// and is left out, while a missing serve or simulator reads as zero.
CpuSnapshot TakeCpu(pid_t serve, pid_t sim) {
    CpuSnapshot s;
    s.when = Clock::now();
    s.serve = ProcessCpu(serve).value_or(CpuUse{});
    for (const pid_t child : kelt::bench::ChildrenOf(serve)) {
        if (const auto cpu = ProcessCpu(child)) {
            s.workers[child] = *cpu;
        }
    }
    s.sim = ProcessCpu(sim).value_or(CpuUse{});
    s.self = ProcessCpu();
    return s;
}

struct Latency {
    double median_ms = 0;
    double p99_ms = 0;
    std::size_t bytes = 0;
    int failed = 0;
};

// `count` requests one after another on one kept-alive connection, each timed.
Latency TimeRequests(int port, const char* path, int count) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_read_timeout(30, 0);
    Latency out;
    // Twenty unmeasured requests open the kept-alive connection and warm serve before timing
    // starts.
    for (int i = 0; i < 20; ++i) {
        (void)client.Get(path);
    }
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        const auto res = client.Get(path);
        // Failed requests are timed too, so they stay in the median and the p99.
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!res || res->status != 200) {
            ++out.failed;
        } else {
            // `bytes` is the body size of the last successful response.
            out.bytes = res->body.size();
        }
    }
    std::sort(ms.begin(), ms.end());
    out.median_ms = ms[ms.size() / 2];
    // With 1000 requests this is index 990. The min keeps the index in range, and --requests has a
    // floor of 10, so `ms` is never empty.
    out.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    return out;
}

// Requests a second with `clients` clients at once, each on a kept-alive connection of its own
// and asking again as soon as it has its answer.
double RequestRate(int port, const char* path, int clients, int seconds) {
    std::atomic<std::int64_t> done{0};
    std::atomic<bool> failed{false};
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        // The threads capture locals by reference, which is why all of them are joined before the
        // function returns.
        threads.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_read_timeout(30, 0);
            while (Clock::now() < end) {
                const auto res = client.Get(path);
                if (!res || res->status != 200) {
                    // A single failed request stops that client and makes the whole rate -1.
                    failed = true;
                    return;
                }
                ++done;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // Elapsed time runs to the last join, so it includes requests that finish after `end`.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return failed ? -1.0 : static_cast<double>(done) / elapsed;
}

struct RouteFigures {
    const char* path = "";
    Latency latency;
    double rate1 = 0;
    double rate4 = 0;
};

struct Repetition {
    double seconds = 0;
    double load_before = 0;
    double load_after = 0;
    // 100 means one full core. The other CPU fields use the same scale.
    double serve_cpu = 0;  // share of one core
    double workers_cpu = 0;
    std::size_t workers = 0;
    std::size_t workers_changed = 0;  // workers that ended or began within the window
    long workers_pss_kib = 0;
    double sim_cpu = 0;
    double self_cpu = 0;
    long rss_kib = 0;
    long hwm_kib = 0;
    std::int64_t taken = 0;  // samples serve took in over the window (its own count)
    std::size_t logged = 0;  // samples of the window in the log
    std::vector<ClientCheck> clients;
    std::vector<RouteFigures> routes;
};

// For example, 3 s of CPU over a 60 s window gives 5 %.
double Percent(CpuUse used, double seconds) {
    return 100.0 * used.Seconds() / seconds;
}

// Each round starts a new serve with a database and log of its own, and uses port 0 so that the
// system picks a free port, which is then read from serve's output. It returns false, with serve
// stopped, when serve does not start or not every node gets sampled.
bool RunOnce(const Options& o, const fs::path& folder, int round, pid_t sim, Repetition& r) {
    const fs::path db = folder / ("serve" + std::to_string(round) + ".db");
    const fs::path output = folder / ("serve" + std::to_string(round) + ".log");
    const pid_t serve = Spawn({KELT_CLI, "serve", "--all", "--every", "1", "--db", db.string(),
                               "--listen", "127.0.0.1:0"},
                              output);
    const std::string port_text = WaitForOutput(
        output, std::regex("serving http://127\\.0\\.0\\.1:([0-9]+)/"), std::chrono::seconds(60));
    if (serve <= 0 || port_text.empty()) {
        std::fprintf(stderr, "bench_serve: serve did not start, see %s\n", output.c_str());
        Stop(serve);
        return false;
    }
    const int port = std::stoi(port_text);
    // Waits up to 180 s, checking five times a second, so the window does not include start-up
    // sampling.
    const auto ready_by = Clock::now() + std::chrono::seconds(180);
    while (!AllSampled(port, o.nodes)) {
        if (Clock::now() > ready_by) {
            std::fprintf(stderr, "bench_serve: not every node was sampled, see %s\n",
                         output.c_str());
            Stop(serve);
            return false;
        }
        ::usleep(200000);
    }

    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<StreamReader>> readers;
    // unique_ptr keeps each reader at a fixed address, because its thread holds `this`.
    for (int c = 0; c < o.clients; ++c) {
        readers.push_back(std::make_unique<StreamReader>(port, stop));
    }
    // Each client has its first message (so it is subscribed), then the start-up settles.
    const auto subscribed_by = Clock::now() + std::chrono::seconds(30);
    // Waits up to 30 s. A client that has still had no message does not stop the run.
    while (std::any_of(readers.begin(), readers.end(),
                       [](const auto& reader) { return reader->Messages() == 0; }) &&
           Clock::now() < subscribed_by) {
        ::usleep(50000);
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));

    r.load_before = LoadAverage();
    // The window is bracketed in order: serve's sample count, the wall-clock start, the CPU
    // snapshot, the sleep, the CPU snapshot, the wall-clock end, and then the count again after
    // the memory readings.
    const std::int64_t taken_before = SamplesTaken(port);
    const std::int64_t from = WallMillis();
    const CpuSnapshot start = TakeCpu(serve, sim);
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    const CpuSnapshot end = TakeCpu(serve, sim);
    const std::int64_t to = WallMillis();
    r.rss_kib = kelt::bench::ProcKiB(serve, "status", "VmRSS");
    r.hwm_kib = kelt::bench::ProcKiB(serve, "status", "VmHWM");
    // Pss is summed over the workers alive at the window's end.
    for (const auto& [pid, cpu] : end.workers) {
        r.workers_pss_kib += kelt::bench::ProcKiB(pid, "smaps_rollup", "Pss");
    }
    r.taken = SamplesTaken(port) - taken_before;
    r.load_after = LoadAverage();

    // The actual time between the snapshots is used, not o.seconds, because the snapshots
    // themselves take time.
    r.seconds = std::chrono::duration<double>(end.when - start.when).count();
    r.serve_cpu = Percent(end.serve - start.serve, r.seconds);
    CpuUse workers{};
    // Only workers present in both snapshots add ticks. For example, start {10,11} and end {11,12}
    // count 11's CPU, and workers_changed becomes 2.
    for (const auto& [pid, cpu] : end.workers) {
        const auto before = start.workers.find(pid);
        if (before != start.workers.end()) {
            workers.ticks += (cpu - before->second).ticks;
        } else {
            ++r.workers_changed;
        }
    }
    for (const auto& [pid, cpu] : start.workers) {
        r.workers_changed += end.workers.count(pid) ? 0 : 1;
    }
    r.workers = end.workers.size();
    r.workers_cpu = Percent(workers, r.seconds);
    r.sim_cpu = Percent(end.sim - start.sim, r.seconds);
    r.self_cpu = Percent(end.self - start.self, r.seconds);

    // Samples read just before the window's end reach the streams a moment later.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Setting `stop` only takes effect at each stream's next chunk, so the joins can wait until
    // then.
    stop = true;
    for (auto& reader : readers) {
        reader->Join();
    }

    // Route latency and rate are measured after the stream clients have gone, so the two loads do
    // not mix.
    for (const char* path : {"/metrics", "/api/v1/nodes"}) {
        RouteFigures f;
        f.path = path;
        f.latency = TimeRequests(port, path, o.requests);
        f.rate1 = RequestRate(port, path, 1, o.rate_seconds);
        f.rate4 = RequestRate(port, path, 4, o.rate_seconds);
        r.routes.push_back(f);
    }

    Stop(serve);  // it commits what it holds before it ends
    // The log is read after serve has exited, so it includes what serve committed on SIGTERM.
    const SampleSet log = LogSamples(db, from, to);
    r.logged = log.size();
    for (const auto& reader : readers) {
        r.clients.push_back(Check(*reader, log, from, to));
    }
    return true;
}

void Print(const Options& o, int round, const Repetition& r) {
    std::printf("\nrepetition %d: load average %.1f before, %.1f after the window\n", round,
                r.load_before, r.load_after);
    std::printf("  serve process, CPU:            %5.2f %% of one core (%.1f s window)\n",
                r.serve_cpu, r.seconds);
    std::printf("  its %zu worker processes, CPU: %5.2f %% of one core together%s\n", r.workers,
                r.workers_cpu,
                r.workers_changed ? " (some workers ended or began within the window)" : "");
    std::printf("  the simulator (%d nodes), CPU:  %5.2f %%\n", o.nodes, r.sim_cpu);
    std::printf("  this program (%d stream clients), CPU: %.2f %%\n", o.clients, r.self_cpu);
    std::printf("  serve process, memory:         VmRSS %.1f MiB, VmHWM %.1f MiB\n",
                static_cast<double>(r.rss_kib) / 1024.0, static_cast<double>(r.hwm_kib) / 1024.0);
    std::printf("  its workers, memory:           Pss %.1f MiB together\n",
                static_cast<double>(r.workers_pss_kib) / 1024.0);
    std::printf(
        "  samples in the window:         log %zu (%.1f a second); serve's own count "
        "between two requests around it: %lld\n",
        r.logged, static_cast<double>(r.logged) / r.seconds, static_cast<long long>(r.taken));
    // Only clients that fail Ok get a line of their own, and the count covers all of them.
    std::size_t ok = 0;
    for (std::size_t c = 0; c < r.clients.size(); ++c) {
        const ClientCheck& k = r.clients[c];
        ok += k.Ok() ? 1 : 0;
        if (!k.Ok()) {
            std::printf(
                "  client %zu: got %zu, missing %zu, not in the log %zu, twice %zu, id gaps "
                "%zu%s\n",
                c + 1, k.delivered, k.missing, k.extra, k.twice, k.id_gaps,
                k.ended_early ? ", its stream ended early" : "");
        }
    }
    std::printf("  stream clients with every sample of the log once, ids contiguous: %zu of %zu\n",
                ok, r.clients.size());
    for (const RouteFigures& f : r.routes) {
        std::printf(
            "  GET %-14s median %.2f ms, p99 %.2f ms (%d requests, %zu bytes%s); %.0f requests/s "
            "with 1 client, %.0f with 4\n",
            f.path, f.latency.median_ms, f.latency.p99_ms, o.requests, f.latency.bytes,
            f.latency.failed ? ", SOME FAILED" : "", f.rate1, f.rate4);
    }
}

// Upper middle for an even count. For example, two repetitions take the higher value.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Arguments are read in name/value pairs. A single trailing argument is ignored, and an
    // unknown name prints the usage and exits with 2.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (name == "--nodes") {
            // Capped at 64, which matches the simulator size the device list and chip serials are
            // built for.
            o.nodes = std::clamp(value, 1, 64);
        } else if (name == "--clients") {
            o.clients = std::clamp(value, 1, 40);
        } else if (name == "--seconds") {
            o.seconds = std::max(value, 1);
        } else if (name == "--repeat") {
            o.repeat = std::max(value, 1);
        } else if (name == "--requests") {
            o.requests = std::max(value, 10);
        } else {
            std::fprintf(stderr,
                         "usage: bench_serve [--nodes N] [--clients N] [--seconds S] "
                         "[--repeat N] [--requests N]\n");
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Both XDG directories point at the temp folder, so neither serve nor the simulator uses the
    // user's configuration or runtime directories.
    linkcore::testing::Temp_Folder folder;
    ::setenv("XDG_CONFIG_HOME", folder.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);

    const fs::path rig = folder.path() / "rig";
    const fs::path sim_output = folder.path() / "sim.log";
    const pid_t sim =
        Spawn({KELT_NODESIM, "--nodes", std::to_string(o.nodes), "--no-udp", "--usb", rig.string()},
              sim_output);
    if (sim <= 0 ||
        WaitForOutput(sim_output, std::regex("listening on"), std::chrono::seconds(30)).empty()) {
        std::fprintf(stderr, "bench_serve: the simulator did not start\n");
        Stop(sim);
        return 1;
    }
    // The devices as the simulator names them, each with a chip serial of its own.
    std::string devices;
    for (int k = 1; k <= o.nodes; ++k) {
        // "VS%06d" gives 8 characters plus the terminator, which fits in 16. Node 3, for example,
        // is "Vorn Node Simulator 3#VS000003=<rig>/node3.sock".
        char chip[16];
        std::snprintf(chip, sizeof chip, "VS%06d", k);
        devices += (k > 1 ? ";" : "") + ("Vorn Node Simulator " + std::to_string(k)) + "#" + chip +
                   "=" + (rig / ("node" + std::to_string(k) + ".sock")).string();
    }
    ::setenv("KELT_VIRTUAL_FTDI", devices.c_str(), 1);

    std::printf(
        "cores: %ld; %d simulated nodes (one simulator), serve --all --every 1, %d "
        "event-stream clients, %d s window; load average at the start %.1f\n",
        ::sysconf(_SC_NPROCESSORS_ONLN), o.nodes, o.clients, o.seconds, LoadAverage());
    std::vector<Repetition> runs;
    for (int round = 1; round <= o.repeat; ++round) {
        Repetition r;
        // A failed round stops the simulator and ends the program with 1. Rounds already completed
        // have been printed.
        if (!RunOnce(o, folder.path(), round, sim, r)) {
            Stop(sim);
            return 1;
        }
        Print(o, round, r);
        std::fflush(stdout);
        runs.push_back(r);
    }
    Stop(sim);

    std::vector<double> cpu;
    std::vector<double> metrics;
    std::vector<double> nodes;
    bool delivered = true;
    for (const Repetition& r : runs) {
        cpu.push_back(r.serve_cpu);
        // Index 0 is /metrics and index 1 is /api/v1/nodes, the order the routes are measured in
        // RunOnce.
        metrics.push_back(r.routes[0].latency.median_ms);
        nodes.push_back(r.routes[1].latency.median_ms);
        delivered = delivered && std::all_of(r.clients.begin(), r.clients.end(),
                                             [](const ClientCheck& c) { return c.Ok(); });
    }
    // `runs` is never empty here, because repeat is at least 1 and any failed round has already
    // returned.
    const double worst_cpu = *std::max_element(cpu.begin(), cpu.end());
    std::printf("\nover %zu repetition(s):\n", runs.size());
    std::printf("  serve's CPU: median %.2f %%, highest %.2f %% (goal: at most 10 %%: %s)\n",
                Median(cpu), worst_cpu, worst_cpu <= 10.0 ? "met" : "missed");
    for (const auto& [path, medians] : {std::pair{"/metrics", metrics}, {"/api/v1/nodes", nodes}}) {
        const double worst = *std::max_element(medians.begin(), medians.end());
        std::printf("  GET %s median latency: highest %.2f ms (goal: under 5 ms: %s)\n", path,
                    worst, worst < 5.0 ? "met" : "missed");
    }
    std::printf("  every client got every sample of the log once, in order: %s\n",
                delivered ? "yes" : "NO");
    // Only delivery decides the exit status. The CPU and latency goals are printed but do not
    // change it.
    return delivered ? 0 : 1;
}
