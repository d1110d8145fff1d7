// Benchmarks of the firmware reader and of a whole upload against a node that answers at once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <thread>

#include "datafile_generator.h"
#include "link.h"

namespace {

using linkcore::DATAFILE;
using linkcore::ERRORS;
using linkcore::Link;
using linkcore::Variant;
using linkcore::testing::Firmware_Text;
using linkcore::testing::Temp_Folder;

// The largest file there can be: the header and records 1 to 65535.
constexpr std::uint16_t Largest_Last = 65535;

const Temp_Folder& Folder() {
    static const Temp_Folder folder;
    return folder;
}

// The file with records 0 .. last, written once per size.
std::string File_Of(std::uint16_t last) {
    const std::string name = "fw-" + std::to_string(last) + ".txt";
    const auto path = Folder().path() / name;
    if (!std::filesystem::exists(path)) {
        return Folder().Write(name, Firmware_Text(last));
    }
    return path.string();
}

// A node that has its reply ready the moment a frame is written: the echoed command code and
// status 0 (for the network library in a datagram with 11 bytes in front).
class Instant_Node final : public linkcore::Transport {
public:
    explicit Instant_Node(Variant variant) : variant_(variant) {}

    void Write(std::span<const std::uint8_t> bytes) override {
        const std::size_t skip = variant_ == Variant::Network ? 11 : 0;
        const std::uint8_t code = bytes[skip + 4];
        if (variant_ == Variant::Network) {
            queue_.insert(queue_.end(), 11, 0);
        }
        for (const std::uint8_t b : {0x7E, 0x58, 0x02, 0x00, int{code}, 0x00, 0xE7}) {
            queue_.push_back(static_cast<std::uint8_t>(b));
        }
    }
    void Purge() noexcept override { queue_.clear(); }
    [[nodiscard]] std::int32_t Bytes_Available() override {
        return static_cast<std::int32_t>(queue_.size());
    }
    [[nodiscard]] std::uint8_t Read_Byte(std::int32_t /*read_timeout_ms*/) override {
        const std::uint8_t b = queue_.front();
        queue_.pop_front();
        return b;
    }

private:
    Variant variant_;
    std::deque<std::uint8_t> queue_;  // used by the job's worker thread only
};

// Reading and indexing a file of 65536 records.
void BM_Load_File(benchmark::State& state) {
    const std::string path = File_Of(Largest_Last);
    ERRORS errors([](std::string_view, std::string_view) {});
    DATAFILE datafile(Variant::Usb, errors);
    for (auto _ : state) {
        datafile.Load_File(path);
        benchmark::DoNotOptimize(datafile.Last_Record());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_Load_File)->Unit(benchmark::kMillisecond);

// Looking up every record of that file in order, as an upload does.
void BM_Find_Every_Record(benchmark::State& state) {
    ERRORS errors([](std::string_view, std::string_view) {});
    DATAFILE datafile(Variant::Usb, errors);
    datafile.Load_File(File_Of(Largest_Last));
    for (auto _ : state) {
        for (std::uint32_t n = 0; n <= Largest_Last; ++n) {
            benchmark::DoNotOptimize(datafile.Find_Record(static_cast<std::uint16_t>(n)));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * (Largest_Last + 1));
}
BENCHMARK(BM_Find_Every_Record)->Unit(benchmark::kMillisecond);

// A whole upload, file loading included: every record and the confirmation through the frame
// layer to the instant node, the caller polling the job state every millisecond. The USB
// library's fixed 0.1 s pause before the confirmation is part of its figure.
void BM_Upload(benchmark::State& state) {
    const auto variant = static_cast<Variant>(state.range(0));
    const auto last = static_cast<std::uint16_t>(state.range(1));
    const std::string path = File_Of(last);
    for (auto _ : state) {
        Instant_Node node(variant);
        Link link(variant, node, [](std::string_view, std::string_view) {});
        link.reprog.Reprogram(path);
        std::int32_t job_state = 1;
        while ((job_state = link.reprog.Prog_State()) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (job_state != 0) {
            state.SkipWithError("upload failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * (last + 1));
}
BENCHMARK(BM_Upload)
    ->ArgNames({"network", "last"})
    ->Args({static_cast<int>(Variant::Usb), 1000})
    ->Args({static_cast<int>(Variant::Usb), Largest_Last})
    ->Args({static_cast<int>(Variant::Network), Largest_Last})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
