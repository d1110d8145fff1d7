// Benchmarks of the built link libraries against vorn-nodesim, each beside a raw-socket client
// doing the same exchange with the same simulator in the same run, so each figure is a ratio.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datafile_generator.h"
#include "link_harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kelt::bench::Link_Library;
using kelt::bench::Node_Address;

// The command both clients send: read the node's hardware revision (one byte of data back).
const std::vector<std::uint8_t> Probe{0x01};
// A command the simulator is told never to answer.
constexpr std::uint8_t Unanswered = 0x05;
constexpr std::uint16_t Largest_Last = 65535;

const linkcore::testing::Temp_Folder& Folder() {
    static const linkcore::testing::Temp_Folder folder;
    return folder;
}

std::string Socket_Path() {
    return (Folder().path() / "node.sock").string();
}

// One simulator for the whole run: the virtual FTDI device and UDP on 127.0.0.2:17236.
kelt::bench::Simulator_Process& Simulator() {
    static kelt::bench::Simulator_Process sim({NODESIM_PATH, "--usb", Socket_Path(), "--fault",
                                               "silence,cmd=" + std::to_string(Unanswered)});
    return sim;
}

const Link_Library& Usb() {
    static const Link_Library library = [] {
        ::setenv("KELT_VIRTUAL_FTDI", ("Bench Node=" + Socket_Path()).c_str(), 1);
        return Link_Library(VORNDI32_PATH, "VDI_");
    }();
    return library;
}

const Link_Library& Net() {
    static const Link_Library library(VORNNI32_PATH, "VNI_");
    return library;
}

// Opens the virtual device: the last port, since virtual devices follow the real ones.
bool Open_Usb(benchmark::State& state) {
    (void)Simulator();
    const Link_Library& usb = Usb();
    const std::int32_t count = usb.PortCount();
    if (count < 1 || usb.OpenPort(count) != 1) {
        state.SkipWithError(("cannot open the virtual device: " + usb.Last_Error()).c_str());
        return false;
    }
    return true;
}

bool Open_Net(benchmark::State& state) {
    (void)Simulator();
    if (Net().OpenPort(Node_Address) != 1) {
        state.SkipWithError(("cannot open the network port: " + Net().Last_Error()).c_str());
        return false;
    }
    return true;
}

std::int32_t Library_Command(const Link_Library& library, std::vector<std::uint8_t> request) {
    std::int32_t length = static_cast<std::int32_t>(request.size());
    request.resize(600);  // the reply may be up to 527 bytes
    return library.Command(request.data(), &length);
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// One library exchange and one raw exchange per iteration, in alternating order; the figure is
// the library's mean round trip over the raw client's.
template <class Raw>
void Round_Trips(benchmark::State& state, const Link_Library& library, Raw& raw) {
    Clock::duration library_time{};
    Clock::duration raw_time{};
    bool library_first = true;
    for (auto _ : state) {
        const auto run_library = [&] {
            const auto t0 = Clock::now();
            const std::int32_t status = Library_Command(library, Probe);
            library_time += Clock::now() - t0;
            return status;
        };
        const auto run_raw = [&] {
            const auto t0 = Clock::now();
            const bool ok = raw.Exchange(Probe);
            raw_time += Clock::now() - t0;
            return ok;
        };
        bool ok = true;
        if (library_first) {
            ok = run_library() == 0 && run_raw();
        } else {
            ok = run_raw() && run_library() == 0;
        }
        library_first = !library_first;
        if (!ok) {
            state.SkipWithError(("an exchange failed: " + library.Last_Error()).c_str());
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["library_us"] = Seconds(library_time) / n * 1e6;
    state.counters["raw_us"] = Seconds(raw_time) / n * 1e6;
    state.counters["ratio"] = Seconds(library_time) / Seconds(raw_time);
}

// VNI_Command over UDP on loopback against a raw UDP client.
void BM_Net_Command_Round_Trip(benchmark::State& state) {
    if (!Open_Net(state)) {
        return;
    }
    kelt::bench::Raw_Udp_Client raw;
    Round_Trips(state, Net(), raw);
    (void)Net().FreePort();
}
BENCHMARK(BM_Net_Command_Round_Trip)->Iterations(4000)->UseRealTime();

// VDI_Command over the virtual FTDI device against a raw client of the same socket.
void BM_Usb_Command_Round_Trip(benchmark::State& state) {
    if (!Open_Usb(state)) {
        return;
    }
    kelt::bench::Raw_Usb_Client raw(Socket_Path());
    Round_Trips(state, Usb(), raw);
    (void)Usb().FreePort();
}
BENCHMARK(BM_Usb_Command_Round_Trip)->Iterations(4000)->UseRealTime();

double Process_Cpu_Seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The process's CPU time while VDI_Command waits its second for a node that never answers, as a
// share of one core; beside it the share that a busy loop gets on this machine at the moment.
void BM_Usb_Silent_Wait_Cpu(benchmark::State& state) {
    if (!Open_Usb(state)) {
        return;
    }
    double cpu = 0;
    double wall = 0;
    double busy_cpu = 0;
    double busy_wall = 0;
    for (auto _ : state) {
        const double c0 = Process_Cpu_Seconds();
        const auto t0 = Clock::now();
        const std::int32_t result = Library_Command(Usb(), {Unanswered});
        cpu += Process_Cpu_Seconds() - c0;
        wall += Seconds(Clock::now() - t0);
        if (result != -3) {
            state.SkipWithError(("expected a time-out: " + Usb().Last_Error()).c_str());
            break;
        }
        const double b0 = Process_Cpu_Seconds();
        const auto s0 = Clock::now();
        while (Clock::now() - s0 < 250ms) {
        }
        busy_cpu += Process_Cpu_Seconds() - b0;
        busy_wall += Seconds(Clock::now() - s0);
    }
    state.counters["wait_s"] = wall / static_cast<double>(state.iterations());
    state.counters["cpu_percent"] = cpu / wall * 100;
    state.counters["busy_loop_percent"] = busy_cpu / busy_wall * 100;
    (void)Usb().FreePort();
}
BENCHMARK(BM_Usb_Silent_Wait_Cpu)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

std::string Firmware_File() {
    static const std::string path =
        Folder().Write("firmware.txt", linkcore::testing::Firmware_Text(Largest_Last));
    return path;
}

// The record command as the upload sends it: 0x41 and one 68-byte record of the file.
std::vector<std::uint8_t> Record_Command(std::uint16_t number) {
    const auto record = number == 0 ? linkcore::testing::Make_Header(1, Largest_Last)
                                    : linkcore::testing::Make_Record(number);
    std::vector<std::uint8_t> command{0x41};
    command.insert(command.end(), record.begin(), record.end());
    return command;
}

// Polls the job every millisecond until it ends; its final state.
std::int32_t Wait_For_Job(const Link_Library& library) {
    std::int32_t job = 1;
    while ((job = library.ProgState()) > 0) {
        std::this_thread::sleep_for(1ms);
    }
    return job;
}

// A whole upload of the largest file over UDP: host time per record against a raw UDP client
// that uploads the same records in the same order (and confirms) with the same simulator, so
// the node does the same work for both. The raw upload runs before and after the library's.
// VNI_Reprogram's own time is the file's indexing (it returns once the job has started).
void BM_Net_Upload_Per_Record(benchmark::State& state) {
    const std::string path = Firmware_File();
    if (!Open_Net(state)) {
        return;
    }
    kelt::bench::Raw_Udp_Client raw;
    std::vector<std::vector<std::uint8_t>> records;
    for (std::uint32_t n = 0; n <= Largest_Last; ++n) {
        records.push_back(Record_Command(static_cast<std::uint16_t>(n)));
    }
    const auto raw_upload = [&]() -> Clock::duration {
        const auto t0 = Clock::now();
        for (const auto& record : records) {
            if (!raw.Exchange(record)) {
                state.SkipWithError("a raw record exchange failed");
                break;
            }
        }
        if (!raw.Exchange({0x42})) {
            state.SkipWithError("the raw confirmation failed");
        }
        return Clock::now() - t0;
    };
    Clock::duration raw_time{};
    Clock::duration upload_time{};
    Clock::duration index_time{};
    for (auto _ : state) {
        raw_time += raw_upload();
        const auto t0 = Clock::now();
        const std::int32_t started = Net().Reprogram(path.c_str());
        index_time += Clock::now() - t0;
        const std::int32_t job = started == 0 ? Wait_For_Job(Net()) : started;
        upload_time += Clock::now() - t0;
        raw_time += raw_upload();
        if (job != 0) {
            state.SkipWithError(("the upload failed: " + Net().Last_Error()).c_str());
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    const double records_sent = (Largest_Last + 1) * n;
    const double raw_us = Seconds(raw_time) / (2 * records_sent) * 1e6;
    const double record_us = Seconds(upload_time) / records_sent * 1e6;
    state.counters["index_s"] = Seconds(index_time) / n;
    state.counters["upload_s"] = Seconds(upload_time) / n;
    state.counters["record_us"] = record_us;
    state.counters["raw_us"] = raw_us;
    state.counters["ratio"] = record_us / raw_us;
    (void)Net().FreePort();
}
BENCHMARK(BM_Net_Upload_Per_Record)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Peak resident memory of a fresh process that loads both libraries and runs the upload (this
// program started again with --upload-child), read from the kernel when the child ends.
void BM_Upload_Peak_Memory(benchmark::State& state) {
    const std::string path = Firmware_File();
    (void)Simulator();
    (void)Net().FreePort();  // the child binds the library's port itself
    for (auto _ : state) {
        std::vector<std::string> args{"/proc/self/exe", "--upload-child", path, Socket_Path()};
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("cannot start the child");
            break;
        }
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the child's upload failed");
            break;
        }
        state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    }
}
BENCHMARK(BM_Upload_Peak_Memory)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A 2,000-record upload (records 0 to 1999) over the virtual device with the chip model on, at
// the chip's own latency timer (16 ms) and at the 1 ms that opening sets, one after the other
// in each iteration. Each record's short reply waits for the timer, so the upload's time is
// about the number of records times the timer.
void BM_Usb_Upload_Latency_Timer(benchmark::State& state) {
    constexpr std::uint16_t Last = 1999;
    static const std::string path =
        Folder().Write("firmware-2000.txt", linkcore::testing::Firmware_Text(Last));
    (void)Simulator();
    const auto upload_at = [&](const char* latency_ms) -> Clock::duration {
        ::setenv("KELT_FTDI_LATENCY_MS", latency_ms, 1);
        if (!Open_Usb(state)) {
            return {};
        }
        const auto t0 = Clock::now();
        const std::int32_t started = Usb().Reprogram(path.c_str());
        const std::int32_t job = started == 0 ? Wait_For_Job(Usb()) : started;
        const auto taken = Clock::now() - t0;
        if (job != 0) {
            state.SkipWithError(("the upload failed: " + Usb().Last_Error()).c_str());
        }
        (void)Usb().FreePort();
        return taken;
    };
    ::setenv("KELT_VIRTUAL_FTDI_LATENCY_MODEL", "1", 1);
    Clock::duration at_16{};
    Clock::duration at_1{};
    for (auto _ : state) {
        at_16 += upload_at("16");
        at_1 += upload_at("1");
    }
    ::unsetenv("KELT_VIRTUAL_FTDI_LATENCY_MODEL");
    ::unsetenv("KELT_FTDI_LATENCY_MS");
    const double n = static_cast<double>(state.iterations());
    state.counters["at_16ms_s"] = Seconds(at_16) / n;
    state.counters["at_1ms_s"] = Seconds(at_1) / n;
    state.counters["record_16ms_ms"] = Seconds(at_16) / n / (Last + 1) * 1e3;
    state.counters["record_1ms_ms"] = Seconds(at_1) / n / (Last + 1) * 1e3;
    state.counters["speed_up"] = Seconds(at_16) / Seconds(at_1);
}
BENCHMARK(BM_Usb_Upload_Latency_Timer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The child of BM_Upload_Peak_Memory.
int Upload_Child(const std::string& path, const std::string& socket) {
    ::setenv("KELT_VIRTUAL_FTDI", ("Bench Node=" + socket).c_str(), 1);
    const Link_Library usb(VORNDI32_PATH, "VDI_");
    const Link_Library net(VORNNI32_PATH, "VNI_");
    if (usb.PortCount() < 1 || net.OpenPort(Node_Address) != 1 ||
        net.Reprogram(path.c_str()) != 0 || Wait_For_Job(net) != 0) {
        std::fprintf(stderr, "upload failed: %s\n", net.Last_Error().c_str());
        return 1;
    }
    (void)net.FreePort();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--upload-child") {
        return Upload_Child(argv[2], argv[3]);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::AddCustomContext("cores", std::to_string(std::thread::hardware_concurrency()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
