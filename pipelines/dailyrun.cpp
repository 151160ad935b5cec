/*
 * Runs the daily forecast over all segments. run_diurnalrun checks settings, locks the run, loads
 * and checks segments, and optionally deletes old Daily labels; run_segments then hands each
 * segment row to a worker pool and gathers the records. Each worker call builds a Segment that
 * carries state through five stages in fixed order: filter checks and dates, daily history
 * uploads, weekly carton and kilogram forecasts, weekly-to-daily conversion with optional sales
 * subtraction, and enriched daily uploads with the frozen update. The smoothed history that marks
 * the segment up to date is stored last. A stage returns a Skip to end a segment without error; an
 * exception becomes a failure record, possibly after a retry.
 */
#include "pipelines/dailyrun.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "Models/prophet/tunevault.hpp"
#include "Models/registry.hpp"
#include "config/log_config.hpp"
#include "db/transactions.hpp"
#include "db/upload.hpp"
#include "forecast/enrichment.hpp"
#include "pipelines/runcore.hpp"
#include "pipelines/runguard.hpp"
#include "pipelines/workpool.hpp"
#include "utils/facade.hpp"

namespace pipelines::dailyrun {

using frame::Column;
using frame::Date;
using frame::Frame;
using frame::Timestamp;

// The steps of a success record, in this order. Each must have a timing in Segment::steps by the
// end, since the record reads every one with at().
const std::vector<std::string> STEP_NAMES = {
    "get_date_range",          "get_car_demand",        "history_future_upload",
    "generate_car_forecast",   "get_kg_demand",         "generate_kg_forecast",
    "merge_forecasts",         "weekly_distribution",   "weekly_to_daily_conversion",
    "sales_subtraction",       "data_enrichment",       "material_distribution",
    "upload_running_forecast", "update_frozen_forecast"};

// Seconds since the epoch as a double; differences between two readings give step durations in
// seconds.
double wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

namespace rc = runcore;
namespace facade = utils::facade;
using db::transactions::CARTONS;
using db::transactions::CUSTOMER;
using db::transactions::KILOGRAMS;
using db::transactions::KPI_CARTONS;
using db::transactions::KPI_KILOGRAMS;
using db::transactions::OFFICE;
using db::transactions::VERSION;

// The daily labels: "Daily_" + kind + "_" + scope.
const std::string DAILY = "Daily";
std::string daily_label(const std::string& kind, const std::string& scope) {
    return rc::version_label(DAILY, kind, scope);
}

// ====================================================================== the segment worker

// A skip of the segment with its reason; the stage has logged its line.
struct Skip {
    std::string reason;
};

// Everything one call of the worker keeps: the values later stages read, the named values that a
// failure record reports, and the step timings.
struct Segment {
    // The run context is shared by reference with every worker, and a Segment only reads it.
    const DailyContext& ctx;
    std::shared_ptr<spdlog::logger> logger = config::log_config::get_logger(LOGGER_NAME);
    int64_t index = 0;
    std::map<std::string, Json> state;  // code-point order of the names
    // Step name to seconds. finish writes these entries, and the success record reads them through
    // STEP_NAMES.
    Json steps = Json::object();
    std::string step = "start";  // where the segment is, for the error trace

    // Empty until check_segment builds the filter; until then filter_printed shows "Unknown".
    std::optional<FilterDict> filter;
    // A copy of the filter taken once the up-to-date probe passes. Enrichment reads and the frozen
    // update use this copy.
    FilterDict main_filter;
    std::string date_column, version_prefix;
    Date start_date, end_date;
    Date reference_end;                  // EndDate, or the segment's last data date
    std::optional<Date> last_data_date;  // the segment's last data date, once read
    Timestamp split_date;
    size_t rows_to_store = 0;  // rows with cartons handed to the store writer so far
    Frame weekly_car_train;
    // The newest ds of the weekly carton training part, compared with the latest stored
    // Demand_Corrected date to detect a segment with no new data.
    std::optional<Timestamp> max_training_date;
    Frame daily_corrected;  // enriched smoothed training history, stored after the forecast
    std::optional<forecast::enrichment::SegmentColumns> columns;  // read once, set on every enriched frame
    Frame weekly_forecast;
    Frame daily_forecast;

    explicit Segment(const DailyContext& context) : ctx(context) {}
    const Json& schema() const { return ctx.schema; }
    sqlkit::Engine& engine() const { return ctx.engine; }
    std::string filter_printed() const { return filter ? rc::print_filter(*filter) : "Unknown"; }

    // A later keep under the same name replaces the earlier value; for example, the filter loop
    // leaves only the last key and value.
    void keep(const std::string& name, Json value) { state[name] = std::move(value); }
    // Starts a timed step: records its start reading under `start_name` and returns it.
    double start(const std::string& step_name, const std::string& start_name) {
        // step is set first, so an exception inside the step is traced to it.
        step = step_name;
        const double now = wall_clock();
        keep(start_name, now);
        return now;
    }
    // Overwrites any earlier timing of the same step; store_corrected_history adds to its step
    // instead of calling this.
    void finish(const std::string& step_name, double started) { steps[step_name] = wall_clock() - started; }
    // Logs the full message at the moment of skipping, so the record only needs the short reason.
    Skip skip(const std::string& reason, const std::string& message) {
        logger->info(message);
        return Skip{reason};
    }
};

// A missing column is a KeyError, while a null cell is simply absent. A non-null cell is turned
// into text whatever its type.
std::optional<std::string> cell(const SegmentRow& row, const std::string& column) {
    if (!row.table.has(column)) throw jsonio::KeyError(fmt::format("the segment row has no column '{}'", column));
    const Column& c = row.table.col(column);
    if (c.is_null(row.position)) return std::nullopt;
    return frame::to_text(c.get(row.position));
}

// Compares the text form of each non-null cell in a linear scan. A whitelist without the customer
// column is an error.
bool on_whitelist(const frame::Frame& whitelist, const std::string& customer) {
    if (!whitelist.has(CUSTOMER)) throw jsonio::KeyError("the customers whitelist has no column 'Customer'");
    const Column& c = whitelist.col(CUSTOMER);
    for (size_t r = 0; r < whitelist.rows(); ++r)
        if (!c.is_null(r) && frame::to_text(c.get(r)) == customer) return true;
    return false;
}

// The filter is a sequence of key-value pairs here, so the key is searched linearly.
bool has_key(const FilterDict& filter, const std::string& key) {
    return std::any_of(filter.begin(), filter.end(), [&](const auto& e) { return e.first == key; });
}

Frame rows_where(const Frame& f, const std::string& column, const std::function<bool(Timestamp)>& test) {
    const Column& ds = f.col(column);
    frame::Mask keep(f.rows());
    // Null timestamps never pass. The kept rows are renumbered from 0 below.
    for (size_t r = 0; r < f.rows(); ++r) keep[r] = !ds.is_null(r) && test(ds.ts(r));
    Frame out = f.filter(keep);
    out.reset_index();
    return out;
}

// Nulls are ignored, so an empty or all-null series gives no value.
std::optional<Timestamp> latest(const Frame& series) {
    const Column& ds = series.col("ds");
    std::optional<Timestamp> newest;
    for (size_t r = 0; r < series.rows(); ++r)
        if (!ds.is_null(r) && (!newest || ds.ts(r) > *newest)) newest = ds.ts(r);
    return newest;
}

// Only y is replaced by its smoothed form; the other columns are copied unchanged.
Frame smoothed(const Frame& series) {
    Frame out = series;
    out.set("y", rc::_smooth(series.col("y")));
    return out;
}

// The actuals frame: `ds`, cartons and kilograms of the two parts, outer-merged on `ds`.
Frame actuals(const Frame& car, const Frame& kg) {
    // The outer merge keeps a day that has only cartons or only kilograms, with the other quantity
    // empty. Sorting afterwards restores date order.
    Frame out = frame::merge(car.select({"ds", "y"}).rename({{"y", CARTONS}}),
                             kg.select({"ds", "y"}).rename({{"y", KILOGRAMS}}), {"ds"}, frame::How::Outer);
    out = out.sort_by({"ds"});
    out.reset_index();
    return out;
}

// Both flags are read from the schema on each call, so each stage reads them directly.
bool sales_subtraction_on(const Json& schema) { return jsonio::truthy(jsonio::at(schema, "SalesSubtraction")); }
bool forecast_kg_on(const Json& schema) { return jsonio::truthy(jsonio::at(schema, "ForecastKG")); }

// ---------------------------------------------------------------------- stage 1: checks and dates

std::optional<Skip> check_segment(Segment& s, const SegmentRow& row) {
    const DailyContext& ctx = s.ctx;
    // Each derived value is recorded with keep as soon as it is known, so a later failure reports
    // it in its state.
    s.date_column = jsonio::as_string(jsonio::at_path(s.schema(), {"Segmentation", "date_column"}),
                                      "'Segmentation' > 'date_column'");
    s.keep("date_column", s.date_column);
    const std::string seg_col = ctx.segment_col;
    std::string seg_suffix = seg_col;
    // Every space is removed; for example, "Material Group" gives "MaterialGroup".
    std::erase(seg_suffix, ' ');
    const std::string cust_ver = rc::customer_version(seg_col), loc_ver = rc::location_version(seg_col);
    s.keep("seg_col", seg_col);
    s.keep("seg_suffix", seg_suffix);
    s.keep("cust_ver", cust_ver);
    s.keep("loc_ver", loc_ver);

    s.filter.emplace();
    FilterDict& filter = *s.filter;
    // The customer enters the filter when it is on the whitelist or when WhitelistCustomers is
    // off. Otherwise the segment can still go on with its office.
    if (auto customer = cell(row, CUSTOMER)) {
        if (on_whitelist(ctx.customers_whitelist, *customer) ||
            !jsonio::truthy(jsonio::at(s.schema(), "WhitelistCustomers")))
            filter.emplace_back(CUSTOMER, *customer);
    }
    if (auto segment = cell(row, seg_col)) filter.emplace_back(seg_col, *segment);
    if (auto office = cell(row, OFFICE)) filter.emplace_back(OFFICE, *office);

    // The segment value must come with a customer or an office. When both pairs are present, the
    // customer pair decides the version prefix.
    const bool customer_pair = has_key(filter, CUSTOMER) && has_key(filter, seg_col);
    const bool office_pair = has_key(filter, OFFICE) && has_key(filter, seg_col);
    if (!customer_pair && !office_pair)
        return s.skip("invalid_combination",
                      fmt::format("Skipping segment {}: no valid pairing found \u2014 segment must have either "
                                  "(Customer + {}) or (Sales Office + {}), but Customer was absent from the "
                                  "whitelist or null and no Sales Office was present.",
                                  rc::print_filter(filter), seg_col, seg_col));
    s.version_prefix = customer_pair ? cust_ver : loc_ver;
    s.keep("version_prefix", s.version_prefix);

    // Checked after the pairing, so an empty value skips with the reason "missing_" followed by
    // its key name.
    for (const auto& [key, value] : filter) {
        s.keep("key", key);
        s.keep("value", value);
        if (value.empty())
            return s.skip("missing_" + key,
                          fmt::format("Skipping segment {}: field '{}' is an empty string \u2014 cannot build a "
                                      "valid database query filter.",
                                      rc::print_filter(filter), key));
    }
    return std::nullopt;
}

// The skip of a segment whose training parts have fewer than two periods.
Skip too_little_history(Segment& s, size_t weekly_points, size_t daily_points) {
    return s.skip("insufficient_data",
                  fmt::format("Skipping segment {}: not enough historical data \u2014 weekly training split has "
                              "{} point(s) and daily has {} point(s), need at least 2 in each to fit a model.",
                              rc::print_filter(*s.filter), weekly_points, daily_points));
}

std::optional<Skip> date_range_and_probe(Segment& s) {
    const DailyContext& ctx = s.ctx;
    const FilterDict& filter = *s.filter;
    const double date_range_start = s.start("get_date_range", "date_range_start");
    // The end-date reader is a lambda, so the segment's last data date is read only if
    // history_window calls it. The value is kept in last_data_date for sales_reference_day.
    const rc::HistoryWindow window = rc::history_window(
        s.schema(), facade::get_start_date(s.schema(), s.engine(), filter),
        [&] { return *(s.last_data_date = facade::get_end_date(s.schema(), s.engine(), filter)); }, ctx.time_agg, true);
    s.reference_end = window.reference;
    s.finish("get_date_range", date_range_start);
    // An empty window skips as too little history, with zero points for both parts; its date-range
    // timing is already recorded.
    if (window.empty()) return too_little_history(s, 0, 0);

    s.start_date = window.start;
    s.end_date = window.end;
    // Training rows are those on or before midnight of end_date; later rows form the test part.
    s.split_date = Timestamp::from_date(s.end_date);

    const double car_demand_start = s.start("get_car_demand", "car_demand_start");
    const Frame weekly =
        rc::from_start(facade::get_historical_demand(s.schema(), s.engine(), filter, Timestamp::from_date(s.start_date),
                                                     std::nullopt, CARTONS, ctx.time_agg),
                       s.start_date);
    s.weekly_car_train = rows_where(weekly, "ds", [&](Timestamp t) { return t <= s.split_date; });
    s.max_training_date = latest(s.weekly_car_train);
    const FilterDict probe_filter = filter;
    const auto stored = facade::get_latest_date1(s.schema(), s.engine(), probe_filter,
                                                 daily_label("Demand_Corrected", s.version_prefix));
    // Skips only when both dates exist and are equal; a segment never stored, or one with no
    // weekly training rows, goes on.
    if (s.max_training_date && stored && Timestamp::from_date(*stored) == *s.max_training_date)
        return s.skip("calculated before",
                      fmt::format("Skipping segment {}: forecast is already up-to-date \u2014 last training date {} "
                                  "matches the latest uploaded forecast, no new data since last run.",
                                  rc::print_filter(filter), s.max_training_date->date().str()));
    // Not reached on the up-to-date skip. Skip records carry no step timings, so nothing is lost
    // there.
    s.finish("get_car_demand", car_demand_start);
    s.main_filter = filter;
    return std::nullopt;
}

// ---------------------------------------------------------------------- stage 2: daily history

// The enrichment of a frame for the label kind `kind`, held to the rule that a segment stores
// something; the segment's descriptive columns are read once and set on each of its frames.
Frame enriched(Segment& s, const Frame& demand, const std::string& kind) {
    // The first call reads the descriptive columns over start_date to split_date with main_filter;
    // later calls reuse them.
    if (!s.columns)
        s.columns = forecast::enrichment::read_segment_columns(s.schema(), s.engine(), s.main_filter,
                                                               Timestamp::from_date(s.start_date), s.split_date);
    // ds is renamed first, so enrich_with sees the store's date column.
    const Frame out = forecast::enrichment::enrich_with(demand.rename({{"ds", s.date_column}}), s.schema(), *s.columns,
                                                        s.date_column);
    rc::checked_enrichment(demand, out, daily_label(kind, s.version_prefix), s.end_date);
    return out;
}

void upload_history(Segment& s, const Frame& rows, const std::string& kind) {
    // Adds the rows holding cartons to rows_to_store, which require_rows_stored checks once all of
    // the segment's uploads are done.
    s.rows_to_store += db::upload::_rows_with_cartons(rows);
    facade::upload_demand(rows, s.schema(), s.ctx.upload_engine, daily_label(kind, s.version_prefix));
}

std::optional<Skip> daily_history(Segment& s) {
    const double history_upload_start = s.start("history_future_upload", "history_upload_start");
    const FilterDict& filter = *s.filter;
    // Each quantity is read daily from start_date and split at split_date. The result is train,
    // test, smoothed train and smoothed test, in that order, and the indexes below rely on it.
    auto parts = [&](const std::string& quantity) {
        const Frame daily = rc::from_start(
            facade::get_historical_demand(s.schema(), s.engine(), filter, Timestamp::from_date(s.start_date),
                                          std::nullopt, quantity, "D")
                .select({"ds", "y"}),
            s.start_date);
        Frame train = rows_where(daily, "ds", [&](Timestamp t) { return t <= s.split_date; });
        Frame test = rows_where(daily, "ds", [&](Timestamp t) { return t > s.split_date; });
        return std::array<Frame, 4>{train, test, smoothed(train), smoothed(test)};
    };
    const auto car = parts(CARTONS);
    const auto kg = parts(KILOGRAMS);

    // Only the unsmoothed training part decides whether there is enough daily history.
    const Frame plain_train = actuals(car[0], kg[0]);
    // Both the weekly carton training part and the daily training days need at least two rows; one
    // weekly row skips with counts 1 and the daily count.
    if (s.weekly_car_train.rows() < 2 || plain_train.rows() < 2)
        return too_little_history(s, s.weekly_car_train.rows(), plain_train.rows());

    // The whole training part goes up on every run; the smoothed copy is the up-to-date mark of the
    // segment, so it is stored only once the segment's forecast is (see store_corrected_history).
    upload_history(s, enriched(s, plain_train, "Demand"), "Demand");
    s.daily_corrected = enriched(s, actuals(car[2], kg[2]), "Demand_Corrected");
    // The test parts go up as they are, after the plain training part and before the forecast
    // stages.
    upload_history(s, enriched(s, actuals(car[1], kg[1]), "Test"), "Test");
    upload_history(s, enriched(s, actuals(car[3], kg[3]), "Test_Corrected"), "Test_Corrected");
    s.finish("history_future_upload", history_upload_start);
    return std::nullopt;
}

void store_corrected_history(Segment& s) {
    // The time is added to the history_future_upload step, so that step's total includes this late
    // upload.
    s.step = "history_future_upload";
    const double started = wall_clock();
    upload_history(s, s.daily_corrected, "Demand_Corrected");
    // get<double> needs the earlier timing, which daily_history always records before this
    // function runs.
    s.steps["history_future_upload"] = s.steps["history_future_upload"].get<double>() + (wall_clock() - started);
}

// ---------------------------------------------------------------------- stage 3: weekly forecast

// The generator's forecast of a training part, smoothed as the standard run smooths it for the model,
// with the stored parameters of its key.
Frame weekly_forecast(Segment& s, const Frame& train, const std::string& quantity, const std::string& key_name) {
    const DailyContext& ctx = s.ctx;
    // The key is built from the filter, time_agg and quantity code, so a segment's carton and
    // kilogram forecasts have separate cached parameters.
    const std::string key = rc::model_parameter_key(*s.filter, ctx.time_agg, quantity);
    s.keep(key_name, key);
    Json params = nullptr;
    // Looked up only for adapters that support parameters; null means none are cached, and the
    // model fits its own.
    if (ctx.adapter.supports_params()) params = Models::prophet::tunevault::get_model_parameters(key);
    // Trains on the series as the standard run smooths it for the model, with end_date as the end
    // of training. Parameters are asked for so that new ones can be cached.
    auto [forecast, new_params] = facade::generate_forecast(s.schema(), rc::_smoothed_for_model(train), s.end_date,
                                                            ctx.running_horizon, ctx.time_agg, true, params);
    // Uploads newly fitted parameters only when nothing was cached, so a cached mapping is never
    // overwritten here.
    if (ctx.adapter.supports_params() && params.is_null())
        Models::prophet::tunevault::upload_model_parameters(key, new_params);
    return forecast;
}

// Any negative value becomes 0, and kpi is set to 0.0 on every row.
void clip_and_score(Frame& forecast) {
    std::vector<double> y = forecast.col("y").to_doubles();
    for (double& v : y)
        if (v < 0) v = 0;
    forecast.set("y", Column::floats(std::move(y)));
    forecast.set_constant("kpi", 0.0);
}

void weekly_forecasts(Segment& s) {
    const DailyContext& ctx = s.ctx;
    const double car_forecast_start = s.start("generate_car_forecast", "car_forecast_start");
    Frame car = weekly_forecast(s, s.weekly_car_train, "CAR", "car_key");
    s.finish("generate_car_forecast", car_forecast_start);
    // Fails here if the carton forecast lacks its label column, before the merge drops that
    // column.
    car.col(VERSION);  // the carton forecast must carry its label column
    clip_and_score(car);

    const double kg_demand_start = s.start("get_kg_demand", "kg_demand_start");
    // Stays empty when ForecastKG is off. The kilogram step is still timed so that its name has an
    // entry.
    Frame kg_train;
    if (forecast_kg_on(s.schema())) {
        const Frame weekly = rc::from_start(
            facade::get_historical_demand(s.schema(), s.engine(), *s.filter, Timestamp::from_date(s.start_date),
                                          std::nullopt, KILOGRAMS, ctx.time_agg),
            s.start_date);
        kg_train = rows_where(weekly, "ds", [&](Timestamp t) { return t <= s.split_date; });
    }
    s.finish("get_kg_demand", kg_demand_start);

    const double kg_forecast_start = s.start("generate_kg_forecast", "kg_forecast_start");
    // With ForecastKG off, the kilogram forecast is a copy of the carton forecast, so both
    // quantities hold the same y.
    Frame kg = car;
    if (forecast_kg_on(s.schema())) {
        kg = weekly_forecast(s, kg_train, "KG", "kg_key");
        kg.set_constant("kpi", 0.0);
    }
    s.finish("generate_kg_forecast", kg_forecast_start);
    clip_and_score(kg);

    const double merge_start = s.start("merge_forecasts", "merge_start");
    // The label column is dropped from the carton side only, so the merge does not get it from
    // both sides.
    const Frame car_side = car.rename({{"y", CARTONS}, {"kpi", KPI_CARTONS}}).drop({VERSION});
    const Frame kg_side = kg.rename({{"y", KILOGRAMS}, {"kpi", KPI_KILOGRAMS}});
    // The outer merge on ds keeps weeks present on either side, and sorting restores date order.
    s.weekly_forecast = frame::merge(car_side, kg_side, {"ds"}, frame::How::Outer).sort_by({"ds"});
    s.weekly_forecast.reset_index();
    s.finish("merge_forecasts", merge_start);
}

// ---------------------------------------------------------------------- stage 4: weekly to daily

// Fridays from end_date through the last forecast week, so that every forecast week has shares.
int distribution_weeks(const Segment& s) {
    // Starts from the running horizon in weeks.
    int weeks = int(jsonio::as_int(s.ctx.running_horizon, "'WeeklyHorizon' > 'Running'"));
    if (auto last = latest(s.weekly_forecast)) {
        // Widens the count to reach the last forecast week. With split 2024-05-03 and a last week
        // of 2024-07-26 there are 84 days, so 84 / 7 + 1 = 13 weeks, or the horizon if larger.
        const int64_t days = (last->us - s.split_date.us) / frame::US_PER_DAY;
        weeks = std::max<int>(weeks, int(days / 7) + 1);
    }
    return weeks;
}

// Adds only the selected rows and skips NaN, so an empty selection gives 0.
double sum_where(const Frame& f, const std::string& column, const frame::Mask& rows) {
    const std::vector<double> values = f.col(column).to_doubles();
    double total = 0;
    for (size_t r = 0; r < values.size(); ++r)
        if (rows[r] && !std::isnan(values[r])) total += values[r];
    return total;
}

// The reference day of the current-week sales adjustment: the segment's last day of actual sales,
// bounded by its reference end, and never before the last training day (a current week without
// sales so far has nothing to subtract).
Timestamp sales_reference_day(Segment& s) {
    // Read here only if history_window did not already read it.
    if (!s.last_data_date) s.last_data_date = facade::get_end_date(s.schema(), s.engine(), *s.filter);
    // For example, with end_date 05-03 and reference_end 05-08, last sales on 05-10 give 05-08 and
    // last sales on 04-30 give 05-03. clamp needs end_date no later than reference_end.
    return Timestamp::from_date(std::clamp(*s.last_data_date, s.end_date, s.reference_end));
}

// Scales the rest of the reference day's week so that it adds up to the week's forecast less the
// sales made so far in it; no day goes below zero, so a week whose sales so far exceed its forecast
// keeps those sales and forecasts nothing more.
void subtract_current_week_sales(Segment& s) {
    Frame& daily = s.daily_forecast;
    const Timestamp last_date = sales_reference_day(s);
    // The Friday that ends the reference day's week, and that week's Saturday start six days
    // before it.
    const Date week_end = frame::period_end(last_date.date(), "W-Fri");
    const Timestamp week_start_date = Timestamp::from_date(week_end.add_days(-6));
    const Timestamp week_end_date = Timestamp::from_date(week_end);
    const Column& ds = daily.col("ds");
    // The rest of the week is the days after the reference day, up to and including the Friday.
    frame::Mask rest(daily.rows());
    for (size_t r = 0; r < daily.rows(); ++r)
        rest[r] = !ds.is_null(r) && ds.ts(r) > last_date && ds.ts(r) <= week_end_date;
    const Column& weekly_ds = s.weekly_forecast.col("ds");
    frame::Mask that_week(s.weekly_forecast.rows());
    // The weekly forecast row of that week is the one labelled with its Friday.
    for (size_t r = 0; r < that_week.size(); ++r)
        that_week[r] = !weekly_ds.is_null(r) && weekly_ds.ts(r) == week_end_date;

    for (const auto& [column, suffix] :
         {std::pair{CARTONS, std::string("CAR")}, std::pair{KILOGRAMS, std::string("KG")}}) {
        // Actual sales from the week's first day through the reference day.
        const double sold =
            facade::get_sales_in_period(s.schema(), s.engine(), *s.filter, week_start_date, last_date, column);
        const double factor = sum_where(daily, column, rest);
        const double predicted = sum_where(s.weekly_forecast, column, that_week);
        s.keep("current_" + suffix + "_sales_sum", sold);
        s.keep("normalization_factor_" + suffix, factor);
        s.keep("predicted_weekly_" + suffix, predicted);
        // A zero sum covers both an empty rest and a rest forecast at 0, and it avoids a division
        // by zero.
        if (factor == 0) continue;  // nothing left to scale: the rest of the week stays as it is
        std::vector<double> values = daily.col(column).to_doubles();
        for (size_t r = 0; r < values.size(); ++r)
            if (rest[r]) values[r] = std::max(0.0, values[r] / factor * (predicted - sold));
        daily.set(column, Column::floats(std::move(values)));
    }
}

void daily_forecast(Segment& s) {
    const double weekly_dist_start = s.start("weekly_distribution", "weekly_dist_start");
    // The weekday history is read for cartons only.
    const Frame history = facade::get_weekly_historical_distribution(
        s.schema(), s.engine(), *s.filter, Timestamp::from_date(s.start_date), s.split_date, CARTONS);
    const Frame shares =
        facade::get_weekly_forecasted_distribution_total_average(s.split_date, history, distribution_weeks(s));
    s.finish("weekly_distribution", weekly_dist_start);

    const double daily_conv_start = s.start("weekly_to_daily_conversion", "daily_conv_start");
    s.daily_forecast = facade::weekly_to_daily_conversion(s.split_date, shares, s.weekly_forecast);
    s.finish("weekly_to_daily_conversion", daily_conv_start);

    const double sales_sub_start = s.start("sales_subtraction", "sales_sub_start");
    // The step is timed even when sales subtraction is off, so its name still has an entry.
    if (sales_subtraction_on(s.schema())) subtract_current_week_sales(s);
    s.finish("sales_subtraction", sales_sub_start);
}

// ---------------------------------------------------------------------- stage 5: daily uploads

void daily_uploads(Segment& s) {
    const DailyContext& ctx = s.ctx;
    const double enrichment_start = s.start("data_enrichment", "enrichment_start");
    // Enrichment also does the material spread for material-group segments, which is why the
    // material_distribution step is recorded as 0.
    const Frame daily = enriched(s, s.daily_forecast, "Running");
    s.finish("data_enrichment", enrichment_start);
    s.steps["material_distribution"] = 0;

    const double upload_start = s.start("upload_running_forecast", "upload_start");
    // The uploaded window runs from the day after split_date through DailyHorizon > Running days
    // later; a horizon of 14 keeps days 1 through 14.
    const Timestamp first_day = s.split_date.add_days(1);
    const Timestamp last_day =
        s.split_date.add_days(double(jsonio::as_int(ctx.daily_running_horizon, "'DailyHorizon' > 'Running'")));
    // Filtered on date_column because enrichment renamed ds.
    const Frame window = rows_where(daily, s.date_column, [&](Timestamp t) { return t >= first_day && t <= last_day; });
    s.rows_to_store += db::upload::_rows_with_cartons(window);
    facade::upload_forecasted_demand(window, s.schema(), ctx.upload_engine, daily_label("Running", s.version_prefix));
    s.finish("upload_running_forecast", upload_start);

    const double frozen_update_start = s.start("update_frozen_forecast", "frozen_update_start");
    // The frozen cadence of the daily run counts the weekly horizon in days.
    rc::_upload_frozen(window, s.schema(), ctx.upload_engine, s.engine(), s.main_filter, DAILY, s.version_prefix,
                       jsonio::as_int(ctx.running_horizon, "'WeeklyHorizon' > 'Running'"), 1, s.date_column);
    s.finish("update_frozen_forecast", frozen_update_start);
}

// ---------------------------------------------------------------------- records

Json base_record(const Segment& s, bool success) {
    // Every record, whether a success, a skip or a failure, carries these three fields, which the
    // gathering reads.
    Json record = Json::object();
    record["success"] = success;
    record["segment_index"] = s.index;
    record["segment_filter"] = s.filter_printed();
    return record;
}

// Tested in this order: out_of_range counts as KeyError, and an exception that runguard judges a
// database error is DatabaseError before the ValueError test.
std::string error_type_of(const std::exception& e) {
    if (dynamic_cast<const jsonio::KeyError*>(&e) || dynamic_cast<const std::out_of_range*>(&e)) return "KeyError";
    if (runguard::database_error(e)) return "DatabaseError";
    if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const jsonio::Error*>(&e)) return "ValueError";
    return "RuntimeError";
}

Json failure_record(Segment& s, const std::exception& e) {
    const std::string type = error_type_of(e);
    const std::string message = e.what();
    // The trace names only the step and the segment, not a call stack.
    const std::string trace = fmt::format("  in step {} of segment {}\n{}: {}", s.step, s.index, type, message);
    s.keep("error_trace", trace);
    s.logger->error("Error processing segment {}:", s.index);
    s.logger->error("Error type: {}", type);
    s.logger->error("Error message: {}", message);
    s.logger->error("Traceback:\n{}", trace);
    s.logger->error("Segment filter: {}", s.filter_printed());

    Json record = base_record(s, false);
    record["error_type"] = type;
    record["error_message"] = message;
    record["error_traceback"] = trace;
    Json state = Json::object();
    // The state map's sorted order carries into the record.
    for (const auto& [name, value] : s.state) state[name] = value;
    record["state"] = std::move(state);
    record["reason"] = "exception";
    return record;
}

}  // namespace

// One attempt of _process_segment; after a lost connection or lock the run's recovery decides
// whether the segment runs again from its start.
static Json attempt_segment(const SegmentRow& row, const DailyContext& ctx, runguard::RunLock* run_lock, int attempt) {
    Segment s{ctx};
    const double segment_start_time = wall_clock();
    // The segment index is the frame's index label at this row, not the row position.
    s.index = row.table.index().at(row.position);
    s.keep("time_agg", ctx.time_agg);
    s.keep("running_horizon", ctx.running_horizon);
    s.keep("daily_running_horizon", ctx.daily_running_horizon);
    s.keep("segment_col", ctx.segment_col);
    s.keep("customer_version", ctx.customer_version);
    s.keep("location_version", ctx.location_version);
    s.keep("num_segments", ctx.num_segments);
    s.keep("segment_start_time", segment_start_time);
    s.keep("segment_index", s.index);
    size_t recoveries_seen = 0;
    try {
        // The recovery count before the attempt lets recovered_after tell whether a recovery
        // happened during it.
        if (run_lock) recoveries_seen = run_lock->before_attempt();
        std::optional<Skip> skip = check_segment(s, row);
        if (!skip) skip = date_range_and_probe(s);
        if (!skip) skip = daily_history(s);
        // A skip record has no steps or total_time; report reads those fields only for successes.
        if (skip) {
            Json record = base_record(s, false);
            record["reason"] = skip->reason;
            return record;
        }
        weekly_forecasts(s);
        daily_forecast(s);
        daily_uploads(s);
        // Stored after all uploads succeed; if anything fails before this, the probe on the next
        // run finds no matching date and the segment is redone.
        store_corrected_history(s);
        // Fails the segment when none of its uploads handed a row with cartons to the writer.
        rc::require_rows_stored(s.rows_to_store);

        Json record = base_record(s, true);
        record["total_time"] = wall_clock() - segment_start_time;
        Json steps = Json::object();
        for (const auto& name : STEP_NAMES) steps[name] = s.steps.at(name);
        record["steps"] = std::move(steps);
        return record;
    } catch (const std::exception& e) {
        // A retry starts again with a fresh Segment, and the number of attempts is bounded by
        // SEGMENT_ATTEMPTS.
        if (run_lock && attempt < runguard::SEGMENT_ATTEMPTS && run_lock->recovered_after(e, recoveries_seen))
            return attempt_segment(row, ctx, run_lock, attempt + 1);
        return failure_record(s, e);
    }
}

Json _process_segment(const SegmentRow& row, const DailyContext& ctx, runguard::RunLock* run_lock) {
    return attempt_segment(row, ctx, run_lock, 1);
}

// ====================================================================== the run

namespace {

// A missing key gives the fallback text, and a non-text value is printed as JSON.
std::string text_field(const Json& record, const std::string& key, const std::string& missing) {
    if (!record.contains(key)) return missing;
    const Json& v = record.at(key);
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// Used only on the thread that drains the pool, so its counters and timings are changed from that
// one thread.
struct Gathering {
    const std::shared_ptr<spdlog::logger>& logger;
    int64_t num_segments;
    int max_workers;
    RunSummary summary;
    std::vector<Json> timings;  // successful records, in completion order
    int64_t completed = 0;

    // number is one-based. A failure with reason "exception" counts toward failures, and also
    // toward database failures when its type is DatabaseError. Every non-success raises skipped.
    void report(const Json& record, int64_t number) {
        if (record.at("success").get<bool>()) {
            const std::string filter = record.at("segment_filter").get<std::string>();
            const double total = record.at("total_time").get<double>();
            logger->info("Successfully processed segment {} out of {}: {}", number, num_segments, filter);
            logger->info("Time taken for segment {}: {:.2f} seconds", number, total);
            for (const auto& [step, duration] : record.at("steps").items())
                logger->info("  - Time for {}: {:.2f} seconds ({:.1f}%)", step, duration.get<double>(),
                             duration.get<double>() / total * 100);
            timings.push_back(record);
            ++summary.processed;
            return;
        }
        const std::string filter = record.at("segment_filter").get<std::string>();
        const std::string reason = text_field(record, "reason", "unknown");
        if (reason == "exception") {
            logger->error("Failed to process segment {} ({}): {}", number, filter,
                          text_field(record, "error_message", ""));
            if (text_field(record, "error_type", "") == "DatabaseError")
                summary.database_failures.note(text_field(record, "error_message", ""));
            summary.failures.note(text_field(record, "error_message", ""));
        } else
            logger->info("Skipped segment {} due to {}: {}", number, reason, filter);
        ++summary.skipped;
    }

    void progress() {
        // completed counts every record. The ETA uses the average time of successes only, shared
        // across the workers; an average of 30 s with 40 left and 4 workers gives 5.0 min.
        ++completed;
        if (timings.empty()) return;
        double sum = 0;
        for (const auto& r : timings) sum += r.at("total_time").get<double>();
        const double avg_s = sum / double(timings.size());
        const double eta_min = avg_s * double(num_segments - completed) / (max_workers * 60.0);
        logger->info("Progress: {}/{} | Avg: {:.1f}s/segment | ETA: {:.1f} min (parallel x{})", completed, num_segments,
                     avg_s, eta_min, max_workers);
    }

    void close(double overall_start_time) const {
        logger->info("Finished the daily pipeline");
        logger->info("Total execution time: {:.2f} seconds", wall_clock() - overall_start_time);
        logger->info("Segments processed: {} out of {}", summary.processed, num_segments);
        logger->info("Segments skipped: {}", summary.skipped);
        if (timings.empty()) return;
        double total = 0;
        for (const auto& r : timings) total += r.at("total_time").get<double>();
        const double avg_segment_time = total / double(timings.size());
        logger->info("Average time per segment: {:.2f} seconds", avg_segment_time);
        // Step averages take the first success's step names and skip any step missing from some
        // success record.
        for (const auto& [step, _] : timings.front().at("steps").items()) {
            if (!std::all_of(timings.begin(), timings.end(),
                             [&](const Json& r) { return r.at("steps").contains(step); }))
                continue;
            double sum = 0;
            for (const auto& r : timings) sum += r.at("steps").at(step).get<double>();
            const double avg_time = sum / double(timings.size());
            logger->info("Average time for {}: {:.2f} seconds ({:.1f}%)", step, avg_time,
                         avg_time / avg_segment_time * 100);
        }
        auto by_time = [](const Json& a, const Json& b) {
            return a.at("total_time").get<double>() < b.at("total_time").get<double>();
        };
        // Ties go to the record that finished first.
        const Json& slowest = *std::max_element(timings.begin(), timings.end(), by_time);
        const Json& fastest = *std::min_element(timings.begin(), timings.end(), by_time);
        for (const auto& [which, r] : {std::pair{"Slowest", &slowest}, std::pair{"Fastest", &fastest}})
            logger->info("{} segment: {} - {:.2f} seconds", which, r->at("segment_filter").get<std::string>(),
                         r->at("total_time").get<double>());
    }
};

}  // namespace

RunSummary run_segments(const frame::Frame& segments, int max_workers,
                        const std::function<Json(const SegmentRow&)>& process,
                        const std::shared_ptr<spdlog::logger>& logger, double overall_start_time) {
    Gathering g{logger, int64_t(segments.rows()), max_workers, {}, {}, 0};
    {
        // Each task runs process on one row position of the segments frame; outcomes arrive
        // through next() as they complete.
        workpool::CompletionPool<Json> pool(size_t(max_workers), segments.rows(), [&](size_t r) {
            return process(SegmentRow{segments, r});
        });
        while (auto outcome = pool.next()) {
            // Log numbers are the row's index label plus one, matching report's messages.
            const int64_t number = segments.index().at(outcome->item) + 1;
            try {
                // An exception while reading or reporting the outcome counts the segment as a
                // failure and a skip.
                g.report(outcome->get(), number);
            } catch (const std::exception& e) {
                logger->error("Error during segment {} processing: {}", number, e.what());
                g.summary.failures.note(e.what());
                ++g.summary.skipped;
            }
            // Progress advances for every outcome, reported or not.
            g.progress();
        }
    }
    // Called after the pool's scope has closed.
    g.close(overall_start_time);
    return g.summary;
}

// ====================================================================== start-up

namespace {

std::string value_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The reads of a daily segment that look up a lead time: the weekly carton history and the daily
// carton and kilogram histories from the window start on, then the carton sales and returns up to the
// window's end that the weekday distribution takes. The widest re-dating of the cartons is the weekly
// history's, of the kilograms the weekly one with ForecastKG and the daily one without.
rc::ReadPlan daily_reads(const Json& schema) {
    const std::string& weekly = db::transactions::WEEKLY_CODE;
    return {weekly,
            true,
            {{CARTONS}, {KILOGRAMS}, {CARTONS, false, true}, {CARTONS, true, true}},
            {{CARTONS, weekly}, {KILOGRAMS, forecast_kg_on(schema) ? weekly : "D"}}};
}

}  // namespace

RunSummary run_diurnalrun(const ConfigFactory& make_config) {
    namespace log_config = config::log_config;
    const auto logger = log_config::get_logger(LOGGER_NAME);
    logger->info("Starting the daily pipeline.");
    const double overall_start_time = wall_clock();

    const config::enginehub::DBConfig config = make_config();
    const Json& schema = config.get_schema();
    // The daily run always forecasts weekly periods that end on Friday.
    const std::string time_agg = "W-Fri";
    // Every setting is checked before the cleaning, so that a bad one deletes nothing.
    std::vector<std::string> flags = runguard::RUN_FLAGS;
    flags.push_back("SalesSubtraction");
    // The weekly horizon is checked against W-Fri and the daily horizon against days.
    runguard::check_run_settings(schema, {{"WeeklyHorizon", time_agg}, {"DailyHorizon", "D"}}, flags);
    runguard::check_daily_window(schema);
    const Json& model = jsonio::at(schema, "ForecastModel");
    logger->info("Using forecast model: {}", value_text(model));

    const std::string segment_col = jsonio::as_string(jsonio::at(schema, "SegmentColumn"), "'SegmentColumn'");
    const std::string customer_version = rc::customer_version(segment_col);
    const std::string location_version = rc::location_version(segment_col);
    if (segment_col == "Material")
        logger->info(
            "Segment granularity: individual Material \u2014 forecasts are at Material level, material "
            "distribution cross-merge is skipped.");
    else
        logger->info(
            "Segment granularity: Material Group \u2014 forecast will be distributed to individual "
            "materials via historical proportions.");

    const Json running_horizon = jsonio::at_path(schema, {"WeeklyHorizon", "Running"});
    const Json daily_running_horizon = jsonio::at_path(schema, {"DailyHorizon", "Running"});

    frame::Frame ignored_segments = rc::read_segment_list(rc::WEEKLY.ignored_segments_file, logger);
    // Counted only for the start message; the list itself goes into the context.
    const int64_t ignored_rows = int64_t(ignored_segments.rows());
    frame::Frame blacklist_segments = rc::read_segment_list(rc::BLACKLIST_FILE, logger);
    const frame::Frame customers_whitelist = rc::read_segment_list(rc::WHITELIST_FILE, logger);
    logger->info("Time taken for initialization: {:.2f} seconds", wall_clock() - overall_start_time);

    // Resolved before the cleaning, so that a model name the registry does not know deletes nothing.
    const Models::registry::AdapterPtr adapter = Models::registry::get_adapter(value_text(model));

    // Taken before anything is deleted or uploaded.
    const auto run_lock = runguard::lock_run(*config.get_engine(), DAILY, schema, *logger);
    // Guarded before the cleaning, so that an upload database without the fence table deletes nothing.
    run_lock->guard(*config.get_upload_engine());
    // Loaded before the cleaning, which deletes forecast labels only, so that what the segments will
    // read (lead times, shelf lives, the years of material shares) is checked before anything is deleted.
    const double segments_start_time = wall_clock();
    const frame::Frame segments = rc::_load_segments(schema, *config.get_engine(), ignored_segments, blacklist_segments,
                                                     segment_col, logger, customers_whitelist);
    logger->info("Total time taken for retrieving all segments: {:.2f} seconds", wall_clock() - segments_start_time);
    rc::check_attempted_reads(schema, *config.get_engine(), segments, segment_col, customers_whitelist,
                              daily_reads(schema), logger);
    // First deletes the Demand, Demand_Corrected, Test and Test_Corrected labels of both scopes
    // and the customer-scope Frozen label with keep false. Then it deletes the Running labels of
    // both scopes with keep true.
    if (jsonio::truthy(jsonio::at(schema, "clear_old_run"))) {
        const double clean_start_time = wall_clock();
        std::vector<std::string> old;
        for (const auto* scope : {&customer_version, &location_version})
            for (const char* kind : {"Demand", "Demand_Corrected", "Test", "Test_Corrected"})
                old.push_back(daily_label(kind, *scope));
        old.push_back(daily_label("Frozen", customer_version));
        const std::optional<std::vector<std::string>> first = old;
        const std::optional<std::vector<std::string>> running = std::vector<std::string>{
            daily_label("Running", customer_version), daily_label("Running", location_version)};
        // Wrapped so that run_and_log can call it with its arguments and log the step.
        auto clean = [](const Json& s, sqlkit::Engine& e, const std::optional<std::vector<std::string>>& l, bool keep) {
            facade::clean_forecast_version(s, e, l, keep);
        };
        log_config::run_and_log("cleaning old Daily data (Test and Demand versions).", logger, clean, schema,
                                *config.get_engine(), first, false);
        log_config::run_and_log("cleaning useless Daily data (Running version).", logger, clean, schema,
                                *config.get_engine(), running, true);
        logger->info("Total time taken for cleaning old forecasts: {:.2f} seconds", wall_clock() - clean_start_time);
    }

    const int max_workers = MAX_WORKERS;
    logger->info("Using ThreadPoolExecutor with {} workers for parallel segment processing", max_workers);
    // Engines sized to the worker count for the segment run; the configuration's own engines serve
    // the start-up reads and the cleaning.
    const auto [engine, upload_engine, source_engine] = config.get_parallel_engines(max_workers);
    logger->info("Created database engines with optimized connection pools (size: {})", max_workers);

    const int64_t num_segments = int64_t(segments.rows());
    logger->info("Start processing {} segments for daily forecast and ignoring {} ignored segments", num_segments,
                 ignored_rows);

    const DailyContext context{schema,           *engine,          *upload_engine,        ignored_segments,
                               time_agg,         running_horizon,  daily_running_horizon, segment_col,
                               customer_version, location_version, customers_whitelist,   *adapter,
                               num_segments};
    // Both new engines are guarded before any segment runs.
    run_lock->guard(*engine);
    run_lock->guard(*upload_engine);
    const RunSummary summary = run_segments(
        segments, max_workers, [&](const SegmentRow& row) { return _process_segment(row, context, run_lock.get()); },
        logger, overall_start_time);
    // The end checks run in this order: lock state, then database failures, then whether every
    // attempt failed.
    run_lock->throw_if_taken();
    if (summary.database_failures.count > 0)
        runguard::fail_for_database_errors(summary.database_failures, *run_lock, size_t(num_segments),
                                           engine->settings(), upload_engine->settings(), *logger);
    runguard::fail_if_every_attempt_failed(summary.failures, size_t(summary.processed), *logger);
    return summary;
}

}  // namespace pipelines::dailyrun
