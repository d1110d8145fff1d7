// kelt-cli serve as a process against simulated lamp controllers on virtual USB devices: its
// routes, the checks of every request (and that a refused one sends nothing to a node), the
// event stream with several clients, the metrics, a rig update, and a kill during one.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "CliProcess.h"
#include "LogChecks.h"
#include "datafile_generator.h"
#include "nodes/tests/SimProcess.h"

namespace kelt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::CliProcess;
using testing::Eventually;
using testing::IntegrityOf;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

// A rig of simulated controllers, node K on a socket of its own with serial 50000K and label
// "truss K", and `serve` over it.
class app_cli_Serve : public ::testing::Test {
protected:
    linkcore::testing::Temp_Folder files;
    std::vector<std::unique_ptr<testing::SimProcess>> sims;
    std::map<int, std::vector<std::string>> options;  // more simulator options of node K
    std::unique_ptr<CliProcess> serve;
    int port = 0;

    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", files.path().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", files.path().c_str(), 1);
        std::ofstream(TokenFile()) << kToken << "\n";
        fs::permissions(TokenFile(), fs::perms::owner_read | fs::perms::owner_write);
    }
    void TearDown() override {
        serve.reset();
        ::unsetenv("KELT_VIRTUAL_FTDI");
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    [[nodiscard]] std::string Socket(int k) const {
        return (files.path() / ("node" + std::to_string(k) + ".sock")).string();
    }
    [[nodiscard]] std::string TokenFile() const { return (files.path() / "token").string(); }
    [[nodiscard]] std::string Db() const { return (files.path() / "rig.db").string(); }
    static std::string Serial(int k) { return "50000" + std::to_string(k); }

    void Plug(int k) {
        std::vector<std::string> args{"--no-udp", "--usb",           Socket(k),
                                      "--device", std::to_string(k), "--serial",
                                      Serial(k),  "--label",         "truss " + std::to_string(k)};
        args.insert(args.end(), options[k].begin(), options[k].end());
        sims[static_cast<std::size_t>(k - 1)] = std::make_unique<testing::SimProcess>(args);
        ASSERT_TRUE(sims[static_cast<std::size_t>(k - 1)]->ok());
    }
    void Unplug(int k) { sims[static_cast<std::size_t>(k - 1)].reset(); }
    // Devices 1 to `listed` are configured; the first `plugged` of them are plugged in.
    void StartRig(int plugged, int listed = 0) {
        listed = std::max(listed, plugged);
        sims.resize(static_cast<std::size_t>(listed));
        std::string devices;
        for (int k = 1; k <= listed; ++k) {
            if (k <= plugged) {
                Plug(k);
            }
            devices += (k > 1 ? ";N" : "N") + std::to_string(k) + "=" + Socket(k);
        }
        ::setenv("KELT_VIRTUAL_FTDI", devices.c_str(), 1);
    }
    // Starts serve on a port of the system's choice and waits for its address.
    void StartServe(std::vector<std::string> more = {}) {
        std::vector<std::string> args{"serve",    "--all",       "--db",         Db(),
                                      "--listen", "127.0.0.1:0", "--token-file", TokenFile(),
                                      "--every",  "0.5"};
        args.insert(args.end(), more.begin(), more.end());
        serve = std::make_unique<CliProcess>(args);
        std::smatch m;
        const std::regex serving("serving http://127\\.0\\.0\\.1:([0-9]+)/");
        ASSERT_TRUE(Eventually([&] {
            const std::string& out = serve->OutputSoFar();
            return std::regex_search(out, m, serving);
        })) << serve->OutputSoFar();
        port = std::stoi(m[1]);
    }
    [[nodiscard]] httplib::Client Client() const {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(30, 0);
        return client;
    }
    [[nodiscard]] static httplib::Headers Auth() {
        return {{"Authorization", std::string("Bearer ") + kToken}};
    }
    [[nodiscard]] json Get(const std::string& path) const {
        auto res = Client().Get(path.c_str());
        if (!res || res->status != 200) {
            return nullptr;
        }
        return json::parse(res->body, nullptr, false);
    }
    [[nodiscard]] json Node(int k) const { return Get("/api/v1/nodes/" + Serial(k)); }
    // Waits until every node 1..count is present with a sample.
    bool AllSampled(int count) const {
        return Eventually([&] {
            const json nodes = Get("/api/v1/nodes");
            if (!nodes.is_object() || nodes["nodes"].size() != static_cast<std::size_t>(count)) {
                return false;
            }
            return std::all_of(nodes["nodes"].begin(), nodes["nodes"].end(), [](const json& n) {
                return n["present"] == true && n["last"].is_object();
            });
        });
    }
    std::string Firmware(const std::string& name, const std::string& version) {
        const std::string path = (files.path() / name).string();
        const std::string command = std::string(KELT_NODESIM) + " --write-firmware " + path +
                                    " --firmware-version " + version + " > /dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return path;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// Every route answers with the rig: the nodes with readings and units, one node, a range of its
// readings, the events, the uploads, the page and the metrics (whose values are the readings).
TEST_F(app_cli_Serve, RoutesAnswerWithTheRig) {
    StartRig(3);
    StartServe();
    ASSERT_TRUE(AllSampled(3));

    const json nodes = Get("/api/v1/nodes");
    EXPECT_EQ(nodes["units"]["circuit_temperature"], "\u00B0C");
    EXPECT_EQ(nodes["units"]["mains_voltage"], "V");
    std::set<std::string> serials;
    for (const json& n : nodes["nodes"]) {
        serials.insert(n["serial"].get<std::string>());
        EXPECT_EQ(n["link"], "usb");
        EXPECT_EQ(n["firmware"], "2.3.7");
        EXPECT_TRUE(n["last"]["readings"]["mains_voltage"].is_number());
        EXPECT_GE(n["last"]["age"].get<double>(), 0.0);
    }
    EXPECT_EQ(serials, (std::set<std::string>{Serial(1), Serial(2), Serial(3)}));
    EXPECT_EQ(Node(2)["label"], "truss 2");

    ASSERT_TRUE(Eventually([&] {
        const json r = Get("/api/v1/nodes/" + Serial(1) + "/readings?points=50");
        return r.is_object() && r["channels"]["mains_voltage"]["t"].size() >= 3;
    }));
    const json range = Get("/api/v1/nodes/" + Serial(1) + "/readings?points=50");
    const json& mains = range["channels"]["mains_voltage"];
    EXPECT_EQ(mains["unit"], "V");
    EXPECT_EQ(mains["t"].size(), mains["v"].size());
    EXPECT_TRUE(std::is_sorted(mains["t"].begin(), mains["t"].end()));
    // The last 5 minutes by default, starting no earlier than the node's first sample.
    const std::int64_t width = range["to"].get<std::int64_t>() - range["from"].get<std::int64_t>();
    EXPECT_GT(width, 0);
    EXPECT_LE(width, 300000);
    EXPECT_LE(range["from"].get<std::int64_t>(), mains["t"][0].get<std::int64_t>());

    EXPECT_TRUE(Get("/api/v1/events")["events"].is_array());
    EXPECT_EQ(Get("/api/v1/uploads")["jobs"], json::array());

    auto page = Client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status == 200 || page->status == 404, true);

    // The metrics pass Prometheus' own check, and hold the values the API serves for the same
    // sample (taken again until both were read between two samples).
    const std::string promtool = "/usr/bin/promtool";
    bool matched = false;
    for (int attempt = 0; attempt < 50 && !matched; ++attempt) {
        const json before = Node(1);
        auto metrics = Client().Get("/metrics");
        const json after = Node(1);
        ASSERT_TRUE(metrics);
        if (before["last"]["t"] != after["last"]["t"]) {
            continue;
        }
        matched = true;
        const std::string& text = metrics->body;
        const json& values = before["last"]["readings"];
        const auto metric = [&](const std::string& line) {
            const auto at = text.find(line + " ");
            EXPECT_NE(at, std::string::npos) << line;
            return at == std::string::npos ? -1.0 : std::stod(text.substr(at + line.size() + 1));
        };
        const std::string s = "serial=\"" + Serial(1) + "\"";
        EXPECT_DOUBLE_EQ(metric("kelt_mains_voltage_volts{" + s + "}"),
                         values["mains_voltage"].get<double>());
        EXPECT_DOUBLE_EQ(metric("kelt_temperature_celsius{" + s + ",sensor=\"circuit\"}"),
                         values["circuit_temperature"].get<double>());
        EXPECT_NEAR(metric("kelt_humidity_ratio{" + s + ",sensor=\"main\"}"),
                    values["humidity"].get<double>() / 100, 1e-9);
        EXPECT_DOUBLE_EQ(metric("kelt_fan_speed_rpm{" + s + ",fan=\"1\"}"),
                         values["fan1_speed"].get<double>());
        EXPECT_EQ(metric("kelt_node_up{" + s + "}"), 1);
        // A reading the node does not have (no fan 4 fitted) is left out, never a zero.
        EXPECT_TRUE(values["fan4_speed"].is_null());
        EXPECT_EQ(text.find("fan=\"4\""), std::string::npos);
        if (fs::exists(promtool)) {
            const std::string file = (files.path() / "metrics.txt").string();
            std::ofstream(file) << text;
            EXPECT_EQ(std::system((promtool + " check metrics < " + file).c_str()), 0) << text;
        }
    }
    EXPECT_TRUE(matched);
}

// Each refused request gets its status and sends nothing to the node: every request the node
// receives meanwhile is one the readings also send. An accepted label write then does reach it.
TEST_F(app_cli_Serve, RefusedRequestsSendNothing) {
    options[1] = {"--verbose"};
    StartRig(2);
    StartServe({"--max-upload", "0.05"});
    ASSERT_TRUE(AllSampled(2));
    const auto requests = [this] {
        std::set<std::string> seen;
        std::istringstream lines(sims[0]->TakeOutput());
        for (std::string line; std::getline(lines, line);) {
            const auto arrow = line.find(" <- ");
            if (arrow != std::string::npos) {
                seen.insert(line.substr(arrow + 4));
            }
        }
        return seen;
    };
    std::this_thread::sleep_for(3s);  // several rounds of readings
    const std::set<std::string> baseline = requests();
    ASSERT_FALSE(baseline.empty());

    const std::string firmware = Read(Firmware("good.hex", "2.5.0"));
    std::string big(60 * 1024, '0');
    const std::string node = "/api/v1/nodes/" + Serial(1);
    const std::string upload = "/api/v1/uploads?nodes=" + Serial(1);
    struct Refused {
        const char* what;
        std::string path;
        std::string body;
        bool token;
        httplib::Headers headers;
        int status;
    };
    const httplib::Headers none;
    const std::vector<Refused> refused = {
        {"label without a token", node + "/label", R"({"label":"no token"})", false, none, 401},
        {"label with a wrong token",
         node + "/label",
         R"({"label":"wrong"})",
         false,
         {{"Authorization", "Bearer 0123456789abcdef0123456789abcdeX"}},
         401},
        {"label of an unknown node", "/api/v1/nodes/999/label", R"({"label":"x"})", true, none,
         404},
        {"label too long", node + "/label", json{{"label", std::string(33, 'x')}}.dump(), true,
         none, 400},
        {"label not a text", node + "/label", R"({"label":5})", true, none, 400},
        {"label the node cannot hold", node + "/label", R"({"label":"\u65e5\u672c"})", true, none,
         400},
        {"label with a control character", node + "/label", R"({"label":"a\nb"})", true, none, 400},
        {"body not JSON", node + "/label", "label=x", true, none, 400},
        {"relay mode unknown", node + "/relay", R"({"relay":"on"})", true, none, 400},
        {"label from another site",
         node + "/label",
         R"({"label":"csrf"})",
         true,
         {{"Origin", "http://evil.example"}},
         403},
        {"upload without nodes", "/api/v1/uploads", firmware, true, none, 400},
        {"upload to an unknown node", "/api/v1/uploads?nodes=999", firmware, true, none, 404},
        {"upload of no firmware file", upload, "not a firmware file\n", true, none, 422},
        {"upload missing a record", upload,
         firmware.substr(0, firmware.rfind('\n', firmware.size() - 2) + 1), true, none, 422},
        {"upload over the limit", upload, big, true, none, 413},
        {"upload only-other without version", upload + "&only_other=1", firmware, true, none, 400},
        {"upload without a token", upload, firmware, false, none, 401},
    };
    for (const Refused& r : refused) {
        httplib::Headers headers = r.headers;
        if (r.token) {
            headers.emplace("Authorization", std::string("Bearer ") + kToken);
        }
        const bool binary = r.path.find("uploads") != std::string::npos;
        auto res = Client().Post(r.path.c_str(), headers, r.body,
                                 binary ? "application/octet-stream" : "application/json");
        ASSERT_TRUE(res) << r.what;
        EXPECT_EQ(res->status, r.status) << r.what << ": " << res->body;
        const json body = json::parse(res->body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body["error"].is_string()) << r.what << ": " << res->body;
    }
    // Reads: an unknown node and bad ranges.
    for (const auto& [path, status] :
         std::vector<std::pair<std::string, int>>{{"/api/v1/nodes/999", 404},
                                                  {"/api/v1/nodes/999/readings", 404},
                                                  {node + "/readings?from=10&to=5", 400},
                                                  {node + "/readings?from=yesterday", 400},
                                                  {node + "/readings?points=5", 400},
                                                  {"/api/v1/events?limit=0", 400},
                                                  {"/api/v1/uploads/77", 404}}) {
        auto res = Client().Get(path.c_str());
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, status) << path;
    }
    // A page of another site reaching the service through a name that resolves here.
    auto rebound = Client().Get("/api/v1/nodes", {{"Host", "evil.example:80"}});
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 403);

    std::this_thread::sleep_for(2s);
    for (const std::string& request : requests()) {
        EXPECT_TRUE(baseline.count(request)) << "sent after a refused request: " << request;
    }
    EXPECT_EQ(Node(1)["label"], "truss 1");
    EXPECT_EQ(Node(1)["firmware"], "2.3.7");

    // The same check sees an accepted write.
    auto res = Client().Post((node + "/label").c_str(), Auth(), R"({"label":"Stage left"})",
                             "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(json::parse(res->body)["label"], "Stage left");
    const std::set<std::string> after = requests();
    EXPECT_TRUE(std::any_of(after.begin(), after.end(),
                            [&](const std::string& r) { return !baseline.count(r); }));
    EXPECT_TRUE(Eventually([&] { return Node(1)["label"] == "Stage left"; }));
    res =
        Client().Post((node + "/relay").c_str(), Auth(), R"({"relay":"off"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
}

// Several clients of the event stream each get every sample, none twice, in order; a client
// that goes away mid-stream holds nothing up.
TEST_F(app_cli_Serve, StreamDeliversEverySampleToEveryClient) {
    StartRig(2);
    StartServe();
    ASSERT_TRUE(AllSampled(2));
    struct Seen {
        std::vector<std::int64_t> ids;
        std::vector<std::string> samples;  // "serial@t"
    };
    constexpr int kClients = 4;
    std::vector<Seen> seen(kClients);
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(30, 0);
            std::string pending;
            // Client 0 leaves after its first message, without reading further.
            (void)client.Get("/api/v1/stream", [&](const char* data, std::size_t size) {
                pending.append(data, size);
                for (auto end = pending.find("\n\n"); end != std::string::npos;
                     end = pending.find("\n\n")) {
                    const std::string message = pending.substr(0, end);
                    pending.erase(0, end + 2);
                    // (No std::regex on these threads: its locale cache is shared unguarded.)
                    if (message.rfind("id: ", 0) == 0) {
                        seen[c].ids.push_back(std::stoll(message.substr(4)));
                    }
                    if (message.find("event: sample") != std::string::npos) {
                        const json event = json::parse(message.substr(message.find("data: ") + 6));
                        seen[c].samples.push_back(event["serial"].get<std::string>() + "@" +
                                                  std::to_string(event["t"].get<std::int64_t>()));
                    }
                }
                return !stop && !(c == 0 && !seen[c].ids.empty());
            });
        });
    }
    std::this_thread::sleep_for(6s);
    stop = true;
    for (std::thread& t : clients) {
        t.join();
    }
    for (int c = 1; c < kClients; ++c) {
        const Seen& s = seen[static_cast<std::size_t>(c)];
        ASSERT_GE(s.samples.size(), 10u) << "client " << c;
        for (std::size_t i = 1; i < s.ids.size(); ++i) {
            EXPECT_EQ(s.ids[i], s.ids[i - 1] + 1) << "client " << c << " lost or repeated";
        }
    }
    // Where two clients were both listening they got the same messages.
    const Seen& a = seen[1];
    const Seen& b = seen[2];
    const std::int64_t first = std::max(a.ids.front(), b.ids.front());
    const std::int64_t last = std::min(a.ids.back(), b.ids.back());
    ASSERT_LT(first, last);
    EXPECT_EQ(a.ids.size() - static_cast<std::size_t>(first - a.ids.front()) -
                  static_cast<std::size_t>(a.ids.back() - last),
              static_cast<std::size_t>(last - first + 1));
    std::set<std::string> distinct(a.samples.begin(), a.samples.end());
    EXPECT_EQ(distinct.size(), a.samples.size()) << "a sample came twice";
    // The service still answers at once.
    EXPECT_TRUE(Get("/api/v1/nodes").is_object());
}

// A node unplugged shows absent (in the list and on the stream) and present again when back;
// one plugged in after the start is taken in.
TEST_F(app_cli_Serve, FollowsUnplugsAndNewNodes) {
    StartRig(2, 3);
    StartServe();
    ASSERT_TRUE(AllSampled(2));
    Unplug(2);
    EXPECT_TRUE(Eventually([&] { return Node(2)["present"] == false; }));
    Plug(2);
    EXPECT_TRUE(Eventually([&] { return Node(2)["present"] == true; }));
    Plug(3);
    EXPECT_TRUE(AllSampled(3));
    EXPECT_TRUE(Eventually([&] {
        const json events = Get("/api/v1/events?serial=" + Serial(2));
        return events.is_object() && events["events"].size() >= 2 &&
               events["events"][0]["kind"] == "unplugged" && events["events"][1]["kind"] == "back";
    }));
}

// A rig update of three nodes, one refusing a record: a result for each node, two with the new
// version, the refusing one failed (never complete), each in the log and the metrics.
TEST_F(app_cli_Serve, RigUpdateReportsEachNode) {
    options[2] = {"--fault", "refuse-record,record=5"};
    StartRig(3);
    StartServe();
    ASSERT_TRUE(AllSampled(3));
    const std::string firmware = Read(Firmware("new.hex", "2.5.0"));
    auto res = Client().Post(
        ("/api/v1/uploads?file=new.hex&nodes=" + Serial(1) + "," + Serial(2) + "," + Serial(3))
            .c_str(),
        Auth(), firmware, "application/octet-stream");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    const std::int64_t id = json::parse(res->body)["job"]["id"];
    json job;
    ASSERT_TRUE(Eventually([&] {
        job = Get("/api/v1/uploads/" + std::to_string(id));
        return job.is_object() && job["done"] == true;
    }));
    std::map<std::string, json> by_serial;
    for (const json& n : job["nodes"]) {
        by_serial[n["serial"]] = n;
    }
    for (int k : {1, 3}) {
        EXPECT_EQ(by_serial[Serial(k)]["state"], "complete") << job.dump();
        EXPECT_EQ(by_serial[Serial(k)]["after"], "2.5.0 (build 20500)");
    }
    EXPECT_EQ(by_serial[Serial(2)]["state"], "failed") << job.dump();
    EXPECT_TRUE(by_serial[Serial(2)]["message"].is_string());
    EXPECT_TRUE(Eventually([&] { return Node(1)["firmware"] == "2.5.0"; }));
    EXPECT_TRUE(Eventually([&] { return Node(3)["firmware"] == "2.5.0"; }));
    EXPECT_EQ(Node(2)["firmware"], "2.3.7");
    EXPECT_TRUE(Eventually([&] {
        auto metrics = Client().Get("/metrics");
        return metrics &&
               metrics->body.find("kelt_uploads_total{result=\"complete\"} 2") !=
                   std::string::npos &&
               metrics->body.find("kelt_uploads_total{result=\"failed\"} 1") != std::string::npos;
    }));
    EXPECT_TRUE(Eventually([&] {
        std::multiset<std::string> kinds;
        const json events = Get("/api/v1/events");
        for (const json& e : events["events"]) {
            kinds.insert(e["kind"].get<std::string>());
        }
        return kinds.count("upload started") == 3 && kinds.count("upload complete") == 2 &&
               kinds.count("upload failed") == 1;
    }));
    // "Only those with another version": the two updated nodes are skipped this time.
    res = Client().Post(
        ("/api/v1/uploads?only_other=1&version=2.5.0&nodes=" + Serial(1) + "," + Serial(2)).c_str(),
        Auth(), firmware, "application/octet-stream");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    const json second = json::parse(res->body)["job"];
    for (const json& n : second["nodes"]) {
        EXPECT_EQ(n["state"], n["serial"] == Serial(1) ? "skipped" : "waiting") << second.dump();
    }
}

// serve killed with -9 in the middle of a rig update: the log is intact, and started again the
// job's nodes show failed with their real firmware.
TEST_F(app_cli_Serve, KilledDuringAnUpdateRecovers) {
    for (int k : {1, 2}) {
        options[k] = {"--fault", "delay,cmd=0x41,ms=150"};  // each record takes a while
    }
    StartRig(2);
    StartServe();
    ASSERT_TRUE(AllSampled(2));
    const std::string firmware = Read(Firmware("slow.hex", "2.5.0"));
    auto res = Client().Post(("/api/v1/uploads?nodes=" + Serial(1) + "," + Serial(2)).c_str(),
                             Auth(), firmware, "application/octet-stream");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    ASSERT_TRUE(Eventually([&] {
        const json job = Get("/api/v1/uploads/1");
        return job.is_object() && job["nodes"][0]["state"] == "uploading";
    }));
    serve->Signal(SIGKILL);
    (void)serve->Wait();
    EXPECT_EQ(IntegrityOf(Db()), "ok");

    StartServe();
    ASSERT_TRUE(AllSampled(2));
    const json job = Get("/api/v1/uploads/1");
    ASSERT_TRUE(job.is_object());
    for (const json& n : job["nodes"]) {
        EXPECT_EQ(n["state"], "failed") << job.dump();
        EXPECT_NE(n["message"].get<std::string>().find("interrupted"), std::string::npos);
    }
    EXPECT_EQ(Node(1)["firmware"], "2.3.7");
    EXPECT_EQ(Node(2)["firmware"], "2.3.7");
    EXPECT_EQ(IntegrityOf(Db()), "ok");
}

// An alert that fires shows with its node, in the metrics and on the stream.
TEST_F(app_cli_Serve, AlertsShowWithTheirNode) {
    const std::string rules = (files.path() / "rules.json").string();
    std::ofstream(rules) << R"({"version": 1, "rules": [{"id": "warm", "text": "Circuit above 0",
        "kind": "above", "channel": "circuit_temperature", "limit": 0, "hold": 1,
        "severity": "warning"}]})";
    StartRig(1);
    StartServe({"--alerts", rules});
    ASSERT_TRUE(AllSampled(1));
    ASSERT_TRUE(Eventually([&] { return !Node(1)["alerts"].empty(); }));
    const json alert = Node(1)["alerts"][0];
    EXPECT_EQ(alert["rule"], "warm");
    EXPECT_EQ(alert["severity"], "warning");
    EXPECT_GT(alert["value"].get<double>(), 0);
    auto metrics = Client().Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("kelt_alert_firing{rule=\"warm\",serial=\"" + Serial(1) +
                                 "\",severity=\"warning\"} 1"),
              std::string::npos)
        << metrics->body;
    EXPECT_TRUE(Eventually([&] {
        const json events = Get("/api/v1/events?serial=" + Serial(1));
        return events.is_object() &&
               std::any_of(events["events"].begin(), events["events"].end(),
                           [](const json& e) { return e["kind"] == "alert firing"; });
    }));
}

// Listening beyond this computer needs a token file, and one only its owner can read.
TEST_F(app_cli_Serve, RefusesAnOpenAddressWithoutAToken) {
    StartRig(1);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    fs::permissions(TokenFile(), fs::perms::others_read, fs::perm_options::add);
    const std::vector<Case> cases = {
        {{"--listen", "0.0.0.0:0"}, "needs --token-file"},
        {{"--listen", "127.0.0.1:0", "--token-file", TokenFile()}, "can be read by other users"},
        {{"--listen", "127.0.0.1:http"}, "--listen takes a port"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"serve", "--all", "--db", Db()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = testing::RunCli(args);
        EXPECT_EQ(result.code, 2) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    EXPECT_FALSE(fs::exists(Db())) << "a refused start leaves no log behind";
}

}  // namespace
}  // namespace kelt
