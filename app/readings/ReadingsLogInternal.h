// ReadingsLogInternal: what the parts of ReadingsLog share (statements, stored values, buckets).
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "readings/ReadingsLog.h"

namespace kelt::log_detail {

using TimePoint = ReadingsSample::Clock::time_point;

// Values are kept as whole thousandths: SQLite stores small integers in one to four bytes where
// a REAL takes eight, and min/max stay exact.
constexpr double kScale = 1000.0;
constexpr double kLargest = 1e9;  // larger values are faults, stored as gaps

inline std::string ColumnName(std::size_t i) {
    return std::string(InfoOf(static_cast<Channel>(i)).name);
}

// The statements that create a new log (all tables of kSchemaVersion), and those of the
// summaries alone, which an older log gains when upgraded.
std::string SchemaSql();
std::string SummarySchemaSql();

// A prepared statement, finalized when it goes.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        rc_ = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    [[nodiscard]] int Prepared() const { return rc_; }
    Statement& Bind(int i, std::int64_t v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Statement& Bind(int i, const std::string& v) {
        sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& BindNull(int i) {
        sqlite3_bind_null(stmt_, i);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() { return sqlite3_step(stmt_); }
    void Reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    [[nodiscard]] bool IsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
    [[nodiscard]] std::int64_t Int(int i) const { return sqlite3_column_int64(stmt_, i); }
    [[nodiscard]] std::string Text(int i) const {
        const auto* p = sqlite3_column_text(stmt_, i);
        return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

inline std::optional<std::int64_t> Encode(float value) {
    if (!std::isfinite(value) || std::fabs(value) >= kLargest) {
        return std::nullopt;
    }
    return std::llround(static_cast<double>(value) * kScale);
}

inline float Decode(std::int64_t stored) {
    return static_cast<float>(static_cast<double>(stored) / kScale);
}

inline std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

inline std::int64_t BucketOf(std::int64_t t, std::int64_t width) {
    return FloorDiv(t, width) * width;
}

using Stored = std::array<std::optional<std::int64_t>, kChannelCount>;

// The sample columns of a row from column `at` on.
template <typename Row>
inline Stored StoredOf(const Row& q, int at) {
    Stored v;
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        const int c = at + static_cast<int>(i);
        if (!q.IsNull(c)) {
            v[i] = q.Int(c);
        }
    }
    return v;
}

inline std::string SampleColumns() {
    std::string sql;
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        sql += ", " + ColumnName(i);
    }
    return sql;
}

// ", a, b": the columns of `channels`.
inline std::string ColumnsOf(const std::vector<Channel>& channels) {
    std::string sql;
    for (Channel c : channels) {
        sql += ", " + ColumnName(static_cast<std::size_t>(c));
    }
    return sql;
}

// The time and `columns` (as SampleColumns gives them) of a node's samples in a range, oldest
// first: ?1 the node, [?2, ?3) the range in ms.
inline std::string SamplesSql(const std::string& columns) {
    return "SELECT t" + columns + " FROM samples WHERE node=?1 AND t>=?2 AND t<?3 ORDER BY t";
}

// The chart runs of several channels, point by point: a channel that is broken (a gap or a
// pause) starts a new run with its next point.
class ChartRuns {
public:
    explicit ChartRuns(std::size_t channels) : runs_(channels), broken_(channels, false) {}
    void Break(std::size_t ch) { broken_[ch] = true; }
    void BreakAll() { std::fill(broken_.begin(), broken_.end(), true); }
    // A column's minimum and maximum of `ch` (stored values at times in ms), in time order.
    void AddExtremes(std::size_t ch, std::int64_t lo_t, std::int64_t lo, std::int64_t hi_t,
                     std::int64_t hi) {
        if (lo_t <= hi_t) {
            Add(ch, lo_t, lo);
            if (hi_t != lo_t) {
                Add(ch, hi_t, hi);
            }
        } else {
            Add(ch, hi_t, hi);
            Add(ch, lo_t, lo);
        }
    }
    [[nodiscard]] std::vector<std::vector<ChartRun>> Take() { return std::move(runs_); }

private:
    void Add(std::size_t ch, std::int64_t t, std::int64_t stored) {
        if (runs_[ch].empty() || broken_[ch]) {
            runs_[ch].emplace_back();
            broken_[ch] = false;
        }
        runs_[ch].back().push_back({static_cast<double>(t), static_cast<double>(Decode(stored))});
    }

    std::vector<std::vector<ChartRun>> runs_;
    std::vector<bool> broken_;
};

}  // namespace kelt::log_detail

namespace kelt {

template <typename Query, typename OnRow>
void ReadingsLog::ReadRows(Query& query, OnRow&& row) const {
    int rc;
    while ((rc = query.Step()) == SQLITE_ROW) {
        row();
    }
    if (rc != SQLITE_DONE) {
        Fail(rc, "cannot read the log");
    }
}

}  // namespace kelt
