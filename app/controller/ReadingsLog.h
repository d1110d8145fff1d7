// ReadingsLog: a lasting readings history of many nodes in one SQLite file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "controller/ReadingsRecorder.h"
#include "controller/ReadingsReduce.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelt {

// Why a log cannot be used. Each kind has its own exit status in kelt-cli.
class LogError : public std::runtime_error {
public:
    enum class Kind {
        NotALog,   // not SQLite, or SQLite of another program
        Newer,     // written by a later Kelt with a newer schema
        ReadOnly,  // cannot be written (file, folder or medium)
        DiskFull,  // the disk or quota filled up; the batch was rolled back
        Failed,    // any other SQLite failure
    };
    LogError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    [[nodiscard]] Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Who a node is. `unique_id` identifies it across ports, labels and firmware.
struct LogNodeIdentity {
    std::string unique_id;  // "0A 1B ..." as the node reports it
    std::string model;
    std::int32_t plate = 0;
    std::string serial;
    std::string label;
    std::string firmware;
    std::int32_t build = -1;
    std::string link;     // "usb" or "net"
    std::string address;  // USB port name, or the IPv4 address
};

// A node of a log with the stretch of its samples.
struct LogNode {
    std::int64_t id = 0;
    LogNodeIdentity identity;
    std::int64_t samples = 0;
    std::optional<ReadingsSample::Clock::time_point> first;
    std::optional<ReadingsSample::Clock::time_point> last;
};

enum class LogEventKind { Unplugged, Back, FirmwareChanged };
[[nodiscard]] const char* NameOf(LogEventKind kind);  // "unplugged", "back", "firmware changed"

struct LogEvent {
    std::int64_t node = 0;
    ReadingsSample::Clock::time_point time{};
    LogEventKind kind = LogEventKind::Unplugged;
    std::string detail;
};

// One log file. Open for writing in one process only (the writer); any number of readers may
// open it at once (WAL journaling). Samples and events are buffered and written by Commit in
// one transaction, so a crash loses at most the last batch and never leaves part of one.
// Times are stored as milliseconds since 1970 (UTC); values in thousandths of their unit, NULL
// for a gap.
class ReadingsLog {
public:
    static constexpr int kSchemaVersion = 1;
    static constexpr std::int32_t kApplicationId = 0x4B4C4F47;  // "KLOG"

    enum class Mode { Read, Write };
    // Opens `path`; Write creates the file and its folder when missing. Raises LogError.
    static std::unique_ptr<ReadingsLog> Open(const std::string& path, Mode mode);
    ~ReadingsLog();
    ReadingsLog(const ReadingsLog&) = delete;
    ReadingsLog& operator=(const ReadingsLog&) = delete;

    // The node's id, adding it when new. A known node's label, link and address are brought up
    // to date; a changed firmware or build is recorded as an event at `time` (written at once).
    std::int64_t Register(const LogNodeIdentity& identity, ReadingsSample::Clock::time_point time);

    // Buffered until Commit.
    void Add(std::int64_t node, const ReadingsSample& sample);
    void AddEvent(std::int64_t node, ReadingsSample::Clock::time_point time, LogEventKind kind,
                  const std::string& detail = {});
    [[nodiscard]] std::size_t Pending() const { return pending_.size() + events_.size(); }
    // Writes everything buffered in one transaction. On failure nothing of the batch is
    // written, the buffer is dropped and LogError raised (DiskFull for a full disk).
    void Commit();

    // Deletes samples and events older than `before`; returns how many samples went.
    std::int64_t Prune(ReadingsSample::Clock::time_point before);

    [[nodiscard]] std::vector<LogNode> Nodes() const;
    // The nodes with their first and last sample, found through the index (a few look-ups per
    // node, however large the log); `samples` is left 0.
    [[nodiscard]] std::vector<LogNode> NodeSpans() const;
    // The time of the node's first and last sample; nothing when it has none.
    [[nodiscard]] std::optional<
        std::pair<ReadingsSample::Clock::time_point, ReadingsSample::Clock::time_point>>
    Span(std::int64_t node) const;
    // The node whose serial or label is `key` (serial first); nothing when none or several.
    [[nodiscard]] std::optional<std::int64_t> FindNode(const std::string& key) const;
    [[nodiscard]] std::vector<LogEvent> Events(std::optional<std::int64_t> node = {}) const;
    // The samples of `node` in [from, to), oldest first.
    [[nodiscard]] std::vector<ReadingsSample> Samples(std::int64_t node,
                                                      ReadingsSample::Clock::time_point from,
                                                      ReadingsSample::Clock::time_point to) const;
    // Chart runs as ReduceMinMax over a recorder gives them, the minimum and maximum per
    // pixel column computed in SQL over the node's indexed time range.
    [[nodiscard]] std::vector<std::vector<ChartRun>> ReduceMinMax(
        std::int64_t node, const std::vector<Channel>& channels,
        ReadingsSample::Clock::time_point from, ReadingsSample::Clock::time_point to,
        int columns) const;

    // Caps the file at `pages` pages of this connection (a quota; tests fill a disk with it).
    void LimitPages(std::int64_t pages);

private:
    ReadingsLog(sqlite3* db, std::string path);
    void Exec(const char* sql) const;
    [[noreturn]] void Fail(int rc, const std::string& what) const;

    struct Row {
        std::int64_t node;
        ReadingsSample sample;
    };

    sqlite3* db_;
    std::string path_;
    std::vector<Row> pending_;
    std::vector<LogEvent> events_;
};

// Milliseconds since 1970 (UTC) and back.
[[nodiscard]] std::int64_t LogMillisOf(ReadingsSample::Clock::time_point time);
[[nodiscard]] ReadingsSample::Clock::time_point LogTimeOf(std::int64_t millis);

}  // namespace kelt
