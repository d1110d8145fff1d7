// ReadingsLog: a lasting readings history of many nodes in one SQLite file.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "readings/ReadingsRecorder.h"
#include "readings/ReadingsReduce.h"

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

// What happened to a node. Readers skip kinds they do not know, so new kinds may be added.
enum class LogEventKind {
    Unplugged,
    Back,
    FirmwareChanged,
    UploadStarted,    // detail: the upload job as JSON
    UploadComplete,   // confirmed, with another firmware afterwards
    UploadUnchanged,  // confirmed, but the firmware afterwards is the one before
    UploadFailed,
    AlertFiring,  // detail: the rule and the value as JSON
    AlertResolved,
};
// "unplugged", "back", "firmware changed", "upload started", "upload complete", "upload unchanged",
// "upload failed", "alert firing", "alert resolved".
[[nodiscard]] const char* NameOf(LogEventKind kind);
[[nodiscard]] std::optional<LogEventKind> EventKindOf(const std::string& name);

struct LogEvent {
    std::int64_t id = 0;  // its row, counting up in the order written; 0 until written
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
//
// Besides the samples the writer keeps, in the same transaction, a summary of each node's
// samples per bucket of kSummaryWidths (minimum and maximum of each channel with their times,
// the gaps, first and last time), so that a chart of a long range reads one row per bucket
// instead of every sample. A file of schema version 1 gains its summaries when opened for writing.
class ReadingsLog {
public:
    static constexpr int kSchemaVersion = 2;
    // Bucket widths of the summaries, in milliseconds, finest first.
    static constexpr std::array<std::int64_t, 2> kSummaryWidths{60'000, 240'000};
    static constexpr std::int32_t kApplicationId = 0x4B4C4F47;  // "KLOG"

    // Read: a reader that stays open and follows a writer at work. ReadOnce: a short reading
    // that leaves nothing beside the file: with no writer at work (no -wal or -shm file beside
    // it) the file is read as one that does not change, so no -wal or -shm is made for it.
    enum class Mode { Read, Write, ReadOnce };
    // Opens `path`; Write creates the file and its folder when missing. Raises LogError.
    static std::unique_ptr<ReadingsLog> Open(const std::string& path, Mode mode);
    ~ReadingsLog();
    ReadingsLog(const ReadingsLog&) = delete;
    ReadingsLog& operator=(const ReadingsLog&) = delete;

    // The node's id, adding it when new (written at once). A known node's label, link and
    // address are brought up to date at once; when its firmware or build changed, an event at
    // `time` is buffered, and the node's row waits with it for Commit, so that the file never
    // holds the new row without its event.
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
    // The events written after the event `after_id` (all with 0), oldest first, at most `limit`
    // of the newest of them.
    [[nodiscard]] std::vector<LogEvent> EventsAfter(std::int64_t after_id, std::size_t limit,
                                                    std::optional<std::int64_t> node = {}) const;
    // The samples of `node` in [from, to), oldest first.
    [[nodiscard]] std::vector<ReadingsSample> Samples(std::int64_t node,
                                                      ReadingsSample::Clock::time_point from,
                                                      ReadingsSample::Clock::time_point to) const;
    // Chart runs as ReduceMinMax over a recorder gives them. When a pixel column is at least as
    // wide as a summary bucket, the widest such buckets are read instead of the samples (raw
    // samples only in the partial buckets at both ends of the range): each bucket counts wholly
    // in the column where it starts, so a column's edge may be off by up to one bucket.
    // Otherwise the minimum and maximum per column are computed in SQL over the node's samples.
    [[nodiscard]] std::vector<std::vector<ChartRun>> ReduceMinMax(
        std::int64_t node, const std::vector<Channel>& channels,
        ReadingsSample::Clock::time_point from, ReadingsSample::Clock::time_point to,
        int columns) const;

    // Caps the file at `pages` pages of this connection (a quota; tests fill a disk with it).
    void LimitPages(std::int64_t pages);

private:
    // One bucket of a node's summary, as the writer folds samples into it.
    struct Bucket {
        struct Extremes {
            bool any = false;         // a value
            bool gap_before = false;  // a gap before the first value
            bool gap_after = false;   // a gap after a value
            std::int64_t lo = 0;      // stored values (thousandths) and their times (ms)
            std::int64_t hi = 0;
            std::int64_t lo_t = 0;
            std::int64_t hi_t = 0;
        };
        std::int64_t start = 0;  // ms
        std::int64_t n = 0;
        std::int64_t first = 0;  // ms
        std::int64_t last = 0;
        std::array<Extremes, kChannelCount> channels{};
        bool dirty = false;
        void See(std::int64_t t, const std::array<std::optional<std::int64_t>, kChannelCount>& v);
    };

    ReadingsLog(sqlite3* db, std::string path);
    void Exec(const char* sql) const;
    [[noreturn]] void Fail(int rc, const std::string& what) const;
    void Migrate();
    // Steps `query` (a statement) through its rows, calling `row` at each; raises LogError when
    // reading fails.
    template <typename Query, typename OnRow>
    void ReadRows(Query& query, OnRow&& row) const;
    // Summaries of the samples of `node` in [start, start + width), read back from the file.
    [[nodiscard]] Bucket FoldSamples(std::int64_t node, std::int64_t width,
                                     std::int64_t start) const;
    // Writes `bucket` of `node` (deletes it when it holds no sample); returns an SQLite code.
    int WriteBucket(std::int64_t node, std::int64_t width, const Bucket& bucket);
    [[nodiscard]] std::optional<std::vector<std::vector<ChartRun>>> ReduceFromSummaries(
        std::int64_t node, const std::vector<Channel>& channels, std::int64_t from_ms,
        std::int64_t to_ms, int columns) const;

    struct Row {
        std::int64_t node;
        ReadingsSample sample;
    };

    // What the writer knows of a node's newest bucket of each width, so that appending a
    // sample updates its summary without reading the file. Dropped when a write fails.
    struct Newest {
        std::optional<std::int64_t> t;  // the node's newest sample (ms)
        std::array<Bucket, kSummaryWidths.size()> buckets{};
        std::array<bool, kSummaryWidths.size()> held{};
    };

    sqlite3* db_;
    sqlite3_stmt* put_bucket_ = nullptr;  // prepared once: the writer puts buckets every commit
    std::string path_;
    bool summarized_ = true;  // false for a file of version 1 opened for reading
    std::vector<Row> pending_;
    std::vector<LogEvent> events_;
    std::map<std::int64_t, LogNodeIdentity> identities_;  // rows written by Commit, by node
    std::map<std::int64_t, Newest> newest_;
    std::int64_t data_version_ = -1;  // of the file when newest_ was last right
};

// Milliseconds since 1970 (UTC) and back.
[[nodiscard]] std::int64_t LogMillisOf(ReadingsSample::Clock::time_point time);
[[nodiscard]] ReadingsSample::Clock::time_point LogTimeOf(std::int64_t millis);

}  // namespace kelt
