// HistoryKeeper: kelt's own readings log, so that the management window's history outlasts the
// program: every refresh goes through the log's batched writer and is kept for a week.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "readings/ReadingsLog.h"

namespace kelt {

// The settings-store flag that turns keeping off (on when absent).
inline constexpr const char* kKeepHistorySetting = "Menu_Option_KeepHistory";

class HistoryKeeper {
public:
    using TimePoint = ReadingsSample::Clock::time_point;
    static constexpr std::chrono::hours kKeep{24 * 7};
    // A batch is written when it is this old or this long: a commit every few seconds keeps the
    // user-interface thread free, and a crash loses at most those seconds.
    static constexpr std::chrono::seconds kBatchAge{5};
    static constexpr std::size_t kBatchSize = 64;
    static constexpr std::chrono::hours kPruneEvery{1};

    // history.db in the user's data folder, beside kelt-cli's readings.db: a kelt-cli log
    // running as a service never waits on kelt's writes, nor kelt on its.
    [[nodiscard]] static std::string DefaultFile();

    // Opens (creating) the log at `path` and drops what is older than `keep`. Raises LogError.
    explicit HistoryKeeper(const std::string& path, std::chrono::hours keep = kKeep);
    ~HistoryKeeper();  // commits what is pending, quietly
    HistoryKeeper(const HistoryKeeper&) = delete;
    HistoryKeeper& operator=(const HistoryKeeper&) = delete;

    // The node's id in the log. Raises LogError.
    std::int64_t Register(const LogNodeIdentity& identity, TimePoint now);
    // Buffers the sample and writes the batch when it is due. Raises LogError; the batch is
    // then dropped, the file stays as the last batch left it.
    void Record(std::int64_t node, const ReadingsSample& sample);
    // Buffers an event of the node (an alert), written with the next batch.
    void AddEvent(std::int64_t node, TimePoint time, LogEventKind kind, const std::string& detail);
    // Writes what is buffered now. Raises LogError.
    void Flush();
    [[nodiscard]] const std::shared_ptr<ReadingsLog>& Log() const { return log_; }

    // The program's keeper, opened at DefaultFile() at first use (again when that changes).
    // Nothing after a failure to open or write: the reason is shown once and the history is not
    // kept for the rest of the run (the in-memory history goes on).
    [[nodiscard]] static std::shared_ptr<HistoryKeeper> Shared();
    // Shows why keeping failed and gives the shared keeper up for this run.
    static void GiveUp(const LogError& error);
    // Commits and closes the shared keeper; the next Shared() opens it afresh (program exit;
    // tests use it for a restart).
    static void CloseShared();

private:
    void PruneIfDue();

    std::shared_ptr<ReadingsLog> log_;
    std::chrono::hours keep_;
    std::chrono::steady_clock::time_point batch_started_{};
    std::chrono::steady_clock::time_point last_prune_{};
};

}  // namespace kelt
