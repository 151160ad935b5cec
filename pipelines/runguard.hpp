// What every forecasting run (the four standard runs and the daily run) does around its segments:
// checks the settings that it reads before anything changes the store, holds the run's lock on its
// label family, and ends a run whose segments failed for a database error with a non-zero status.
// Reads no segment and writes no row.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "jsonio/jsonio.hpp"
#include "sqlkit/sqlkit.hpp"

namespace pipelines::runguard {

using Json = jsonio::Json;

// The flags every forecasting run reads (by their truth; only their presence is checked).
extern const std::vector<std::string> RUN_FLAGS;

// Checks every setting that a run reads, so that a bad one stops it before its start-up cleaning:
// "Running" of each section in horizon_keys (a whole number from 1), EndDate (false, or a date
// "%Y-%m-%d"), TransactionsTable > name, Segmentation > date_column ("Date1"), SegmentColumn,
// SegmentsLimit (false, or a whole number from 1), MaterialDistributionDuration (a whole number
// from 1, when the segments are material groups), LeadTimePerLocation and expiry (numbers), and
// the presence of each of `flags`. The first bad value raises an error that names its key.
void check_run_settings(const Json& schema, const std::vector<std::string>& horizon_keys,
                        const std::vector<std::string>& flags);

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

}  // namespace pipelines::runguard
