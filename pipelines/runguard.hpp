// What every forecasting run (the four standard runs and the daily run) does around its segments:
// checks the settings that it reads before anything changes the store, holds the run's lock on its
// label family, waits for a lost store and takes the lock again, and ends with a non-zero status a
// run whose segments failed for a database error or whose every attempted segment failed. Reads no
// segment and writes no row.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "frame/frame.hpp"
#include "jsonio/jsonio.hpp"
#include "sqlkit/sqlkit.hpp"

namespace pipelines::runguard {

using Json = jsonio::Json;

// The flags every forecasting run reads (by their truth; only their presence is checked).
extern const std::vector<std::string> RUN_FLAGS;

// The first and the last day that a run's dates can take: they go to the store and come back from it
// as "%Y-%m-%d" with a four-digit year.
extern const frame::Date FIRST_DAY;
extern const frame::Date LAST_DAY;

// A horizon that a run reads: the configuration section whose "Running" it is, and the period code
// (frame's) that it counts.
struct Horizon {
    std::string key;
    std::string period;
};

// Checks every setting that a run reads, so that a bad one stops it before its start-up cleaning:
// EndDate (false, or a date "%Y-%m-%d"), "Running" of each horizon (a whole number from 1, its last
// period counted from the reference day at most LAST_DAY), TransactionsTable > name, Segmentation >
// date_column ("Date1"), SegmentColumn, SegmentsLimit (false, or a whole number from 1),
// MaterialDistributionDuration (a whole number of years from 1, when the segments are material
// groups; its bound comes with check_segment_reads), the presence of each of `flags`, and
// ReconnectSeconds (see reconnect_seconds). The reference day is EndDate, or today without it. The
// first bad value raises an error that names its key.
void check_run_settings(const Json& schema, const std::vector<Horizon>& horizons,
                        const std::vector<std::string>& flags);

// Checks, after check_run_settings, that the daily run's weekly forecast fills its running window:
// both count from the last Friday of a segment's history, the forecast WeeklyHorizon > Running whole
// weeks and the window DailyHorizon > Running days, so the window may hold at most seven days a week.
// A longer one raises an error naming both keys and the longest window.
void check_daily_window(const Json& schema);

// The first and the last day of the returns of one year that a run re-dates.
struct ReturnDays {
    frame::Date first, last;
};

// A sales office whose lead time a run will look up, the first segment that looks it up, and the
// returns that the segments looking it up re-date, per year of the return.
struct OfficeUse {
    std::string office;
    std::string segment;  // printed
    std::map<int, ReturnDays> returns;
};

// The earliest day on which a segment's history window ends, and that segment (printed).
struct SegmentEnd {
    frame::Date day;
    std::string segment;
};

// What the segments that a run attempts will read (runcore::segment_reads finds it).
struct SegmentReads {
    std::vector<OfficeUse> offices;
    std::optional<SegmentEnd> earliest_end;  // none when no segment has a training period
};

// Checks the settings that the attempted segments will read, as their reads take them: the entry
// of LeadTimePerLocation of each office in `reads` (a missing one raises an error naming the office
// and its segment) and its "Lead Time"; the expiry member of each year of the returns that the
// office's segments re-date; that each such return, re-dated by the shelf life of its year less the
// lead time, stays within FIRST_DAY to LAST_DAY; and, for material-group segments, that the years of
// MaterialDistributionDuration counted back from the earliest end start at FIRST_DAY at the
// earliest. Other entries, and members of expiry that are not read, are not looked at.
void check_segment_reads(const Json& schema, const SegmentReads& reads);

// The advisory-lock key of the runs that write one label family ("Weekly", "Daily", ...) into a table.
std::string run_lock_key(const std::string& family, const std::string& table);

// The longest wait for a lost store that ReconnectSeconds may ask for: a day.
inline constexpr double MOST_RECONNECT_SECONDS = 86400;

// How long a run waits for a lost store to come back, in seconds: ReconnectSeconds (a number from
// 0 to MOST_RECONNECT_SECONDS), 60 when the member is absent. A bad value raises an error that names
// the key.
double reconnect_seconds(const Json& schema);

// The pause after the `tries`-th failed try (from 1) to reach a lost store, with `left` of the wait's
// budget left: 1, 2, 4, 8, then 16 seconds, never more than is left; none once the budget is spent.
std::optional<std::chrono::steady_clock::duration> reconnect_pause(int tries, std::chrono::steady_clock::duration left);

// How often one segment is run at most: once, and again after each recovery from a lost connection
// or lock, so that a store that keeps dropping connections cannot hold a segment for ever.
inline constexpr int SEGMENT_ATTEMPTS = 3;

// The lock of one run's label family on the store, and the recovery that the run's segments share
// (the daily run's four workers too). Safe to share between threads.
class RunLock {
  public:
    // Takes the lock and holds it while the object lives. A run of the same family that holds it
    // already is waited for; the wait is logged at info level as "Waiting for the other <family> run
    // to finish with table <table>.". Runs of other families are not held up. Each taking starts a
    // new generation of the lock in the store's fence table (db::transactions FENCE_TABLE), which
    // waits for the writes in flight of a run that held it before. The store engine is guarded (see
    // guard).
    RunLock(sqlkit::Engine& store, const std::string& family, const Json& schema, spdlog::logger& log);

    // Every transaction block of the engine checks, inside its own transaction just before its
    // commit, that the lock's generation in the fence table of the engine's database is the one that
    // this run writes under (holding that row until the commit, so that a run that takes the lock
    // over waits for it) and that the session that took the lock holds it still, and rolls back with
    // a sqlkit::LockLost error when not. An upload database other than the store keeps a generation
    // of its own in its fence table; one on another server has the session looked up on the lock's
    // connection.
    void guard(sqlkit::Engine& engine);

    // Called before each attempt of a segment: throws the error that ended the run's recovery (the
    // store stayed away: a sqlkit::ConnectionError with the last reason; another run took the lock),
    // so that no later segment touches the store. Returns the count of recoveries so far.
    size_t before_attempt() const;

    // Called when an attempt of a segment failed with `e`, begun after `seen` recoveries. False at
    // once unless `e` is of the connection class or a lost lock. Else, unless another segment has
    // recovered since, waits for the store with a logged backoff of up to reconnect_seconds
    // (1, 2, 4, 8, then 16 seconds), takes the lock again and returns true: the segment runs again
    // from its start. Returns false when the store stayed away (the remaining segments then fail), or
    // when another run of the family holds the lock now or has held it since this run last did (its
    // generation moved on), or the lock's fence row went back (deleted or lowered by hand): the run then
    // stops without writing more (see throw_if_taken).
    bool recovered_after(const std::exception& e, size_t seen);

    // Throws, with a message saying so, when the run lost its lock to another run of its family, or its
    // fence row changed.
    void throw_if_taken() const;

    // The error of the last try to reach the store when the run gave up waiting for it (the
    // remaining segments failed with it); none while it has not.
    std::optional<std::string> gave_up_with() const;

  private:
    enum class State { Running, StoreAway, Taken };
    bool recover(const std::string& reason);
    std::string why_not_retaken(sqlkit::AdvisoryLock::Retake retaken) const;

    std::string family_, table_;
    spdlog::logger& log_;
    double budget_seconds_;
    std::unique_ptr<sqlkit::AdvisoryLock> lock_;
    std::vector<sqlkit::Engine*> engines_;
    std::mutex recovery_;       // one recovery at a time
    mutable std::mutex mutex_;  // guards the members below
    State state_ = State::Running;
    std::string message_;
    size_t recoveries_ = 0;
};

// Takes the lock of a run's label family on the store (see RunLock).
std::unique_ptr<RunLock> lock_run(sqlkit::Engine& store, const std::string& family, const Json& schema,
                                  spdlog::logger& log);

// True for an error of the database or of the connection to it (not for bad data or settings).
bool database_error(const std::exception& e);

// The segments of one run that failed for a database error, and the reason to report for them.
struct DatabaseFailures {
    size_t count = 0;
    // The first reason that carries the server's own account (libpq's "FATAL:" or "ERROR:"), else
    // the first.
    std::string reason;

    // Counts one more failed segment with its reason.
    void note(const std::string& reason);
};

// Ends a run of which `failures.count` out of `num_segments` segments failed for a database error:
// logs and throws an error that names the store (and the upload database when it is another) and
// the reason: the one that the run gave up waiting for the store with, when it did (the segment that
// lost the connection may have seen only libpqxx's "not connected"), else the kept one.
[[noreturn]] void fail_for_database_errors(const DatabaseFailures& failures, const RunLock& run_lock,
                                           size_t num_segments, const sqlkit::ConnSettings& store,
                                           const sqlkit::ConnSettings& upload, spdlog::logger& log);

// The segments of one run that were attempted and failed (for any reason), and the first error.
struct SegmentFailures {
    size_t count = 0;
    std::string first;

    void note(const std::string& error);
};

// Ends a run in which every segment that it attempted failed (`failures.count` of them, none of the
// segments forecast, `processed` being 0): logs and throws an error with the first one. Skipped
// segments are not attempted; a run that attempted none, or forecast one, goes on.
void fail_if_every_attempt_failed(const SegmentFailures& failures, size_t processed, spdlog::logger& log);

}  // namespace pipelines::runguard
