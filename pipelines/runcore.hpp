// The standard forecasting run of one frequency (weekly, monthly, quarterly, yearly): segment table,
// version labels and their start-up cleaning, each segment's history window, forecast, frozen cadence
// and uploads. Writes the store only through the store writer; owns no table and no model.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "Models/registry.hpp"
#include "db/queries.hpp"
#include "frame/frame.hpp"
#include "jsonio/jsonio.hpp"
#include "pipelines/runguard.hpp"
#include "postprocess/postprocess.hpp"
#include "sqlkit/sqlkit.hpp"

namespace pipelines::runcore {

using Json = jsonio::Json;
using Logger = std::shared_ptr<spdlog::logger>;
using db::queries::FilterDict;

// Everything in which the four standard runs differ.
struct FrequencyConfig {
    std::string name;                   // heads every label of the run ("Weekly")
    std::string time_agg;               // period code of queries, forecasts and parameter keys
    std::string horizon_key;            // configuration section whose "Running" is the horizon
    int64_t frozen_days = 0;            // days one period counts for in the frozen cadence
    std::string ignored_segments_file;  // the frequency's ignored-segment list
    bool adjust_start_date = true;      // history starts after the period of the first data date
    bool apply_smoothing = false;       // the model trains on smoothed series
    bool upload_smoothed = false;       // smoothed history and test actuals are stored too
    bool clean_frozen = false;          // start-up cleaning also deletes the customer Frozen label
};

extern const FrequencyConfig WEEKLY;
extern const FrequencyConfig MONTHLY;
extern const FrequencyConfig QUARTERLY;
extern const FrequencyConfig YEARLY;

// Periods of the centred rolling mean of _smooth.
inline constexpr size_t WINDOW_SIZE = 3;

inline const std::string BLACKLIST_FILE = "Data/blacklist_segments.csv";
inline const std::string WHITELIST_FILE = "Data/customers_whitelist.csv";

// The program (and logger) name of a run: "hebdorun", "mensalrun", "trimrun", "annualrun"; the
// lower-cased frequency name for any other description.
std::string program_name(const FrequencyConfig& freq_config);

// A segment list under Data/: every field read as text, only an empty field null, a byte-order mark
// dropped; a line of blanks is skipped and a row short of fields reads the missing ones as null,
// each with a warning naming the file and line. A missing file is an error naming it.
frame::Frame read_segment_list(const std::string& path, const Logger& logger);

// The segment table: customer segments ("Customer", the segment column, "total_sales_kg") without
// null customer or segment value and without the pairs on the ignored-segment list or the
// blacklist (exact text), then the location segments ("Sales Office Desc. EN" added), unfiltered;
// rows numbered from 0. A list holding the segment column gains a "key" column.
frame::Frame _load_segments(const Json& schema, sqlkit::Engine& engine, frame::Frame& ignored_segments,
                            frame::Frame& blacklist_segments, const std::string& segment_col, const Logger& logger,
                            const std::optional<frame::Frame>& customers_whitelist = std::nullopt);

// Apply centered rolling mean, keeping edge values intact.
// Mean of each value and its two neighbours where all three are present; elsewhere the value itself
// (a null stays null). Always floating point; the input is not changed.
frame::Column _smooth(const frame::Column& series);

// The training part a model is given where the run smooths: `y` smoothed by `_smooth`, unless the
// part has periods without demand, which is handed over as it is. The centred mean would blur its
// empty periods and leaves the last period as it is, so the models, which follow the smoothed series
// closely, would forecast the last period: 0 for a customer who bought nothing in it.
frame::Frame _smoothed_for_model(const frame::Frame& train);

// ---- labels ----

// A frequency or label family as log lines write it ("Weekly" -> "weekly").
std::string lower(std::string s);

// "Customer_" or "Location_" followed by the segment column without its blanks.
std::string customer_version(const std::string& segment_col);
std::string location_version(const std::string& segment_col);
// freq + "_" + kind + "_" + version_prefix, kind one of Running, Frozen, Demand, Demand_Corrected,
// Test, Test_Corrected.
std::string version_label(const std::string& freq, const std::string& kind, const std::string& version_prefix);

// Deletes every Demand and Test label (plain and corrected) of both scopes, the customer Frozen label
// when the frequency cleans it, and the Running rows dated from the cutoff date on.
void _clean_old_versions(const Json& schema, sqlkit::Engine& engine, const FrequencyConfig& freq_config,
                         const std::string& customer_version, const std::string& location_version,
                         const Logger& logger);

// ---- segment identity ----

// One row of the segment table; null cells are absent.
struct SegmentRow {
    std::optional<std::string> customer;
    std::optional<std::string> segment;
    std::optional<std::string> sales_office;
};
SegmentRow segment_row(const frame::Frame& segments, size_t i, const std::string& segment_col);

// The filter of a segment that a run attempts: the customer when whitelisted (or whitelisting is
// off), the segment value, the sales office. None for a segment that the run skips at once: without a
// customer or an office beside its segment value, or with an empty value.
std::optional<FilterDict> attempted_filter(const SegmentRow& row, const Json& schema, const std::string& segment_col,
                                           const frame::Frame& customers_whitelist);

// ---- what the reads of a run will take, found at start-up ----

// One read of a segment's daily rows that looks up the lead time of the sales office most frequent on
// them (forecast::demand): the sales (or the returns) of a quantity from the start of the segment's
// history window, on to its last row or only up to the window's end.
struct OfficeRead {
    std::string quantity;
    bool returns = false;
    bool to_window_end = false;
};

// The returns of a quantity that a run's reads re-date with the lead time of the segment's office:
// those from the start of the history window on, except the ones that a demand series of the period
// code `cut_period` drops with its last period (forecast::demand::cut_applies).
struct RedatedReturns {
    std::string quantity;
    std::string cut_period;
};

// What the reads of one kind of run take: the period code and start of its history windows, its
// reads that look up a lead time, and the widest of its re-datings of each quantity.
struct ReadPlan {
    std::string time_agg;
    bool adjust_start = true;
    std::vector<OfficeRead> office_reads;
    std::vector<RedatedReturns> redated;
};

// The reads of a standard run of the frequency: the carton history (and the kilogram history with
// ForecastKG) from the window start on.
ReadPlan standard_reads(const Json& schema, const FrequencyConfig& freq_config);

// What the segments of the table that a run attempts will read, found as their reads will find it:
// each sales office whose lead time a read looks up (the most frequent office of the rows that read
// takes, the fallback office of the demand rules when none names one), with the first segment that
// looks it up and the returns that its segments re-date; and the earliest end of their history
// windows. Segments that the run skips at once, and those whose history window holds no period, read
// nothing.
runguard::SegmentReads segment_reads(const Json& schema, sqlkit::Engine& engine, const frame::Frame& segments,
                                     const std::string& segment_col, const frame::Frame& customers_whitelist,
                                     const ReadPlan& plan);

// Checks what the attempted segments will read (segment_reads) against the settings that their reads
// look up (runguard::check_segment_reads) as a logged task ("Started checking what the segments will
// read", "Finished ... in S seconds"); before it finishes it logs what it checked: the segments
// attempted and those with a history window, the reads that look up a lead time and the offices they
// look up, the days of returns re-dated and their years. The segments' rows are read once.
void check_attempted_reads(const Json& schema, sqlkit::Engine& engine, const frame::Frame& segments,
                           const std::string& segment_col, const frame::Frame& customers_whitelist,
                           const ReadPlan& plan, const Logger& logger);

// {'Customer': 'C100', 'Material Group': 'G7'}: the printed form of a filter in messages.
std::string print_filter(const FilterDict& filter_dict);

// "Customer=417 Material Group=MG01 W-Fri CAR": the key of a segment's stored hyper-parameters.
std::string model_parameter_key(const FilterDict& filter_dict, const std::string& time_agg,
                                const std::string& quantity);

// EndDate as "%Y-%m-%d" with one- or two-digit month and day and nothing after it.
frame::Date parse_end_date(const std::string& text);
// The first day of the period after the one holding `d`, and the last day of the period before it.
frame::Date next_period_start(frame::Date d, const std::string& time_agg);
frame::Date previous_period_end(frame::Date d, const std::string& time_agg);

// The history window of a segment: from `start` (the segment's first day, or with `adjust_start` the
// first day of the period after it) to `end`, the last day of the period before the one that holds
// the reference day: EndDate, or without it the segment's last day (`last`, called only then). A
// window that ends before it starts holds no training period: the segment is skipped before its
// history is read.
struct HistoryWindow {
    frame::Date start, end, reference;
    bool empty() const { return end < start; }
};
HistoryWindow history_window(const Json& schema, frame::Date first, const std::function<frame::Date()>& last,
                             const std::string& time_agg, bool adjust_start);

// ---- per segment ----

// The label kind that the up-to-date check probes: the smoothed history when the frequency stores
// it, else the plain one. A segment writes it after all its other labels, so that one that fails
// part-way is not taken for up to date by the next run.
std::string probe_kind(const FrequencyConfig& freq_config);

// The periods of a demand series from the segment's start date on (rows renumbered from 0): returns
// re-dated backwards can make periods before it, which belong to no history window.
frame::Frame from_start(const frame::Frame& series, frame::Date start_date);

// What both forecasting runs hold a segment to: it ends as a success only when it stored something.
struct NothingStored : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The rows with cartons of `enriched`, the enrichment of `demand` for the label `what`. Throws
// NothingStored, naming the cause, when `demand` has rows with cartons and the enrichment lost them
// all: no rows (no material shares in the window ending `share_window_end`) or none with a finite
// carton quantity.
size_t checked_enrichment(const frame::Frame& demand, const frame::Frame& enriched, const std::string& what,
                          frame::Date share_window_end);
// Throws NothingStored when a segment handed the store writer no row with cartons at all.
void require_rows_stored(size_t rows_to_store);

// Upload frozen forecast, respecting the configured update cadence.
// Everything when nothing is frozen for the segment yet; otherwise, once frozen_days x running_horizon
// days have passed since the latest frozen date, the rows dated after it.
void _upload_frozen(const frame::Frame& forecasted_demand, const Json& schema, sqlkit::Engine& upload_engine,
                    sqlkit::Engine& engine, const FilterDict& main_filter_dict, const std::string& freq_name,
                    const std::string& version_prefix, int64_t running_horizon, int64_t frozen_days,
                    const std::string& date_column);

// The whole work of one segment: filter, history window, forecast, uploads. True when it was
// forecast and uploaded; false when skipped or failed (each logged). A failure is also noted in
// `failures`, and one for a database error in `database_failures`, when they are given.
// With the run's lock given, a segment that lost its connection or the lock runs again from its
// start once the run has recovered (at most runguard::SEGMENT_ATTEMPTS times in all).
bool _process_segment(size_t i, const SegmentRow& row, const Json& schema, sqlkit::Engine& engine,
                      sqlkit::Engine& upload_engine, const std::string& segment_col,
                      const std::string& customer_version, const std::string& location_version,
                      const frame::Frame& customers_whitelist, const FrequencyConfig& freq_config,
                      int64_t running_horizon, const Models::registry::AdapterPtr& _adapter, size_t num_segments,
                      const Logger& logger, const std::optional<postprocess::Config>& pp_cfg = std::nullopt,
                      runguard::DatabaseFailures* database_failures = nullptr,
                      runguard::SegmentFailures* failures = nullptr, runguard::RunLock* run_lock = nullptr);

// One complete run of the frequency from the repository root.
void run_standard_pipeline(const FrequencyConfig& freq_config);

}  // namespace pipelines::runcore
