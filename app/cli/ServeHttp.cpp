// ServeHttp: routes, checks and the event stream of `serve`, on cpp-httplib's server.
#include "cli/ServeHttp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <httplib.h>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <mutex>
#include <thread>

#include "cli/FirmwareData.h"
#include "cli/LogCommand.h"
#include "cli/ServeState.h"
#include "cli/ServeValues.h"
#include "cli/WebAssets.h"
#include "core/Codepage.h"

namespace kelt::cli {

using nlohmann::json;
using SystemClock = std::chrono::system_clock;

bool IsLoopback(const std::string& host) {
    if (host == "localhost" || host == "::1") {
        return true;
    }
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 &&
           (ntohl(address.s_addr) >> 24) == 127;
}

// Compares tokens without leaving the loop early. For example, "abc" against "abd" leaves differ
// at 'c' ^ 'd', which is nonzero, so the result is false.
bool SameToken(const std::string& given, const std::string& expected) {
    // Every byte of the expected token is looked at whatever the given one holds.
    unsigned char differ = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char g =
            i < given.size() ? static_cast<unsigned char>(given[i]) : static_cast<unsigned char>(0);
        differ |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
    }
    // An empty expected token never matches, so an unset token admits no one.
    return differ == 0 && !expected.empty();
}

namespace {

// Event-stream clients at once: each holds one of the server's threads while it is open.
constexpr int kMaxStreams = 48;
// The pool has 48 threads for event streams and 16 more, so other requests still have threads when
// every stream slot is taken.
constexpr int kThreads = kMaxStreams + 16;
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr auto kCommandTimeout = std::chrono::seconds(15);

void Reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void Fail(httplib::Response& res, int status, const std::string& message) {
    Reply(res, status, {{"error", message}});
}

// A time given as milliseconds since 1970 or in ISO 8601.
std::optional<std::int64_t> TimeParameter(const std::string& text) {
    // Plain digits, which may carry a sign, are read as milliseconds. Any other text must parse as
    // a log time.
    std::int64_t ms = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec == std::errc() && end == text.data() + text.size()) {
        return ms;
    }
    if (const auto t = ParseLogTime(text)) {
        return LogMillisOf(*t);
    }
    return std::nullopt;
}

// The host of a Host header, without its port: "127.0.0.1:8736" -> "127.0.0.1", "[::1]:80" ->
// "::1".
std::string HostName(const std::string& header) {
    // A "[" with no closing "]" gives an empty name, and an empty name fails the loopback check.
    if (!header.empty() && header.front() == '[') {
        const auto close = header.find(']');
        return close == std::string::npos ? std::string() : header.substr(1, close - 1);
    }
    return header.substr(0, header.find(':'));
}

std::optional<int> IntParameter(const std::string& text) {
    int n = 0;
    // The whole text must be an int. "12a" and values that overflow int give nullopt.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    return ec == std::errc() && end == text.data() + text.size() ? std::optional(n) : std::nullopt;
}

// A channel's chart runs as parallel lists of times and values, a null value between runs.
json RunsJson(const std::vector<ChartRun>& runs) {
    // For example, runs [(1000, 1.23456), (2000, 2)] and [(5000, 3)] give t [1000, 2000, 4999,
    // 5000] and v [1.235, 2, null, 3]. The null sits 1 ms before the next run, so the chart breaks
    // its line there.
    json t = json::array();
    json v = json::array();
    for (std::size_t r = 0; r < runs.size(); ++r) {
        // An empty run adds no gap marker, and neither does the first run.
        if (r > 0 && !runs[r].empty()) {
            t.push_back(static_cast<std::int64_t>(runs[r].front().msecs) - 1);
            v.push_back(nullptr);
        }
        for (const ChartPoint& p : runs[r]) {
            t.push_back(static_cast<std::int64_t>(p.msecs));
            // Values are rounded to three decimals: 1.23456 times 1000 rounds to 1235, which gives
            // 1.235.
            v.push_back(std::round(p.value * 1000.0) / 1000.0);
        }
    }
    return {{"t", t}, {"v", v}};
}

}  // namespace

class HttpService::Impl {
public:
    // loopback_ is declared after options_, so it is set from the host once options_ has been
    // moved in.
    Impl(ServeState& state, HttpOptions options)
        : state_(state), options_(std::move(options)), loopback_(IsLoopback(options_.host)) {}

    bool Start(std::string& why) {
        server_.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
        // Bodies over the upload limit are refused by the server with 413, which the error handler
        // turns into JSON.
        server_.set_payload_max_length(options_.max_upload);
        server_.set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response& res) {
                // When Admit has answered the request, Handled skips the routes. Unhandled lets
                // routing go on.
                return Admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                       : httplib::Server::HandlerResponse::Handled;
            });
        // Refusals of the server itself (a body over the limit, a malformed request) get a JSON
        // body like every other error.
        server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            // Routes reply through Fail, which already set a body, so only the server's own
            // refusals get one here.
            if (res.body.empty()) {
                const char* text = res.status == 413   ? "the body is over the size limit"
                                   : res.status == 404 ? "no such page"
                                                       : "the request was refused";
                Fail(res, res.status, text);
            }
        });
        Routes();
        // Port 0 takes any free port, and port_ reports the one chosen.
        if (options_.port == 0) {
            port_ = server_.bind_to_any_port(options_.host);
        } else {
            port_ = server_.bind_to_port(options_.host, options_.port) ? options_.port : -1;
        }
        if (port_ <= 0) {
            why = "cannot listen on " + options_.host + ":" + std::to_string(options_.port) +
                  " (address in use, or not an address of this computer)";
            return false;
        }
        // The listen loop runs on its own thread, so Start returns right away and the caller goes
        // on to run the logger.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        return true;
    }

    void Stop() {
        // stopping_ is set before the streams are closed and the server stopped, so each stream
        // provider ends at its next turn instead of waiting for data.
        stopping_ = true;
        state_.CloseStreams();
        server_.stop();
        // A second Stop, as from the destructor after an explicit Stop, skips the join because the
        // thread is no longer joinable.
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    [[nodiscard]] int Port() const { return port_; }

private:
    [[nodiscard]] bool Authorized(const httplib::Request& req) const {
        const std::string header = req.get_header_value("Authorization");
        constexpr std::string_view kBearer = "Bearer ";
        // A header that is exactly "Bearer " fails the size check. Anything after the prefix goes
        // to SameToken.
        return header.size() > kBearer.size() && header.compare(0, kBearer.size(), kBearer) == 0 &&
               SameToken(header.substr(kBearer.size()), options_.token);
    }

    // The checks before any route: the Host of a loopback service (so that a web page of
    // another site cannot reach it through a name resolving to this computer), the token, and
    // the origin of writes. False when the request was answered here.
    bool Admit(const httplib::Request& req, httplib::Response& res) {
        if (loopback_) {
            // A missing Host header gives an empty name, which is refused. "localhost:8736"
            // passes.
            if (!IsLoopback(HostName(req.get_header_value("Host")))) {
                Fail(res, 403, "this service answers to its loopback address only");
                return false;
            }
        }
        // Every method other than GET and HEAD counts as a write.
        const bool write = req.method != "GET" && req.method != "HEAD";
        if (write) {
            const std::string origin = req.get_header_value("Origin");
            if (!origin.empty() && origin != "http://" + req.get_header_value("Host")) {
                Fail(res, 403, "a write from another site is refused");
                return false;
            }
        }
        // Writes always need the token. Reads need it only on a non-loopback service without
        // --public-read.
        const bool needs_token = write || (!loopback_ && !options_.public_read);
        // The page and its files are no secret: a browser gets them to ask for the token.
        const bool page =
            req.method == "GET" && req.path.rfind("/api/", 0) != 0 && req.path != "/metrics";
        // page is true only for GET, so no write is ever let through as a page.
        if (needs_token && !page && !Authorized(req)) {
            res.set_header("WWW-Authenticate", "Bearer");
            Fail(res, 401, "this needs the service's token (Authorization: Bearer TOKEN)");
            return false;
        }
        return true;
    }

    ReadingsLog* Reader() {
        // The reader is opened in read mode on first use, apart from the writer's log. If Open
        // throws, reader_ stays empty and the next request tries again. Callers hold
        // reader_mutex_.
        if (!reader_) {
            reader_ = ReadingsLog::Open(options_.log_path, ReadingsLog::Mode::Read);
        }
        return reader_.get();
    }

    void Routes() {
        server_.Get("/api/v1/nodes", [this](const httplib::Request&, httplib::Response& res) {
            Reply(res, 200, state_.NodesJson());
        });
        server_.Get(R"(/api/v1/nodes/([^/]+))",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        const auto node = state_.NodeJson(req.matches[1]);
                        node ? Reply(res, 200, *node)
                             : Fail(res, 404, "no node with serial " + req.matches[1].str());
                    });
        server_.Get(
            R"(/api/v1/nodes/([^/]+)/readings)",
            [this](const httplib::Request& req, httplib::Response& res) { Readings(req, res); });
        server_.Get("/api/v1/events", [this](const httplib::Request& req, httplib::Response& res) {
            Events(req, res);
        });
        server_.Get("/api/v1/uploads", [this](const httplib::Request&, httplib::Response& res) {
            Reply(res, 200, state_.JobsJson());
        });
        // The pattern admits digits only. A number too large for an int fails IntParameter and
        // gets 404.
        server_.Get(R"(/api/v1/uploads/(\d+))",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        const auto id = IntParameter(req.matches[1]);
                        const auto job = id ? state_.JobJson(*id) : std::nullopt;
                        job ? Reply(res, 200, *job) : Fail(res, 404, "no such upload job");
                    });
        server_.Post("/api/v1/uploads", [this](const httplib::Request& req,
                                               httplib::Response& res) { Upload(req, res); });
        server_.Post(R"(/api/v1/nodes/([^/]+)/label)",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         Write(req, res, "label");
                     });
        server_.Post(R"(/api/v1/nodes/([^/]+)/relay)",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         Write(req, res, "relay");
                     });
        server_.Get("/api/v1/stream",
                    [this](const httplib::Request&, httplib::Response& res) { Stream(res); });
        server_.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(state_.MetricsText(), "text/plain; version=0.0.4; charset=utf-8");
        });
        // The catch-all is registered last, so the API routes above are tried before it. It serves
        // the built-in web assets with headers that keep them from being cached stale, sniffed or
        // framed.
        server_.Get(R"(/(.*))", [](const httplib::Request& req, httplib::Response& res) {
            const WebAsset* asset = FindWebAsset(req.path);
            if (!asset) {
                Fail(res, 404, "no such page");
                return;
            }
            res.set_content(std::string(asset->body), std::string(asset->type));
            res.set_header("Cache-Control", "no-cache");
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Content-Security-Policy",
                           "default-src 'self'; img-src 'self' data:; style-src 'self' "
                           "'unsafe-inline'; frame-ancestors 'none'");
        });
    }

    void Readings(const httplib::Request& req, httplib::Response& res) {
        const std::string serial = req.matches[1];
        const auto node = state_.NodeId(serial);
        if (!node) {
            Fail(res, 404, "no node with serial " + serial);
            return;
        }
        const std::int64_t now = LogMillisOf(SystemClock::now());
        // With no parameters the window is the last five minutes up to now, in 300 points. For
        // example, to=600000 gives from=300000.
        std::optional<std::int64_t> to = now;
        std::optional<std::int64_t> from;
        std::optional<int> points = 300;
        if (req.has_param("to")) {
            to = TimeParameter(req.get_param_value("to"));
        }
        if (req.has_param("from")) {
            // A from or to that does not parse leaves nullopt and gets 400. So does a to that does
            // not parse when no from was given, since no default from can be made from it.
            from = TimeParameter(req.get_param_value("from"));
        } else if (to) {
            from = *to - 5 * 60 * 1000;
        }
        if (req.has_param("points")) {
            points = IntParameter(req.get_param_value("points"));
        }
        if (!from || !to || *from >= *to) {
            Fail(res, 400, "from and to take times (ms since 1970 or ISO 8601), from before to");
            return;
        }
        if (!points || *points < 10 || *points > 2000) {
            Fail(res, 400, "points takes a number from 10 to 2000");
            return;
        }
        std::vector<Channel> channels;
        // Every channel is reduced, and reduced[c] lines up with channels[c].
        for (std::size_t c = 0; c < kChannelCount; ++c) {
            channels.push_back(static_cast<Channel>(c));
        }
        json out;
        try {
            // One reader is shared by all server threads, so each query holds the mutex.
            const std::lock_guard lock(reader_mutex_);
            // A range that starts before the node's first sample ("the whole log": from=0)
            // starts there, so that its columns are not spread over years of nothing.
            if (const auto span = Reader()->Span(*node)) {
                // For example, from=0, a first sample at 50000 and to=60000 give from=50000. If
                // the first sample is at or after to, the window becomes the last second before
                // to.
                from = std::max(*from, LogMillisOf(span->first));
                if (*from >= *to) {
                    from = *to - 1000;
                }
            }
            out = {{"serial", serial}, {"from", *from}, {"to", *to}, {"points", *points}};
            const auto reduced =
                Reader()->ReduceMinMax(*node, channels, LogTimeOf(*from), LogTimeOf(*to), *points);
            json list = json::object();
            for (std::size_t c = 0; c < channels.size(); ++c) {
                const ChannelInfo& info = InfoOf(channels[c]);
                json channel = RunsJson(reduced[c]);
                channel["unit"] = std::string(info.unit);
                list[std::string(info.name)] = channel;
            }
            out["channels"] = list;
        } catch (const LogError& e) {
            Fail(res, 503, e.what());
            return;
        }
        Reply(res, 200, out);
    }

    void Events(const httplib::Request& req, httplib::Response& res) {
        std::int64_t since = 0;
        // By default, events after id 0 are returned, at most 100 of them.
        int limit = 100;
        std::optional<std::int64_t> node;
        if (req.has_param("since")) {
            const auto t = IntParameter(req.get_param_value("since"));
            if (!t || *t < 0) {
                Fail(res, 400, "since takes an event id");
                return;
            }
            since = *t;
        }
        if (req.has_param("limit")) {
            const auto n = IntParameter(req.get_param_value("limit"));
            if (!n || *n < 1 || *n > 10000) {
                Fail(res, 400, "limit takes a number from 1 to 10000");
                return;
            }
            limit = *n;
        }
        if (req.has_param("serial")) {
            node = state_.NodeId(req.get_param_value("serial"));
            if (!node) {
                Fail(res, 404, "no node with serial " + req.get_param_value("serial"));
                return;
            }
        }
        json events = json::array();
        try {
            const std::lock_guard lock(reader_mutex_);
            ReadingsLog& log = *Reader();
            std::map<std::int64_t, LogNodeIdentity> identities;
            // Identities come from the node list. An event of a node missing from it is given a
            // null identity.
            for (const LogNode& n : log.NodeSpans()) {
                identities[n.id] = n.identity;
            }
            for (const LogEvent& e :
                 log.EventsAfter(since, static_cast<std::size_t>(limit), node)) {
                const auto id = identities.find(e.node);
                events.push_back(EventJson(e, id == identities.end() ? nullptr : &id->second));
            }
        } catch (const LogError& e) {
            Fail(res, 503, e.what());
            return;
        }
        Reply(res, 200, {{"events", events}});
    }

    void Write(const httplib::Request& req, httplib::Response& res, const std::string& what) {
        const std::string serial = req.matches[1];
        // Parsing does not throw here. Text that is not JSON gives a discarded value, which fails
        // the object check below.
        const json body = json::parse(req.body, nullptr, false);
        json command{{"cmd", what}};
        if (!body.is_object() || !body.contains(what) || !body[what].is_string()) {
            Fail(res, 400, "the body is a JSON object with \"" + what + "\" as a text");
            return;
        }
        const std::string value = body[what].get<std::string>();
        if (what == "label") {
            const auto encoded = Cp1252FromUtf8(value);
            // The length is counted in CP-1252 bytes after conversion, so at most 32 bytes go to
            // the node.
            if (encoded.size() > 32) {
                Fail(res, 400, "a label takes at most 32 characters");
                return;
            }
            command["label"] = value;
        } else {
            if (value != "auto" && value != "off") {
                Fail(res, 400, "the relay takes \"auto\" or \"off\"");
                return;
            }
            command["mode"] = value;
        }
        if (const auto refusal = state_.CheckWritable(serial, true)) {
            Fail(res, refusal->status, refusal->message);
            return;
        }
        // This waits up to 15 s for the node's answer. No answer gives 504, and a refusal gives
        // 502 with the node's own message.
        const auto answer = state_.Command(serial, command, kCommandTimeout);
        if (!answer) {
            Fail(res, 504, "the node did not answer in time");
            return;
        }
        if (!answer->ok) {
            Fail(res, 502, answer->reply.value("message", "the node refused"));
            return;
        }
        // The answer echoes the node's value for the field when its reply has one, and otherwise
        // the value that was asked for.
        Reply(res, 200, {{"serial", serial}, {what, answer->reply.value(what, value)}});
    }

    void Upload(const httplib::Request& req, httplib::Response& res) {
        std::vector<std::string> serials;
        if (req.has_param("nodes")) {
            serials = SplitList(req.get_param_value("nodes"));
        }
        // Empty names are dropped, then the list is sorted and deduplicated, so nodes=B,,A,B gives
        // ["A", "B"].
        serials.erase(std::remove(serials.begin(), serials.end(), std::string()), serials.end());
        if (serials.empty()) {
            Fail(res, 400, "nodes takes the serials of the nodes to update: nodes=S1,S2");
            return;
        }
        std::sort(serials.begin(), serials.end());
        serials.erase(std::unique(serials.begin(), serials.end()), serials.end());
        std::string skip;
        if (req.get_param_value("only_other") == "1") {
            skip = req.get_param_value("version");
            if (skip.empty()) {
                Fail(res, 400, "only_other needs version=A.B.C, the version the file carries");
                return;
            }
        }
        // Every node is checked before the body is looked at, and any one refusal refuses the
        // whole job.
        for (const std::string& serial : serials) {
            if (const auto refusal = state_.CheckWritable(serial, false)) {
                Fail(res, refusal->status, refusal->message);
                return;
            }
        }
        if (req.body.empty()) {
            Fail(res, 400, "the body is the firmware data file");
            return;
        }
        if (const auto problem = FirmwareDataProblem(req.body)) {
            Fail(res, 422, "not a firmware data file a node takes: " + *problem);
            return;
        }
        std::string file = req.get_param_value("file");
        if (file.empty()) {
            file = "firmware";
        }
        // The atomic counter gives each upload its own file name, even when uploads run on several
        // threads at once.
        const std::string path =
            options_.upload_folder + "/upload-" + std::to_string(++uploads_) + ".hex";
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(req.body.data(), static_cast<std::streamsize>(req.body.size()));
            // A failed flush answers 507. The block closes the file before the job is started.
            if (!out.flush()) {
                Fail(res, 507, "the firmware file cannot be stored for its job");
                return;
            }
        }
        // 202 answers with the job's id at once. The job's progress is read from /api/v1/uploads.
        Reply(res, 202,
              {{"job", state_.StartUpload(serials, path, file,
                                          static_cast<std::int64_t>(req.body.size()), skip)}});
    }

    void Stream(httplib::Response& res) {
        // fetch_add claims a slot before the check. Over the limit it is given back, so the count
        // stays exact when streams open at the same time.
        if (streams_.fetch_add(1) >= kMaxStreams) {
            streams_.fetch_sub(1);
            Fail(res, 503, "too many event streams open");
            return;
        }
        auto client = state_.Subscribe();
        res.set_header("Cache-Control", "no-cache");
        res.set_header("X-Accel-Buffering", "no");
        // Held in a shared_ptr so that every copy of the provider lambda reads and updates the
        // same time.
        auto last_write = std::make_shared<std::chrono::steady_clock::time_point>(
            std::chrono::steady_clock::now());
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, client, last_write](std::size_t, httplib::DataSink& sink) {
                if (stopping_ || client->Closed()) {
                    sink.done();
                    return true;
                }
                std::string out;
                // Take waits at most one second, so each turn returns soon enough to notice
                // stopping_ or a closed client.
                for (const std::string& message : client->Take(std::chrono::seconds(1))) {
                    out += message;
                }
                const auto now = std::chrono::steady_clock::now();
                // After 15 s with nothing sent, an SSE comment line is written. It keeps proxies
                // and clients from timing out, and EventSource ignores it.
                if (out.empty() && now - *last_write >= kKeepAlive) {
                    out = ": keep-alive\n\n";
                }
                if (!out.empty()) {
                    // A client that went away fails the write: its stream ends here.
                    if (!sink.write(out.data(), out.size())) {
                        return false;
                    }
                    *last_write = now;
                }
                return true;
            },
            [this, client](bool) {
                // Runs when the stream ends. It removes the client from the state and frees its
                // slot, so a closed stream no longer counts against kMaxStreams.
                state_.Unsubscribe(client);
                streams_.fetch_sub(1);
            });
    }

    ServeState& state_;
    HttpOptions options_;
    bool loopback_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
    // This flag is read by the stream providers on the server's threads and set by Stop on another
    // thread, so it is atomic.
    std::atomic<bool> stopping_{false};
    std::atomic<int> streams_{0};
    std::atomic<std::int64_t> uploads_{0};
    // Guards reader_ and every query made through it.
    std::mutex reader_mutex_;
    std::unique_ptr<ReadingsLog> reader_;
};

HttpService::HttpService(ServeState& state, HttpOptions options)
    : impl_(std::make_unique<Impl>(state, std::move(options))) {}

// The service is stopped on destruction too, so the listen thread is joined before Impl and its
// server go away.
HttpService::~HttpService() {
    impl_->Stop();
}

bool HttpService::Start(std::string& why) {
    return impl_->Start(why);
}

int HttpService::Port() const {
    return impl_->Port();
}

void HttpService::Stop() {
    impl_->Stop();
}

}  // namespace kelt::cli
