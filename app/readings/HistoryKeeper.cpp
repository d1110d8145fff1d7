// HistoryKeeper: batching, retention and the program's one keeper.
#include "readings/HistoryKeeper.h"

#include "core/DataFolder.h"
#include "core/platform.h"

namespace kelt {
namespace {

using Steady = std::chrono::steady_clock;

// Shared() keeps its state here for the whole process. `failed` stops further attempts to open the
// keeper until the path changes or CloseShared clears it. `path` is compared with DefaultFile() on
// every call.
struct SharedSlot {
    std::shared_ptr<HistoryKeeper> keeper;
    bool failed = false;
    std::string path;  // where the keeper is, or failed to open
};

SharedSlot& Slot() {
    static SharedSlot slot;
    return slot;
}

}  // namespace

std::string HistoryKeeper::DefaultFile() {
    return (UserDataFolder() / "history.db").string();
}

HistoryKeeper::HistoryKeeper(const std::string& path, std::chrono::hours keep)
    : log_(ReadingsLog::Open(path, ReadingsLog::Mode::Write)), keep_(keep) {
    // Pruning at open drops anything older than `keep` right away. Setting `last_prune_`
    // afterwards makes the next prune due only kPruneEvery later.
    log_->Prune(ReadingsSample::Clock::now() - keep_);
    last_prune_ = Steady::now();
}

HistoryKeeper::~HistoryKeeper() {
    // A destructor must not throw, so a LogError from the final commit is swallowed.
    try {
        log_->Commit();
    } catch (const LogError&) {
        // The last batch is lost; the file stays as the batch before left it.
    }
}

std::int64_t HistoryKeeper::Register(const LogNodeIdentity& identity, TimePoint now) {
    const std::int64_t node = log_->Register(identity, now);
    log_->Commit();  // a firmware change is an event of its own
    return node;
}

void HistoryKeeper::Record(std::int64_t node, const ReadingsSample& sample) {
    const auto now = Steady::now();
    // The batch's age counts from the first item added to an empty batch. For example, with the
    // first sample at 0 s, the 64th sample or any sample arriving at 5 s or later triggers Flush.
    // Age is checked only here, when a sample arrives.
    if (log_->Pending() == 0) {
        batch_started_ = now;
    }
    log_->Add(node, sample);
    if (log_->Pending() >= kBatchSize || now - batch_started_ >= kBatchAge) {
        Flush();
    }
}

void HistoryKeeper::AddEvent(std::int64_t node, TimePoint time, LogEventKind kind,
                             const std::string& detail) {
    // An event also starts the batch clock, but AddEvent never flushes. The event waits for a
    // later Record or Flush.
    if (log_->Pending() == 0) {
        batch_started_ = Steady::now();
    }
    log_->AddEvent(node, time, kind, detail);
}

void HistoryKeeper::Flush() {
    log_->Commit();
    // Pruning rides on flushes and runs at most once per kPruneEvery.
    PruneIfDue();
}

void HistoryKeeper::PruneIfDue() {
    const auto now = Steady::now();
    // The interval is timed on the steady clock. The cut-off uses ReadingsSample::Clock, the clock
    // the samples are stamped with.
    if (now - last_prune_ >= kPruneEvery) {
        last_prune_ = now;
        log_->Prune(ReadingsSample::Clock::now() - keep_);
    }
}

std::shared_ptr<HistoryKeeper> HistoryKeeper::Shared() {
    SharedSlot& slot = Slot();
    // The data folder moved (its variable changed): the keeper follows it.
    if (const std::string path = DefaultFile(); path != slot.path) {
        slot.keeper.reset();
        slot.failed = false;
        slot.path = path;
    }
    // After a failure, this returns null without retrying.
    if (slot.keeper == nullptr && !slot.failed) {
        try {
            slot.keeper = std::make_shared<HistoryKeeper>(slot.path);
        } catch (const LogError& e) {
            GiveUp(e);
        }
    }
    return slot.keeper;
}

void HistoryKeeper::GiveUp(const LogError& error) {
    SharedSlot& slot = Slot();
    slot.keeper.reset();
    // The message is shown only for the first failure, not for each later one.
    if (!slot.failed) {
        slot.failed = true;
        ShowMessage(std::string("The readings history is not kept on disk for the rest of this "
                                "session:\n") +
                        error.what(),
                    Icon::Exclamation, Buttons::OK, "Readings History");
    }
}

void HistoryKeeper::CloseShared() {
    SharedSlot& slot = Slot();
    // Other holders of the shared_ptr keep that keeper alive. The destructor, which commits, runs
    // when the last holder lets go.
    slot.keeper.reset();
    slot.failed = false;
}

}  // namespace kelt
