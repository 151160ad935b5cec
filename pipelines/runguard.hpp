// What every forecasting run (the four standard runs and the daily run) does around its segments:
// checks the settings that it reads before anything changes the store, holds the run's lock on its
// label family, and ends with a non-zero status a run whose segments failed for a database error or
// whose every attempted segment failed. Reads no segment and writes no row.
#pragma once

#include <memory>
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
// MaterialDistributionDuration (a whole number of years from 1, its window counted back from the
// reference day starting at FIRST_DAY at the earliest, when the segments are material groups), the
// "Lead Time" of each LeadTimePerLocation entry and each expiry (numbers of days, at most the
// calendar's span either way), and the presence of each of `flags`. The reference day is EndDate, or
// today without it. The first bad value raises an error that names its key.
void check_run_settings(const Json& schema, const std::vector<Horizon>& horizons,
                        const std::vector<std::string>& flags);

// A sales office whose lead time a run will look up, with the first segment that looks it up.
struct OfficeUse {
    std::string office;
    std::string segment;  // printed
};

// Checks that LeadTimePerLocation has an entry for each office of `uses`; the first without one
// raises an error naming the office and its segment.
void check_lead_times(const Json& schema, const std::vector<OfficeUse>& uses);

// The advisory-lock key of the runs that write one label family ("Weekly", "Daily", ...) into a table.
std::string run_lock_key(const std::string& family, const std::string& table);

// Takes the lock of a run's label family on the store and holds it while the result lives. A run
// of the same family that holds it already is waited for; the wait is logged at info level as
// "Waiting for the other <family> run to finish with table <table>.". Runs of other families are
// not held up.
std::unique_ptr<sqlkit::AdvisoryLock> lock_run(sqlkit::Engine& store, const std::string& family, const Json& schema,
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
// the kept reason.
[[noreturn]] void fail_for_database_errors(const DatabaseFailures& failures, size_t num_segments,
                                           const sqlkit::ConnSettings& store, const sqlkit::ConnSettings& upload,
                                           spdlog::logger& log);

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
