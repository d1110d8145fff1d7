// kelt-cli log --mqtt as processes: simulated controllers on virtual USB devices, Debian's
// mosquitto broker started by each test on a free port, and the test's own MQTT client that
// watches the topics and sends commands.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "CliProcess.h"
#include "LogChecks.h"
#include "datafile_generator.h"
#include "readings/ReadingsRecorder.h"

extern char** environ;

namespace kelt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::CliProcess;
using testing::Eventually;
using testing::RunCli;

constexpr const char* kBroker = "/usr/sbin/mosquitto";

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A child process whose standard output and error go to a file.
class Child {
public:
    Child(std::vector<std::string> args, fs::path output) : output_(std::move(output)) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] bool Running() const { return pid_ > 0; }
    void Stop(int signal = SIGTERM) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    [[nodiscard]] std::string Output() const { return ReadFile(output_); }
    bool WaitForOutput(const std::string& text, std::chrono::seconds limit = 30s) const {
        return Eventually([&] { return Output().find(text) != std::string::npos; }, limit);
    }

private:
    pid_t pid_ = -1;
    fs::path output_;
};

int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Debian's mosquitto on a port of its own, its retained messages and sessions kept in its folder
// across a restart, every subscription in its log.
class Broker {
public:
    Broker(fs::path folder, std::string listeners = "")
        : folder_(std::move(folder)), port_(FreePort()) {
        fs::create_directories(folder_);
        const passwd* user = ::getpwuid(::getuid());
        std::ofstream config(folder_ / "mosquitto.conf");
        config << "per_listener_settings true\n"
               << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
               << listeners << "persistence true\npersistence_location " << folder_.string()
               << "/\nmax_queued_messages 100000\nlog_dest file "
               << (folder_ / "broker.log").string()
               << "\nlog_type subscribe\nlog_type error\nlog_type warning\nlog_type notice\n"
               << "log_type information\n"
               << (user != nullptr ? "user " + std::string(user->pw_name) + "\n" : "");
    }
    [[nodiscard]] int Port() const { return port_; }
    [[nodiscard]] std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    bool Start() {
        process_ = std::make_unique<Child>(
            std::vector<std::string>{kBroker, "-c", (folder_ / "mosquitto.conf").string()},
            folder_ / "broker.out");
        return Eventually([this] { return Accepts(port_); }, 20s);
    }
    void Stop() { process_.reset(); }
    [[nodiscard]] std::string Log() const { return ReadFile(folder_ / "broker.log"); }

private:
    fs::path folder_;
    int port_;
    std::unique_ptr<Child> process_;
};

// The test's MQTT client: what came on the topics it subscribes to, in order; publishes too.
// With a name it keeps its session at the broker (QoS 1), so that what comes while it is away
// waits for it.
class Watcher {
public:
    struct Message {
        std::string topic;
        std::string payload;
        bool retain;
    };

    Watcher(int port, std::vector<std::string> topics, const std::string& name = "")
        : topics_(std::move(topics)) {
        static std::once_flag ready;
        std::call_once(ready, [] { mosquitto_lib_init(); });
        mosq_ = mosquitto_new(name.empty() ? nullptr : name.c_str(), name.empty(), this);
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
            if (rc == 0) {
                for (const std::string& t : static_cast<Watcher*>(self)->topics_) {
                    mosquitto_subscribe(m, nullptr, t.c_str(), 1);
                }
            }
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            auto* me = static_cast<Watcher*>(self);
            const std::lock_guard lock(me->mutex_);
            ++me->subscribed_;
        });
        mosquitto_message_callback_set(
            mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
                auto* me = static_cast<Watcher*>(self);
                const std::lock_guard lock(me->mutex_);
                me->messages_.push_back({m->topic,
                                         std::string(static_cast<const char*>(m->payload),
                                                     static_cast<std::size_t>(m->payloadlen)),
                                         m->retain});
            });
        connected_ = mosquitto_connect(mosq_, "127.0.0.1", port, 10) == MOSQ_ERR_SUCCESS &&
                     mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS;
        // Each topic subscribed before anything is looked at.
        connected_ = connected_ && Eventually([this] {
                         const std::lock_guard lock(mutex_);
                         return subscribed_ >= topics_.size();
                     });
    }
    ~Watcher() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    [[nodiscard]] bool ok() const { return connected_; }
    [[nodiscard]] std::vector<Message> Messages() {
        const std::lock_guard lock(mutex_);
        return messages_;
    }
    // The messages of one topic.
    [[nodiscard]] std::vector<Message> On(const std::string& topic) {
        std::vector<Message> found;
        for (const Message& m : Messages()) {
            if (m.topic == topic) {
                found.push_back(m);
            }
        }
        return found;
    }
    bool WaitFor(const std::string& topic, std::size_t count = 1,
                 std::chrono::seconds limit = 30s) {
        return Eventually([&] { return On(topic).size() >= count; }, limit);
    }
    // Waits for a message on `topic` with this payload, after the first `after` of the topic.
    bool WaitFor(const std::string& topic, const std::string& payload,
                 std::chrono::seconds limit = 30s, std::size_t after = 0) {
        return Eventually(
            [&] {
                const auto on = On(topic);
                return std::any_of(
                    on.begin() + static_cast<std::ptrdiff_t>(std::min(after, on.size())), on.end(),
                    [&](const Message& m) { return m.payload == payload; });
            },
            limit);
    }
    void Publish(const std::string& topic, const std::string& payload, bool retain = false) {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, retain);
    }

private:
    std::vector<std::string> topics_;
    mosquitto* mosq_ = nullptr;
    bool connected_ = false;
    std::mutex mutex_;
    std::size_t subscribed_ = 0;
    std::vector<Message> messages_;
};

// The retained message of each topic under `filter`, as a new subscriber gets them.
std::map<std::string, std::string> Retained(int port, const std::string& filter) {
    Watcher watcher(port, {filter});
    std::this_thread::sleep_for(1s);  // retained messages come at once after the subscription
    std::map<std::string, std::string> retained;
    for (const auto& m : watcher.Messages()) {
        if (m.retain) {
            retained[m.topic] = m.payload;
        }
    }
    return retained;
}

std::vector<json> Payloads(const std::vector<Watcher::Message>& messages) {
    std::vector<json> out;
    for (const auto& m : messages) {
        out.push_back(json::parse(m.payload, nullptr, false));
    }
    return out;
}

// Simulated controllers "N1", "N2", ... with serials 500001, ..., each on a socket of its own and
// printing every exchange; a broker; kelt-cli log with MQTT.
class app_cli_Mqtt : public ::testing::Test {
protected:
    linkcore::testing::Temp_Folder files;
    std::vector<std::unique_ptr<Child>> sims;
    std::map<int, std::vector<std::string>> options;  // more simulator options of node K
    std::unique_ptr<Broker> broker;

    void SetUp() override {
        if (::access(kBroker, X_OK) != 0) {
            GTEST_SKIP() << kBroker << " is missing (Debian's mosquitto package)";
        }
        ::setenv("XDG_CONFIG_HOME", files.path().c_str(), 1);
        broker = std::make_unique<Broker>(files.path() / "broker", ExtraListeners());
        ASSERT_TRUE(broker->Start()) << broker->Log();
    }
    void TearDown() override {
        ::unsetenv("KELT_VIRTUAL_FTDI");
        ::unsetenv("XDG_CONFIG_HOME");
    }
    virtual std::string ExtraListeners() { return ""; }

    [[nodiscard]] std::string Socket(int i) const {
        return (files.path() / ("node" + std::to_string(i) + ".sock")).string();
    }
    [[nodiscard]] fs::path SimOutput(int i) const {
        return files.path() / ("sim" + std::to_string(i) + ".out");
    }
    void Plug(int i) {
        std::vector<std::string> args{KELT_NODESIM, "--no-udp",
                                      "--usb",      Socket(i),
                                      "--device",   std::to_string(i),
                                      "--serial",   "50000" + std::to_string(i),
                                      "--label",    "truss " + std::to_string(i),
                                      "--verbose"};
        args.insert(args.end(), options[i].begin(), options[i].end());
        auto& sim = sims[static_cast<std::size_t>(i - 1)];
        sim = std::make_unique<Child>(args, SimOutput(i));
        ASSERT_TRUE(sim->WaitForOutput("listening on")) << sim->Output();
    }
    void Unplug(int i) { sims[static_cast<std::size_t>(i - 1)].reset(); }
    void StartNodes(int count) {
        sims.resize(static_cast<std::size_t>(count));
        std::string devices;
        for (int i = 1; i <= count; ++i) {
            Plug(i);
            devices += (i > 1 ? ";N" : "N") + std::to_string(i) + "=" + Socket(i);
        }
        ::setenv("KELT_VIRTUAL_FTDI", devices.c_str(), 1);
    }
    [[nodiscard]] std::string Db() const { return (files.path() / "rig.db").string(); }
    [[nodiscard]] std::vector<std::string> Log(std::vector<std::string> more = {}) const {
        std::vector<std::string> args{"log", "--all",  "--db",        Db(),          "--every",
                                      "0.5", "--mqtt", broker->Url(), "--mqtt-site", "test"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    static std::string Topic(int node, const char* leaf) {
        return "kelt/test/50000" + std::to_string(node) + "/" + leaf;
    }
};

bool WaitForOutput(CliProcess& process, const std::string& text, std::chrono::seconds limit = 30s) {
    return Eventually([&] { return process.OutputSoFar().find(text) != std::string::npos; }, limit);
}

// How Home Assistant is to take each reading: the device class (empty for none), or a binary
// sensor.
struct Expected {
    std::string device_class;
    bool binary = false;
};
const std::map<std::string, Expected>& ExpectedEntities() {
    static const std::map<std::string, Expected> entities{
        {"mains_voltage", {"voltage"}},
        {"load_current", {"current"}},
        {"circuit_temperature", {"temperature"}},
        {"outside_temperature", {"temperature"}},
        {"inside_temperature", {"temperature"}},
        {"inside_aux_temperature", {"temperature"}},
        {"humidity", {"humidity"}},
        {"humidity_aux", {"humidity"}},
        {"fan1_speed", {""}},
        {"fan2_speed", {""}},
        {"fan3_speed", {""}},
        {"fan4_speed", {""}},
        {"fan_drive", {""}},
        {"relay_auto", {"", true}},
        {"power_on", {"power", true}},
        {"lamp_on", {"light", true}},
    };
    return entities;
}

TEST_F(app_cli_Mqtt, StateAvailabilityAndDiscoveryOfEachNode) {
    options[2] = {"--aux-sensor", "faulty"};
    StartNodes(2);
    Watcher watcher(broker->Port(), {"kelt/#", "homeassistant/#"});
    ASSERT_TRUE(watcher.ok());
    CliProcess logger(Log());
    for (int node : {1, 2}) {
        ASSERT_TRUE(watcher.WaitFor(Topic(node, "state"), 4)) << logger.OutputSoFar();
    }

    // The state: every reading by its channel name, null for an absent or faulty one, the time,
    // label and firmware; not retained, in time order.
    for (int node : {1, 2}) {
        SCOPED_TRACE(node);
        const auto messages = watcher.On(Topic(node, "state"));
        std::int64_t last_t = 0;
        for (const auto& m : messages) {
            EXPECT_FALSE(m.retain);
            json state = json::parse(m.payload, nullptr, false);
            ASSERT_TRUE(state.is_object()) << m.payload;
            EXPECT_GT(state["t"].get<std::int64_t>(), last_t);
            last_t = state["t"].get<std::int64_t>();
            EXPECT_EQ(state["time"].get<std::string>().size(), 29u) << state["time"];
            EXPECT_EQ(state["serial"], "50000" + std::to_string(node));
            EXPECT_EQ(state["label"], "truss " + std::to_string(node));
            EXPECT_EQ(state["firmware"], "2.3.7");
            ASSERT_EQ(state["readings"].size(), kChannelCount);
            for (std::size_t c = 0; c < kChannelCount; ++c) {
                EXPECT_TRUE(state["readings"].contains(InfoOf(static_cast<Channel>(c)).name));
            }
            const double volts = state["readings"]["mains_voltage"].get<double>();
            EXPECT_TRUE(volts > 200 && volts < 260) << volts;
            EXPECT_TRUE(state["readings"]["fan4_speed"].is_null());  // absent
            EXPECT_EQ(state["readings"]["inside_aux_temperature"].is_null(), node == 2);
            EXPECT_EQ(state["faults"].value("inside_aux_temperature", ""),
                      node == 2 ? "FAULT" : "");
        }
    }

    // Retained for whoever comes later: the service's status, each node's availability and
    // its discovery configs.
    const auto kelt = Retained(broker->Port(), "kelt/#");
    EXPECT_EQ(kelt.at("kelt/test/status"), "online");
    const auto configs = Retained(broker->Port(), "homeassistant/#");
    std::set<std::string> unique_ids;
    for (int node : {1, 2}) {
        SCOPED_TRACE(node);
        EXPECT_EQ(kelt.at(Topic(node, "availability")), "online");
        const std::string object = "vorn_544C0000000" + std::to_string(node);
        for (const auto& [channel, expected] : ExpectedEntities()) {
            SCOPED_TRACE(channel);
            const std::string topic = "homeassistant/" +
                                      std::string(expected.binary ? "binary_sensor" : "sensor") +
                                      "/" + object + "/" + channel + "/config";
            ASSERT_EQ(configs.count(topic), 1u) << topic;
            json config = json::parse(configs.at(topic), nullptr, false);
            ASSERT_TRUE(config.is_object()) << configs.at(topic);
            EXPECT_EQ(config["state_topic"], Topic(node, "state"));
            EXPECT_NE(config["value_template"].get<std::string>().find(channel), std::string::npos);
            EXPECT_TRUE(unique_ids.insert(config["unique_id"].get<std::string>()).second);
            EXPECT_EQ(config.value("device_class", ""), expected.device_class);
            if (!expected.binary) {
                const ChannelInfo* info = nullptr;
                for (std::size_t c = 0; c < kChannelCount; ++c) {
                    if (InfoOf(static_cast<Channel>(c)).name == channel) {
                        info = &InfoOf(static_cast<Channel>(c));
                    }
                }
                ASSERT_NE(info, nullptr);
                EXPECT_EQ(config["unit_of_measurement"], std::string(info->unit));
                EXPECT_EQ(config["state_class"], "measurement");
            }
            EXPECT_EQ(config["availability"],
                      json::parse(R"([{"topic":"kelt/test/status"},{"topic":")" +
                                  Topic(node, "availability") + R"("}])"));
            EXPECT_EQ(config["availability_mode"], "all");
            EXPECT_EQ(config["device"]["identifiers"], json::array({object}));
            EXPECT_EQ(config["device"]["name"], "truss " + std::to_string(node));
            EXPECT_EQ(config["device"]["model"], "TOR4 Environmental Lamp Controller");
            EXPECT_EQ(config["device"]["manufacturer"], "Vorn");
            EXPECT_EQ(config["device"]["sw_version"], "2.3.7 (build 20161)");
        }
    }
    // Nothing else: no controls without commands.
    EXPECT_EQ(configs.size(), 2 * ExpectedEntities().size());

    // Home Assistant announcing itself gets the configs again.
    const std::string config_topic = "homeassistant/sensor/vorn_544C00000001/mains_voltage/config";
    const std::size_t before = watcher.On(config_topic).size();
    watcher.Publish("homeassistant/status", "online");
    EXPECT_TRUE(watcher.WaitFor(config_topic, before + 1));

    // A node unplugged is offline.
    Unplug(2);
    EXPECT_TRUE(watcher.WaitFor(Topic(2, "availability"), "offline")) << logger.OutputSoFar();
    const auto first = watcher.On(Topic(1, "availability"));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back().payload, "online");
    logger.Signal(SIGTERM);
    const auto result = logger.Wait();
    EXPECT_EQ(result.code, 0) << result.err;
}

// A stop says the nodes and the service offline itself; a killed service is said offline by the
// broker (its last will), while its nodes' availability stays as it was: Home Assistant needs
// both online.
TEST_F(app_cli_Mqtt, TheServiceGoesOfflineWhenItStopsOrIsKilled) {
    StartNodes(1);
    struct Case {
        int signal;
        const char* node_after;
    };
    for (const Case c : {Case{SIGTERM, "offline"}, Case{SIGKILL, "online"}}) {
        SCOPED_TRACE(strsignal(c.signal));
        Watcher watcher(broker->Port(), {"kelt/test/status", Topic(1, "availability")});
        CliProcess logger(Log());
        ASSERT_TRUE(watcher.WaitFor(Topic(1, "availability"), "online")) << logger.OutputSoFar();
        ASSERT_TRUE(watcher.WaitFor("kelt/test/status", "online"));
        const std::size_t said = watcher.On("kelt/test/status").size();
        logger.Signal(c.signal);
        const auto result = logger.Wait();
        EXPECT_EQ(result.code, c.signal == SIGTERM ? 0 : -1) << result.err;
        EXPECT_TRUE(watcher.WaitFor("kelt/test/status", "offline", 30s, said));
        const auto retained = Retained(broker->Port(), "kelt/#");
        EXPECT_EQ(retained.at("kelt/test/status"), "offline");
        EXPECT_EQ(retained.at(Topic(1, "availability")), c.node_after);
    }
}

// The broker stops and comes back: the samples of the time between are queued and delivered in
// order after the reconnection; a queue too small for the outage keeps the newest and says once
// how many it dropped.
TEST_F(app_cli_Mqtt, SamplesQueuedWhileTheBrokerIsAwayComeInOrder) {
    StartNodes(1);
    struct Case {
        std::string queue;
        bool drops;
    };
    for (const Case& c : {Case{"10000", false}, Case{"2", true}}) {
        SCOPED_TRACE(c.queue);
        const std::string name = "watcher-" + c.queue;  // a session the broker keeps
        std::optional<Watcher> watcher;
        watcher.emplace(broker->Port(), std::vector<std::string>{Topic(1, "state")}, name);
        CliProcess logger(Log({"--mqtt-queue", c.queue}));
        ASSERT_TRUE(watcher->WaitFor(Topic(1, "state"), 3)) << logger.OutputSoFar();
        broker->Stop();
        ASSERT_TRUE(WaitForOutput(logger, "MQTT: connection to " + broker->Url() + " lost"))
            << logger.OutputSoFar();
        std::this_thread::sleep_for(4s);
        ASSERT_TRUE(broker->Start()) << broker->Log();
        const auto back = std::chrono::system_clock::now();
        ASSERT_TRUE(WaitForOutput(logger, "MQTT: connected again to " + broker->Url()))
            << logger.OutputSoFar();
        // Samples taken after the broker came back have arrived.
        const auto back_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(back.time_since_epoch()).count();
        ASSERT_TRUE(Eventually([&] {
            const auto states = Payloads(watcher->On(Topic(1, "state")));
            return !states.empty() && states.back().value("t", std::int64_t{0}) > back_ms + 1000;
        })) << logger.OutputSoFar();
        logger.Signal(SIGTERM);
        const auto result = logger.Wait();
        EXPECT_EQ(result.code, 0) << result.err;

        std::int64_t last = 0;
        std::int64_t widest = 0;
        for (const json& state : Payloads(watcher->On(Topic(1, "state")))) {
            const auto t = state.value("t", std::int64_t{0});
            EXPECT_GT(t, last) << "out of order or twice";
            widest = last == 0 ? 0 : std::max(widest, t - last);
            last = t;
        }
        // A sample every half second: a wide gap is samples lost.
        if (c.drops) {
            EXPECT_GE(widest, 3000);
            const std::regex said("MQTT: ([0-9]+) messages, the oldest, were dropped");
            const auto count =
                std::distance(std::sregex_iterator(result.out.begin(), result.out.end(), said), {});
            EXPECT_EQ(count, 1) << result.out;
        } else {
            EXPECT_LT(widest, 2500);
            EXPECT_EQ(result.out.find("dropped"), std::string::npos) << result.out;
        }
    }
}

// Each alert that fires or resolves goes to its node's alert topic, as the --on-alert program
// reads it; the other node's topic stays quiet.
TEST_F(app_cli_Mqtt, AlertsGoToTheirNodesAlertTopic) {
    StartNodes(2);
    const fs::path rules = files.path() / "rules.json";
    std::ofstream(rules) << R"({"version": 1, "rules": [{"id": "mains-seen", "kind": "above",
        "channel": "mains_voltage", "limit": 100, "nodes": ["500001"]}]})";
    Watcher watcher(broker->Port(), {"kelt/test/+/alert"});
    CliProcess logger(Log({"--alerts", rules.string()}));
    ASSERT_TRUE(watcher.WaitFor(Topic(1, "alert"))) << logger.OutputSoFar();
    const auto alerts = watcher.On(Topic(1, "alert"));
    EXPECT_FALSE(alerts.front().retain);
    json alert = json::parse(alerts.front().payload, nullptr, false);
    EXPECT_EQ(alert["state"], "firing") << alert;
    EXPECT_EQ(alert["rule"], "mains-seen");
    EXPECT_EQ(alert["serial"], "500001");
    EXPECT_EQ(alert["label"], "truss 1");
    EXPECT_GT(alert["value"].get<double>(), 100.0);
    logger.Signal(SIGTERM);
    const auto result = logger.Wait();
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_TRUE(watcher.On(Topic(2, "alert")).empty());
}

// Set commands the simulated node received, as its exchanges show them: "<- 7E 58 .. 00 59 ...".
std::size_t SetCommands(const std::string& exchanges) {
    const std::regex set("<- 7E 58 [0-9A-F]{2} 00 59 ");
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(exchanges.begin(), exchanges.end(), set), {}));
}

// Without --mqtt-commands kelt subscribes to Home Assistant's status alone: a command is not
// seen, answered or passed on.
TEST_F(app_cli_Mqtt, CommandsAreNotTakenWithoutTheOption) {
    StartNodes(1);
    Watcher watcher(broker->Port(), {"kelt/test/+/result", Topic(1, "state")});
    CliProcess logger(Log());
    ASSERT_TRUE(watcher.WaitFor(Topic(1, "state"))) << logger.OutputSoFar();
    watcher.Publish(Topic(1, "label/set"), "taken");
    watcher.Publish(Topic(1, "relay/set"), "off");
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(watcher.On(Topic(1, "result")).empty());
    std::vector<std::string> subscribed;
    const std::regex line(R"(: kelt-test [0-9] (\S+))");
    const std::string log = broker->Log();
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
        subscribed.push_back((*it)[1]);
    }
    EXPECT_EQ(subscribed, std::vector<std::string>{"homeassistant/status"}) << log;
    EXPECT_EQ(SetCommands(sims[0]->Output()), 0u) << "a command reached the node";
    logger.Signal(SIGTERM);
    const auto result = logger.Wait();
    EXPECT_EQ(result.code, 0) << result.err;
}

// With --mqtt-commands every command is checked before anything reaches a node; one refused is
// answered on the node's result topic. Good ones reach the node and their answer is published.
TEST_F(app_cli_Mqtt, CommandsAreCheckedBeforeTheyReachANode) {
    StartNodes(2);
    Watcher watcher(broker->Port(), {"kelt/test/+/result", "kelt/test/+/availability",
                                     Topic(1, "state"), "homeassistant/text/#"});
    // A retained command, which every connection would get again, is never carried out.
    watcher.Publish(Topic(1, "relay/set"), "off", true);
    CliProcess logger(Log({"--mqtt-commands"}));
    ASSERT_TRUE(watcher.WaitFor(Topic(1, "result"))) << logger.OutputSoFar();
    json refused = json::parse(watcher.On(Topic(1, "result")).back().payload, nullptr, false);
    EXPECT_EQ(refused.value("message", ""), "a retained command is not carried out") << refused;
    watcher.Publish(Topic(1, "relay/set"), "", true);  // cleared
    ASSERT_TRUE(watcher.WaitFor(Topic(2, "availability"), "online")) << logger.OutputSoFar();
    Unplug(2);
    ASSERT_TRUE(watcher.WaitFor(Topic(2, "availability"), "offline")) << logger.OutputSoFar();

    struct Case {
        std::string serial;
        std::string command;
        std::string payload;
        std::string says;
    };
    const std::vector<Case> cases{
        {"999999", "label/set", "x", "no node with serial 999999"},
        {"500001", "label/set", std::string(33, 'a'), "at most 32 characters"},
        {"500001", "label/set", "Stage \xFF", "not valid UTF-8"},
        {"500001", "label/set", "Stage \u65E5\u672C", "code page cannot hold"},
        {"500001", "label/set", "Stage\tleft", "control character"},
        {"500001", "relay/set", "on", "auto or off"},
        {"500002", "relay/set", "off", "absent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const std::string result = "kelt/test/" + c.serial + "/result";
        const std::size_t before = watcher.On(result).size();
        watcher.Publish("kelt/test/" + c.serial + "/" + c.command, c.payload);
        ASSERT_TRUE(watcher.WaitFor(result, before + 1)) << logger.OutputSoFar();
        json answer = json::parse(watcher.On(result).back().payload, nullptr, false);
        EXPECT_EQ(answer["ok"], false);
        EXPECT_EQ(answer["command"], c.command.substr(0, c.command.find('/')));
        EXPECT_NE(answer.value("message", "").find(c.says), std::string::npos) << answer;
    }
    EXPECT_EQ(SetCommands(sims[0]->Output()), 0u) << "a refused command reached the node";

    // Good ones: the node's answer, then the node as it is now.
    const std::string label = "Stage left \u00E9";
    struct Good {
        std::string command;
        std::string payload;
        const char* key;
    };
    for (const Good& g : {Good{"label/set", label, "label"}, Good{"relay/set", "off", "relay"}}) {
        const std::size_t before = watcher.On(Topic(1, "result")).size();
        watcher.Publish(Topic(1, g.command.c_str()), g.payload);
        ASSERT_TRUE(watcher.WaitFor(Topic(1, "result"), before + 1)) << logger.OutputSoFar();
        json answer = json::parse(watcher.On(Topic(1, "result")).back().payload, nullptr, false);
        EXPECT_EQ(answer["ok"], true) << answer;
        EXPECT_EQ(answer[g.key], g.payload);
    }
    EXPECT_EQ(SetCommands(sims[0]->Output()), 2u);
    // The new label and relay mode in the state, and the label as the device's name.
    EXPECT_TRUE(Eventually([&] {
        const auto states = Payloads(watcher.On(Topic(1, "state")));
        return !states.empty() && states.back().value("label", "") == label &&
               states.back()["readings"].value("relay_auto", -1.0) == 0.0;
    })) << logger.OutputSoFar();
    const std::string text_config = "homeassistant/text/vorn_544C00000001/label/config";
    EXPECT_TRUE(Eventually([&] {
        const auto configs = watcher.On(text_config);
        return !configs.empty() &&
               json::parse(configs.back().payload)["device"].value("name", "") == label;
    }));
    logger.Signal(SIGTERM);
    ASSERT_EQ(logger.Wait().code, 0);
    const auto read = RunCli({"--port", "1", "label"});
    EXPECT_EQ(read.out, label + "\n") << read.err;
}

// The login and TLS: a broker on a second listener that takes TLS connections of known users
// only. A user with the right password through a verified broker gets in; a broker that the CA
// file does not vouch for, or a wrong password, is said and retried, with nothing published.
class app_cli_MqttTls : public app_cli_Mqtt {
protected:
    int tls_port = 0;
    std::string ExtraListeners() override {
        tls_port = FreePort();
        const fs::path folder = files.path() / "tls";
        fs::create_directories(folder);
        const std::string dir = folder.string();
        const std::string script =
            "cd " + dir +
            " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca "
            "-keyout ca.key -out ca.pem"
            " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca "
            "-keyout other.key -out other.pem"
            " && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key "
            "-out server.csr"
            " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-days 2 -extfile san.ext -out server.pem"
            " && mosquitto_passwd -b -c passwd rig 'secret pass'"
            " && chmod 644 server.key passwd) >" +
            dir + "/openssl.log 2>&1";
        ready = std::system(("(" + script).c_str()) == 0;
        return "listener " + std::to_string(tls_port) + " 127.0.0.1\ncafile " + dir +
               "/ca.pem\ncertfile " + dir + "/server.pem\nkeyfile " + dir +
               "/server.key\nallow_anonymous false\npassword_file " + dir + "/passwd\n";
    }
    bool ready = false;
};

TEST_F(app_cli_MqttTls, ALoginThroughAVerifiedBroker) {
    if (!ready) {
        GTEST_SKIP() << "no certificates: " << ReadFile(files.path() / "tls" / "openssl.log");
    }
    StartNodes(1);
    const fs::path tls = files.path() / "tls";
    struct Case {
        std::string ca;
        std::string password;
        std::string says;  // in kelt's output
        bool published;
    };
    const std::vector<Case> cases{
        {"ca.pem", "secret pass", "MQTT: connected to mqtts://127.0.0.1:", true},
        {"other.pem", "secret pass", "certificate verify failed", false},
        {"ca.pem", "wrong pass", "not authorised", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const fs::path credentials = files.path() / "credentials";
        std::ofstream(credentials) << "rig\n" << c.password << "\n";
        fs::permissions(credentials, fs::perms::owner_read | fs::perms::owner_write);
        Watcher watcher(broker->Port(), {Topic(1, "state")});
        CliProcess logger({"log", "--all", "--db", Db(), "--every", "0.5", "--mqtt",
                           "mqtts://127.0.0.1:" + std::to_string(tls_port), "--mqtt-site", "test",
                           "--mqtt-ca", (tls / c.ca).string(), "--mqtt-credentials",
                           credentials.string()});
        EXPECT_TRUE(WaitForOutput(logger, c.says)) << logger.OutputSoFar();
        EXPECT_EQ(watcher.WaitFor(Topic(1, "state"), 1, c.published ? 30s : 3s), c.published);
        logger.Signal(SIGTERM);
        const auto result = logger.Wait();
        EXPECT_EQ(result.code, 0) << result.err;
        EXPECT_EQ((result.out + result.err).find(c.password), std::string::npos)
            << "the password was said";
    }
}

// MQTT options that cannot work are refused before the log file is made (no broker needed).
TEST(app_cli_MqttOptions, AreCheckedBeforeAnythingIsOpened) {
    linkcore::testing::Temp_Folder files;
    const std::string db = (files.path() / "rig.db").string();
    const fs::path open = files.path() / "open.txt";
    std::ofstream(open) << "rig\nsecret-of-the-open-file\n";
    fs::permissions(open, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    const fs::path empty = files.path() / "empty.txt";
    std::ofstream(empty) << "\nsecret\n";
    fs::permissions(empty, fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases{
        {{"--mqtt", "http://broker"}, "--mqtt takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
        {{"--mqtt", "mqtt://broker:0"}, "--mqtt takes"},
        {{"--mqtt", "mqtt://broker:65536"}, "--mqtt takes"},
        {{"--mqtt", "mqtt://broker/kelt"}, "--mqtt takes"},
        {{"--mqtt", "mqtt://rig:hunter2@broker"}, "never into the URL"},
        {{"--mqtt", "mqtts://broker"}, "mqtts:// needs --mqtt-ca"},
        {{"--mqtt", "mqtt://broker", "--mqtt-ca", open.string()}, "--mqtt-ca takes an mqtts://"},
        {{"--mqtt", "mqtts://broker", "--mqtt-ca", "/nowhere/ca.pem"}, "cannot read"},
        {{"--mqtt", "mqtt://broker", "--mqtt-site", "a/b"}, "--mqtt-site takes"},
        {{"--mqtt", "mqtt://broker", "--mqtt-prefix", "kelt//x"}, "--mqtt-prefix takes"},
        {{"--mqtt", "mqtt://broker", "--mqtt-discovery-prefix", "#"}, "--mqtt-discovery-prefix"},
        {{"--mqtt", "mqtt://broker", "--mqtt-queue", "0"}, "--mqtt-queue takes 1 to"},
        {{"--mqtt", "mqtt://broker", "--mqtt-credentials", open.string()},
         "is open to group or others (mode 0644); make it the owner's alone: chmod 600"},
        {{"--mqtt", "mqtt://broker", "--mqtt-credentials", empty.string()},
         "has no user on its first line"},
        {{"--mqtt", "mqtt://broker", "--mqtt-credentials", "/nowhere/credentials"}, "cannot read"},
        {{"--mqtt-commands"}, "--mqtt-commands needs --mqtt"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"log", "--all", "--db", db};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = RunCli(args);
        EXPECT_EQ(r.code, 2) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(db)) << c.args.back();
    }
}

}  // namespace
}  // namespace kelt
