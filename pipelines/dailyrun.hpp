// The daily forecasting run (program diurnalrun): the per-segment worker that takes one segment from
// its checks through the weekly forecast to its daily labels, the four-thread run that reports the
// segments as they finish, and the start-up around them. Writes only the daily labels of the
// transactions table and the model-parameter store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "Models/base.hpp"
#include "config/enginehub.hpp"
#include "db/queries.hpp"
#include "frame/frame.hpp"
#include "jsonio/jsonio.hpp"
#include "pipelines/runguard.hpp"
#include "sqlkit/sqlkit.hpp"

namespace pipelines::dailyrun {

using Json = jsonio::Json;
using db::queries::FilterDict;

inline const std::string LOGGER_NAME = "diurnalrun";
inline constexpr int MAX_WORKERS = 4;

// The step names of a successful segment, in the order of its record.
extern const std::vector<std::string> STEP_NAMES;

// One row of the segment table: its values are read by column name; its label is the row's index label.
struct SegmentRow {
    const frame::Frame& table;
    size_t position;
};

// The values that every segment of a run shares.
struct DailyContext {
    const Json& schema;
    sqlkit::Engine& engine;         // every read
    sqlkit::Engine& upload_engine;  // every upload
    const frame::Frame& ignored_segments;
    std::string time_agg;
    Json running_horizon;        // weeks forecast; also the frozen cadence in days
    Json daily_running_horizon;  // days of the running window
    std::string segment_col;
    std::string customer_version;
    std::string location_version;
    const frame::Frame& customers_whitelist;
    const Models::base::ModelAdapter& adapter;
    int64_t num_segments;
};

// Runs one segment and returns its result record (ordered keys):
//   success:  success, segment_index, segment_filter, total_time, steps
//   skip:     success, segment_index, segment_filter, reason
//   failure:  success, segment_index, segment_filter, error_type, error_message, error_traceback, state,
//             reason ("exception")
// An ordinary error never leaves it: it logs five error lines and returns the failure record.
Json _process_segment(const SegmentRow& row, const DailyContext& context);

// ---- the run ----

// Counts of a finished run.
struct RunSummary {
    int64_t processed = 0;
    int64_t skipped = 0;
    // The failed segments (counted as skipped) whose error was the database's, with the reason.
    runguard::DatabaseFailures database_failures;
    // Every failed segment (counted as skipped), with the first error.
    runguard::SegmentFailures failures;
};

// Runs process(row) for every row of `segments` on `max_workers` threads, logs every segment as it
// finishes, a progress line once one has succeeded, and the closing summary.
RunSummary run_segments(const frame::Frame& segments, int max_workers,
                        const std::function<Json(const SegmentRow&)>& process,
                        const std::shared_ptr<spdlog::logger>& logger, double overall_start_time);

using ConfigFactory = std::function<config::enginehub::DBConfig()>;

// The whole daily run: start-up (configuration checked, lists under Data/, model adapter, the lock of
// the daily labels, segment table and the lead times of its offices, the cleaning of old daily
// labels, engines), then run_segments with the worker. `make_config` builds the configuration once
// the start line is logged. A run in which segments failed for a database error ends, after its
// summary, with an error naming the database; one in which every segment that it attempted failed,
// with its first error.
RunSummary run_diurnalrun(const ConfigFactory& make_config);

// Seconds of the wall clock, with a fractional part.
double wall_clock();

}  // namespace pipelines::dailyrun
