/*
 * Runs one forecasting frequency over every customer and location segment and stores its results.
 * run_standard_pipeline reads the segment lists, checks the settings and takes the run lock, loads
 * the segments and checks what they will read, and only then may clean stored versions before
 * forecasting each segment through _process_segment. For each segment attempt_segment builds its
 * filter, fixes the history window, splits the carton (and, with ForecastKG, kilogram) history at
 * the window end, skips a segment whose stored up-to-date mark matches, forecasts each quantity
 * and uploads running, frozen, test and training rows, the training rows last. Failures are noted
 * per segment, retried after a recovered connection or lock, and judged once every segment has had
 * its turn.
 */
#include "pipelines/runcore.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "Models/intermittent/intermittent.hpp"
#include "Models/prophet/tunevault.hpp"
#include "config/enginehub.hpp"
#include "config/log_config.hpp"
#include "db/transactions.hpp"
#include "db/upload.hpp"
#include "forecast/demand.hpp"
#include "forecast/enrichment.hpp"
#include "pipelines/runguard.hpp"
#include "utils/facade.hpp"

namespace pipelines::runcore {

namespace facade = utils::facade;

using frame::Column;
using frame::Date;
using frame::Frame;
using frame::Timestamp;
using jsonio::truthy;

const FrequencyConfig WEEKLY{"Weekly", "W-Fri", "WeeklyHorizon", 7, "Data/ignored_segments_weekly.csv", true, true,
                             true,     true};
const FrequencyConfig MONTHLY{"Monthly", "M", "MonthlyHorizon", 28, "Data/ignored_segments_monthly.csv"};
const FrequencyConfig QUARTERLY{"Quarterly", "Q", "QuarterlyHorizon", 88, "Data/ignored_segments_quarterly.csv", false};
const FrequencyConfig YEARLY{"Yearly", "Y", "YearlyHorizon", 365, "Data/ignored_segments_yearly.csv", false};

std::string lower(std::string s) {
    // Passing each byte through unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

namespace {

using db::transactions::CUSTOMER;
using db::transactions::OFFICE;
const std::string& CAR = db::transactions::CARTONS;
const std::string& KG = db::transactions::KILOGRAMS;
const std::string TOTAL_KG = "total_sales_kg";
const std::string KEY = "key";

// ---- segment table ----

std::optional<std::string> text_at(const Column& c, size_t r) {
    // A null cell gives none; any other value is turned into text, so numeric cells are compared
    // as text too.
    if (c.is_null(r)) return std::nullopt;
    return frame::to_text(c.get(r));
}

// customer + "_" + segment value per row; null when either is null.
Column match_keys(const Frame& f, const std::string& segment_col) {
    // Example: customer C1 with segment value G7 gives the key "C1_G7".
    const Column& customers = f.col(CUSTOMER);
    const Column& segments = f.col(segment_col);
    Column keys(frame::DType::Text);
    for (size_t r = 0; r < f.rows(); ++r) {
        auto customer = text_at(customers, r), segment = text_at(segments, r);
        if (customer && segment)
            keys.push(*customer + "_" + *segment);
        else
            keys.push_null();
    }
    return keys;
}

// Drops the customer rows whose key stands on the list; a list without the segment column is skipped
// with its warning.
void exclude_listed(Frame& customers, Frame& list, const std::string& list_name, const std::string& filter_name,
                    const std::string& segment_col, const Logger& logger) {
    // Without the segment column the list cannot be keyed, so it removes nothing and every
    // customer row stays.
    if (!list.has(segment_col)) {
        logger->warn("{} CSV missing column '{}' — skipping {} filter. Update CSV to match SegmentColumn='{}'.",
                     list_name, segment_col, filter_name, segment_col);
        return;
    }
    // The list's keys are built exactly as the customers' keys are, so the two compare as plain
    // text.
    list.set(KEY, match_keys(list, segment_col));
    std::set<std::string> listed;
    const Column& keys = list.col(KEY);
    for (size_t r = 0; r < list.rows(); ++r)
        if (!keys.is_null(r)) listed.insert(keys.text(r));
    const Column& own = customers.col(KEY);
    frame::Mask keep(customers.rows());
    // A customer row with a null key is always kept, since no listed key can match it.
    for (size_t r = 0; r < customers.rows(); ++r) keep[r] = own.is_null(r) || !listed.count(own.text(r));
    customers = customers.filter(keep);
}

frame::Mask not_null(const Column& c) {
    frame::Mask keep(c.size());
    for (size_t r = 0; r < c.size(); ++r) keep[r] = !c.is_null(r);
    return keep;
}

// An empty frame with the columns that the customer part is cut down to, so the concatenation
// still works when location segments are ignored.
Frame empty_location_part(const std::string& segment_col) {
    return frame::make_frame({{OFFICE, Column(frame::DType::Text)},
                              {segment_col, Column(frame::DType::Text)},
                              {TOTAL_KG, Column(frame::DType::Float64)}});
}

// ---- messages ----

// The quoted form of a text in messages: single quotes unless it holds a single quote and no double
// quote; backslashes, the quote in use and control characters escaped.
std::string quoted(const std::string& s) {
    // Double quotes are used only when the text holds a single quote and no double quote: x'y
    // shows as "x'y", while a text with both kinds keeps single quotes and escapes the single one.
    const char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
    std::string out(1, q);
    for (unsigned char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == q)
            out += std::string("\\") + char(q);
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\x{:02x}", c);
        else
            out += char(c);
    }
    return out + char(q);
}

// A configuration value as a message shows it: text as it is, whole-valued decimals with ".0".
std::string plain(const Json& v) {
    // Text is shown without quotes, booleans as True or False and null as None.
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_null()) return "None";
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Whole decimals below 1e16 keep one decimal place: 3.0 shows as "3.0" and 2.5 as "2.5";
        // larger or non-finite values fall back to the default formatting, and integers to the
        // JSON dump.
        if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < 1e16) return fmt::format("{:.1f}", d);
        return fmt::format("{}", d);
    }
    return v.dump();
}

std::string plain(double d) { return plain(Json(d)); }

// ---- history window ----

bool holds(const FilterDict& f, const std::string& column) {
    // The filter is an ordered list of column-value pairs, searched linearly by column.
    return std::any_of(f.begin(), f.end(), [&](const auto& e) { return e.first == column; });
}

bool on_whitelist(const Frame& whitelist, const std::string& customer) {
    const Column& c = whitelist.col(CUSTOMER);
    for (size_t r = 0; r < whitelist.rows(); ++r)
        if (!c.is_null(r) && frame::to_text(c.get(r)) == customer) return true;
    return false;
}

// Rows of a demand series on or before (train) or after the split, renumbered from 0.
Frame split_part(const Frame& series, const Timestamp& split_date, bool train) {
    const Column& ds = series.col("ds");
    frame::Mask keep(series.rows());
    // Comparing the test result with `train` puts rows on or before the split into the training
    // part and later rows into the test part, so each row lands in exactly one of them.
    for (size_t r = 0; r < series.rows(); ++r) keep[r] = (ds.ts(r) <= split_date) == train;
    Frame part = series.filter(keep);
    part.reset_index();
    return part;
}

Frame with_smoothed_y(const Frame& series) {
    Frame copy = series;
    copy.set("y", _smooth(series.col("y")));
    return copy;
}

}  // namespace

Frame _smoothed_for_model(const Frame& train) {
    // A series that has empty periods, as has_empty_periods judges it, reaches the model
    // unsmoothed; any other series gets its y smoothed.
    if (Models::intermittent::has_empty_periods(train.col("y").to_doubles())) return train;
    return with_smoothed_y(train);
}

namespace {

// ---- one segment's work ----

// What the steps of one segment share once its identity and history window are fixed.
struct Segment {
    const Json& schema;
    sqlkit::Engine& engine;
    sqlkit::Engine& upload_engine;
    const FrequencyConfig& freq_config;
    const Models::registry::AdapterPtr& adapter;
    const std::optional<postprocess::Config>& pp_cfg;
    const Logger& logger;
    int64_t running_horizon;
    std::string date_column;
    FilterDict filter_dict{};
    std::string version_prefix{};
    Date start_date{}, end_date{};
    Timestamp split_date{};
    // The segment's descriptive columns, read with the first frame enriched and set on every one.
    std::optional<forecast::enrichment::SegmentColumns> columns{};

    // Summed by enriched for every frame handed to the store, and checked by require_rows_stored
    // once all uploads are done.
    size_t rows_to_store = 0;  // rows with cartons handed to the store writer so far

    // Example: frequency Weekly, kind Running and prefix Customer_MaterialGroup give
    // "Weekly_Running_Customer_MaterialGroup".
    std::string label(const std::string& kind) const { return version_label(freq_config.name, kind, version_prefix); }
};

Frame history(const Segment& s, const std::string& target_column) {
    // The history is fetched from the window start with no end date, and from_start then drops any
    // row dated before that start or without a date.
    return from_start(
        facade::get_historical_demand(s.schema, s.engine, s.filter_dict, Timestamp::from_date(s.start_date),
                                      std::nullopt, target_column, s.freq_config.time_agg),
        s.start_date);
}

std::optional<forecast::demand::PriceCovariate> price_covariate(const Segment& s, const Frame& train) {
    const Json section = jsonio::get_or(s.schema, "PriceCovariate", Json::object());
    // Prices are fetched only when the PriceCovariate section's Enabled flag is truthy; any other
    // setting gives no covariate.
    if (!truthy(jsonio::get_or(section, "Enabled", false))) return std::nullopt;
    std::vector<Timestamp> ds;
    // The price series is asked for on exactly the training dates, so it lines up with the rows
    // the model trains on.
    for (size_t r = 0; r < train.rows(); ++r) ds.push_back(train.col("ds").ts(r));
    try {
        return forecast::demand::get_price_series(s.schema, s.engine, s.filter_dict, Timestamp::from_date(s.start_date),
                                                  Timestamp::from_date(s.end_date), s.freq_config.time_agg, ds);
    } catch (const std::exception& e) {
        // A failed price fetch is logged and the forecast goes on without prices instead of
        // failing the segment.
        s.logger->warn("Price covariate fetch failed for {}: {} — continuing without price.",
                       print_filter(s.filter_dict), e.what());
        return std::nullopt;
    }
}

// Sets every kpi of the forecast to the error of the first test period it covers (at most 100);
// without such a period, or with an error that is not a number, the kpi stays as it came.
void score(Frame& forecasted, const Frame& test) {
    const Column& fds = forecasted.col("ds");
    for (size_t t = 0; t < test.rows(); ++t)
        for (size_t f = 0; f < forecasted.rows(); ++f) {
            // The test rows are scanned in order, so the earliest test date that the forecast also
            // holds decides the kpi.
            if (fds.ts(f) != test.col("ds").ts(t)) continue;
            const double kpi =
                facade::mean_absolute_percentage_error(test.col("y").number(t), forecasted.col("y").number(f));
            if (!std::isnan(kpi)) forecasted.set_constant("kpi", std::min(kpi, 100.0));
            return;
        }
}

// The series the model trains on: as it is, or as `_smoothed_for_model` gives it where the frequency
// smooths.
Frame series_for_model(const Segment& s, const Frame& train) {
    return s.freq_config.apply_smoothing ? _smoothed_for_model(train) : train;
}

// The forecast of one quantity from its training part: stored parameters when the adapter takes
// them, post-processing against the unsmoothed history, clipping at zero, the score.
Frame forecast_quantity(const Segment& s, const Frame& train, const Frame& test, const std::string& quantity,
                        bool with_price) {
    const Frame train_for_forecast = series_for_model(s, train);
    std::optional<forecast::demand::PriceCovariate> price;
    if (with_price) price = price_covariate(s, train_for_forecast);
    // One key per filter, aggregation and quantity, so cartons and kilograms of a segment keep
    // separate parameters.
    const std::string key = model_parameter_key(s.filter_dict, s.freq_config.time_agg, quantity);
    Json params = nullptr;
    // Stored parameters are looked up only when the adapter takes them; otherwise params stays
    // null.
    if (s.adapter->supports_params()) params = Models::prophet::tunevault::get_model_parameters(key);
    auto [forecasted, new_params] = facade::generate_forecast(
        s.schema, train_for_forecast, s.split_date, Json(s.running_horizon), s.freq_config.time_agg, true, params,
        price ? std::optional(price->price_train) : std::nullopt,
        price ? std::optional(price->future_price) : std::nullopt);
    // Newly tuned parameters are stored only when the lookup gave null, so a key that already
    // holds parameters is not overwritten here.
    if (s.adapter->supports_params() && params.is_null())
        Models::prophet::tunevault::upload_model_parameters(key, new_params);
    // Post-processing compares the forecast with the unsmoothed training values, not with the
    // smoothed series the model saw.
    if (s.pp_cfg)
        forecasted.set("y", Column::floats(postprocess::apply_to_series(train.col("y").to_doubles(),
                                                                        forecasted.col("y").to_doubles(), s.pp_cfg)));
    std::vector<double> y = forecasted.col("y").to_doubles();
    // Clipping comes after post-processing, so no stored forecast value is below zero.
    for (double& v : y)
        if (v < 0) v = 0;
    forecasted.set("y", Column::floats(std::move(y)));
    // Scoring follows the clipping, so the kpi measures the values that are stored.
    score(forecasted, test);
    return forecasted;
}

// Cartons and kilograms side by side on every date of either, ascending.
Frame pair_merge(const Frame& car, const Frame& kg) {
    // A forecast frame is told apart from actuals by its kpi column.
    const bool forecast = car.has("kpi");
    Frame left = car.rename({{"y", CAR}, {"kpi", db::transactions::KPI_CARTONS}});
    // Only the cartons side of a forecast loses its version column, so the merged frame holds that
    // column once, from the kilograms side.
    if (forecast) left = left.drop({db::transactions::VERSION});
    Frame right = kg.rename({{"y", KG}, {"kpi", db::transactions::KPI_KILOGRAMS}});
    // The outer merge keeps a date found on either side; when ForecastKG is off both sides are the
    // same carton frame, so both quantity columns hold cartons.
    Frame merged = frame::merge(left, right, {"ds"}, frame::How::Outer).sort_by({"ds"});
    merged.reset_index();
    return merged;
}

Frame enriched(Segment& s, const Frame& f, const std::string& what) {
    // The segment's descriptive columns are read once, on the first frame, over the whole history
    // window, and reused for every later frame of the segment.
    if (!s.columns)
        s.columns = forecast::enrichment::read_segment_columns(
            s.schema, s.engine, s.filter_dict, Timestamp::from_date(s.start_date), Timestamp::from_date(s.end_date));
    const Frame out = forecast::enrichment::enrich_with(f, s.schema, *s.columns, s.date_column);
    // checked_enrichment throws when enrichment loses every carton row, and otherwise adds the
    // count of rows with cartons.
    s.rows_to_store += checked_enrichment(f, out, what, s.end_date);
    return out;
}

void upload_actuals(Segment& s, const Frame& car, const Frame& kg, const std::string& kind) {
    // The same label names the enrichment in error messages and the stored version.
    facade::upload_demand(enriched(s, pair_merge(car, kg), s.label(kind)), s.schema, s.upload_engine, s.label(kind));
}

// Running and frozen forecast, the whole training part and the test part, each also smoothed when
// the frequency stores smoothed versions; the label that the up-to-date check probes comes last.
void upload_results(Segment& s, const Frame& forecasted_CAR, const Frame& forecasted_KG, const Frame& CAR_train,
                    const Frame& KG_train, const Frame& CAR_test, const Frame& KG_test) {
    const Frame forecasted_demand = enriched(s, pair_merge(forecasted_CAR, forecasted_KG), s.label("Running"));
    facade::upload_forecasted_demand(forecasted_demand, s.schema, s.upload_engine, s.label("Running"));
    // The frozen version is taken from the same enriched running forecast, so both carry the same
    // rows and columns.
    _upload_frozen(forecasted_demand, s.schema, s.upload_engine, s.engine, s.filter_dict, s.freq_config.name,
                   s.version_prefix, s.running_horizon, s.freq_config.frozen_days, s.date_column);
    auto smoothed_pair = [&](const Frame& car, const Frame& kg) {
        const Frame car_smoothed = with_smoothed_y(car);
        // With ForecastKG off the kilogram side is the carton series, so its smoothed form is
        // reused instead of being smoothed twice.
        const Frame kg_smoothed = truthy(jsonio::at(s.schema, "ForecastKG")) ? with_smoothed_y(kg) : car_smoothed;
        return std::pair(car_smoothed, kg_smoothed);
    };
    const bool smoothed = s.freq_config.upload_smoothed;
    upload_actuals(s, CAR_test, KG_test, "Test");
    if (smoothed) {
        auto [car, kg] = smoothed_pair(CAR_test, KG_test);
        upload_actuals(s, car, kg, "Test_Corrected");
    }
    // The training part goes up last: its newest period is the segment's up-to-date mark, so a run
    // stopped before this point leaves the segment to be forecast again by the next run.
    upload_actuals(s, CAR_train, KG_train, "Demand");
    if (smoothed) {
        auto [car, kg] = smoothed_pair(CAR_train, KG_train);
        upload_actuals(s, car, kg, "Demand_Corrected");
    }
    // Checked only after every upload, so a segment whose frames held no carton values fails as
    // NothingStored rather than counting as processed.
    require_rows_stored(s.rows_to_store);
}

// Filter entries of a row: the customer when whitelisted (or whitelisting is off), the segment value,
// the sales office.
FilterDict build_filter(const SegmentRow& row, const Json& schema, const std::string& segment_col,
                        const Frame& customers_whitelist) {
    // Entries keep the order customer, segment value, sales office, which print_filter and
    // model_parameter_key follow.
    FilterDict filter_dict;
    // With WhitelistCustomers on, a customer missing from the whitelist is left out of the filter;
    // without a sales office such a row then fails the pairing test.
    if (row.customer &&
        (on_whitelist(customers_whitelist, *row.customer) || !truthy(jsonio::at(schema, "WhitelistCustomers"))))
        filter_dict.emplace_back(CUSTOMER, *row.customer);
    if (row.segment) filter_dict.emplace_back(segment_col, *row.segment);
    if (row.sales_office) filter_dict.emplace_back(OFFICE, *row.sales_office);
    return filter_dict;
}

// A segment value with the customer or the sales office to go with it.
bool paired(const FilterDict& filter_dict, const std::string& segment_col) {
    // Example: a customer with a segment value, or a sales office with a segment value, pass; a
    // segment value alone, or a customer and office without one, fail.
    return holds(filter_dict, segment_col) && (holds(filter_dict, CUSTOMER) || holds(filter_dict, OFFICE));
}

// The first entry of a filter whose value is empty.
std::optional<std::string> empty_entry(const FilterDict& filter_dict) {
    // The first empty value is reported, so a filter with several empty entries names only the
    // earliest.
    for (const auto& [column, value] : filter_dict)
        if (value.empty()) return column;
    return std::nullopt;
}

}  // namespace

std::string program_name(const FrequencyConfig& freq_config) {
    // A frequency name outside this map, compared after lowering, is returned in its lowered form.
    static const std::map<std::string, std::string> names = {
        {"weekly", "hebdorun"}, {"monthly", "mensalrun"}, {"quarterly", "trimrun"}, {"yearly", "annualrun"}};
    const std::string freq_name = lower(freq_config.name);
    const auto it = names.find(freq_name);
    return it == names.end() ? freq_name : it->second;
}

frame::Frame read_segment_list(const std::string& path, const Logger& logger) {
    // A missing path and a path that is not a regular file give different messages, and both stop
    // the run before any database work.
    if (!std::filesystem::is_regular_file(path))
        throw std::runtime_error(
            fmt::format("segment list '{}' is {}", path, std::filesystem::exists(path) ? "not a file" : "missing"));
    frame::CsvOptions options;
    // Short rows are accepted, and each line the reader tolerates is warned with its number
    // instead of failing the read.
    options.short_rows = true;
    options.tolerate = [&](size_t line, const std::string& what) {
        logger->warn("Segment list {}, line {}: {}.", path, line, what);
    };
    return frame::read_csv(path, options);
}

frame::Frame _load_segments(const Json& schema, sqlkit::Engine& engine, frame::Frame& ignored_segments,
                            frame::Frame& blacklist_segments, const std::string& segment_col, const Logger& logger,
                            const std::optional<frame::Frame>& customers_whitelist) {
    using config::log_config::run_and_log;
    Frame customers = run_and_log(fmt::format("getting the available Customer-{} segments", segment_col), logger,
                                  facade::get_Customer_segments, schema, engine, jsonio::at(schema, "SegmentsLimit"),
                                  std::optional<std::string>{}, customers_whitelist);
    // Dropping null customers and segment values first means every customer row gets a non-null
    // key.
    customers = customers.filter(not_null(customers.col(CUSTOMER)));
    customers = customers.filter(not_null(customers.col(segment_col)));
    customers.set(KEY, match_keys(customers, segment_col));
    // The ignored list is applied before the blacklist; a list lacking the segment column leaves
    // the rows untouched and only warns.
    exclude_listed(customers, ignored_segments, "ignored_segments", "ignored segments", segment_col, logger);
    exclude_listed(customers, blacklist_segments, "blacklist_segments", "blacklist", segment_col, logger);
    // Cutting the customers down to three columns drops the key and any other columns before the
    // location rows are appended.
    customers = customers.select({CUSTOMER, segment_col, TOTAL_KG});

    // A truthy IgnoreLocationMaterialGroupSegments skips the location query altogether and
    // contributes no rows.
    Frame locations = truthy(jsonio::at(schema, "IgnoreLocationMaterialGroupSegments"))
                          ? empty_location_part(segment_col)
                          : run_and_log(fmt::format("getting the available Location-{} segments", segment_col), logger,
                                        facade::get_Location_segments, schema, engine,
                                        jsonio::at(schema, "SegmentsLimit"), std::optional<std::string>{});
    // Customer rows come first and location rows after them; segment_row reads a column a part
    // lacks as none.
    Frame segments = frame::concat({customers, locations});
    segments.reset_index();
    return segments;
}

// Centred moving average: each inner point becomes the mean of WINDOW_SIZE values around it, while
// the first and last half window keep their values. If WINDOW_SIZE is 3, y = 1, 2, 6, 1 becomes 1,
// 3, 3, 1.
frame::Column _smooth(const frame::Column& series) {
    const size_t n = series.size();
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = series.number(i);
    const size_t half = WINDOW_SIZE / 2;
    for (size_t i = half; i + half < n; ++i) {
        double sum = 0;
        bool full = true;
        // The scan stops at the first null in the window, and the point then keeps its own value
        // instead of an average.
        for (size_t k = i - half; k <= i + half && full; ++k) {
            full = !series.is_null(k);
            sum += series.number(k);
        }
        if (full) out[i] = sum / double(WINDOW_SIZE);
    }
    return Column::floats(std::move(out));
}

std::string customer_version(const std::string& segment_col) {
    std::string suffix = segment_col;
    // Spaces are removed from the segment column: Material Group gives Customer_MaterialGroup.
    suffix.erase(std::remove(suffix.begin(), suffix.end(), ' '), suffix.end());
    return "Customer_" + suffix;
}

std::string location_version(const std::string& segment_col) {
    // The location prefix swaps the Customer_ head for Location_: Material Group gives
    // Location_MaterialGroup.
    return "Location_" + customer_version(segment_col).substr(std::string("Customer_").size());
}

std::string version_label(const std::string& freq, const std::string& kind, const std::string& version_prefix) {
    return freq + "_" + kind + "_" + version_prefix;
}

void _clean_old_versions(const Json& schema, sqlkit::Engine& engine, const FrequencyConfig& freq_config,
                         const std::string& customer_version, const std::string& location_version,
                         const Logger& logger) {
    using config::log_config::run_and_log;
    const std::string& freq = freq_config.name;
    std::vector<std::string> demand_test_versions;
    // Two prefixes times four kinds give eight labels, plus the customer Frozen label when the
    // frequency cleans frozen rows.
    for (const auto* prefix : {&customer_version, &location_version})
        for (const char* kind : {"Demand", "Demand_Corrected", "Test", "Test_Corrected"})
            demand_test_versions.push_back(version_label(freq, kind, *prefix));
    if (freq_config.clean_frozen) demand_test_versions.push_back(version_label(freq, "Frozen", customer_version));
    auto clean_versions = [](const Json& sch, sqlkit::Engine& eng, const std::vector<std::string>& versions,
                             bool keep_old_value) {
        facade::clean_forecast_version(sch, eng, std::optional(versions), keep_old_value);
    };
    // Demand and test labels are cleaned with keep_old_value false, the two running labels below
    // with true.
    run_and_log(fmt::format("cleaning old {} data (Test and Demand versions).", lower(freq)), logger, clean_versions,
                schema, engine, demand_test_versions, false);
    const std::vector<std::string> running = {version_label(freq, "Running", customer_version),
                                              version_label(freq, "Running", location_version)};
    run_and_log(fmt::format("cleaning useless {} data (Running version).", lower(freq)), logger, clean_versions, schema,
                engine, running, true);
}

SegmentRow segment_row(const frame::Frame& segments, size_t i, const std::string& segment_col) {
    auto cell = [&](const std::string& name) -> std::optional<std::string> {
        // A column the frame lacks reads as none, so customer rows (no office) and location rows
        // (no customer) both give a row.
        return segments.has(name) ? text_at(segments.col(name), i) : std::nullopt;
    };
    return SegmentRow{cell(CUSTOMER), cell(segment_col), cell(OFFICE)};
}

std::optional<FilterDict> attempted_filter(const SegmentRow& row, const Json& schema, const std::string& segment_col,
                                           const frame::Frame& customers_whitelist) {
    // The same tests attempt_segment makes before its first query, so the read check considers
    // exactly the segments whose attempt gets past them.
    FilterDict filter_dict = build_filter(row, schema, segment_col, customers_whitelist);
    if (!paired(filter_dict, segment_col) || empty_entry(filter_dict)) return std::nullopt;
    return filter_dict;
}

ReadPlan standard_reads(const Json& schema, const FrequencyConfig& freq_config) {
    // Cartons are always looked up and re-dated at the frequency's aggregation; ForecastKG adds
    // the same two for kilograms.
    ReadPlan plan{freq_config.time_agg, freq_config.adjust_start_date, {{CAR}}, {{CAR, freq_config.time_agg}}};
    if (truthy(jsonio::at(schema, "ForecastKG"))) {
        plan.office_reads.push_back({KG});
        plan.redated.push_back({KG, freq_config.time_agg});
    }
    return plan;
}

namespace {

// The rows of query_segment_days (a segment's days, each at one sales office), with the day of each.
struct DayRows {
    Frame rows;
    std::vector<Date> day;
};

DayRows day_rows(Frame rows) {
    std::vector<Date> day(rows.rows());
    // Each row's day is taken once here as a date, so the later scans compare dates only.
    for (size_t r = 0; r < rows.rows(); ++r) day[r] = rows.col("day").ts(r).date();
    return {std::move(rows), std::move(day)};
}

// Per row, whether it holds rows of the quantity's sales (returns).
const std::vector<int64_t>& holding(const DayRows& days, const std::string& quantity, bool returns) {
    // Picks the flag column of the quantity's sales or its returns; a non-zero flag means the row
    // holds them.
    return days.rows.col(db::queries::day_kind_column(quantity, returns)).i();
}

// An attempted segment whose history window holds a period: its rows of DayRows and their last day, and
// what its reads take.
struct Reading {
    FilterDict filter;
    HistoryWindow window;
    std::vector<size_t> rows;
    Date last;
    std::vector<std::string> offices;  // looked up, in the order of the reads
    std::map<int, runguard::ReturnDays> returns;
};

// What the check took in, for its log line.
struct ReadCounts {
    size_t attempted = 0, reading = 0, lookups = 0, return_days = 0;
};

// Widens the days of a year of returns to take in `days`.
void widen(std::map<int, runguard::ReturnDays>& returns, int year, const runguard::ReturnDays& days) {
    // try_emplace stores `days` when the year is new, and the min and max then leave it as it is;
    // for an existing span of days 3 to 9, adding day 1 widens it to 1 to 9.
    const auto [it, added] = returns.try_emplace(year, days);
    it->second = {std::min(it->second.first, days.first), std::max(it->second.last, days.last)};
}

// Whether a read of the rows from `first` to `last` takes the day.
bool takes(Date day, Date first, Date last) { return first <= day && day <= last; }

// The filters of the segments of the table that the run attempts.
std::vector<FilterDict> attempted_filters(const Json& schema, const Frame& segments, const std::string& segment_col,
                                          const Frame& customers_whitelist) {
    std::vector<FilterDict> attempted;
    for (size_t i = 0; i < segments.rows(); ++i)
        if (auto filter =
                attempted_filter(segment_row(segments, i, segment_col), schema, segment_col, customers_whitelist))
            attempted.push_back(std::move(*filter));
    return attempted;
}

// The attempted segments with rows whose history window holds a period, in the order of `attempted`.
std::vector<Reading> readings_of(const Json& schema, const DayRows& days, const std::vector<FilterDict>& attempted,
                                 const ReadPlan& plan) {
    if (days.day.empty()) return {};  // a frame without columns: no attempted segment
    // The segment column holds the position of each row's filter in `attempted`.
    const std::vector<int64_t>& segment_of = days.rows.col("segment").i();
    std::map<int64_t, std::vector<size_t>> per_segment;
    // The ordered map groups rows by that position, so readings come out in the order of
    // `attempted`.
    for (size_t r = 0; r < days.day.size(); ++r) per_segment[segment_of[r]].push_back(r);
    std::vector<Reading> readings;
    for (auto& [segment, rows] : per_segment) {
        const auto span = std::minmax_element(rows.begin(), rows.end(),
                                              [&](size_t a, size_t b) { return days.day[a] < days.day[b]; });
        const Date first = days.day[*span.first], last = days.day[*span.second];
        // The window is found as attempt_segment finds it, with the segment's last stored day in
        // place of the end-date query; that function is called only when EndDate is unset.
        const HistoryWindow window = history_window(
            schema, first, [last] { return last; }, plan.time_agg, plan.adjust_start);
        // A segment with an empty window is skipped here, as attempt_segment skips it before
        // reading.
        if (!window.empty()) readings.push_back({attempted[size_t(segment)], window, std::move(rows), last, {}, {}});
    }
    return readings;
}

// Adds the office that the read looks up on the reading's rows, when it takes any; true if it does.
bool look_up_office(const DayRows& days, Reading& reading, const OfficeRead& read) {
    const std::vector<int64_t>& held = holding(days, read.quantity, read.returns);
    const Column& offices = days.rows.col(OFFICE);
    // A read marked to_window_end takes rows up to the window end; any other stops at the
    // segment's last stored day.
    const Date last = read.to_window_end ? reading.window.end : reading.last;
    std::map<std::string, size_t> per_office;
    bool taken = false;
    for (size_t r : reading.rows) {
        if (!held[r] || !takes(days.day[r], reading.window.start, last)) continue;
        taken = true;
        // A taken row without an office still counts as taken, though it adds to no office's
        // count.
        if (auto office = text_at(offices, r)) ++per_office[*office];
    }
    if (!taken) return false;
    const std::string office = forecast::demand::most_frequent_office(per_office);
    // An office is added once, however many reads of the segment look it up.
    if (std::find(reading.offices.begin(), reading.offices.end(), office) == reading.offices.end())
        reading.offices.push_back(office);
    return true;
}

// The last day on which the reading's rows hold a finite value of the quantity; none when never.
std::optional<Date> last_finite_day(const DayRows& days, const Reading& reading, const std::string& quantity) {
    const std::vector<int64_t>&sales = holding(days, quantity, false), &returns = holding(days, quantity, true);
    std::optional<Date> last;
    for (size_t r : reading.rows)
        if ((sales[r] || returns[r]) && (!last || *last < days.day[r])) last = days.day[r];
    return last;
}

// Adds the days of the returns of a quantity that the reading's reads re-date, per year; gives how
// many days of returns that is.
size_t add_redated_returns(const Json& schema, const DayRows& days, Reading& reading, const RedatedReturns& redated) {
    Date until = reading.last;  // or the day before the cut period of the quantity's latest row
    const std::optional<Date> last = last_finite_day(days, reading, redated.quantity);
    // When the quantity's cut applies, returns are taken only up to the day before the cutoff
    // period of its last stored day.
    if (last && forecast::demand::cut_applies(schema, redated.cut_period))
        until = forecast::demand::complete_period_cutoff(Timestamp::from_date(*last), redated.cut_period)
                    .date()
                    .add_days(-1);
    const std::vector<int64_t>& returns = holding(days, redated.quantity, true);
    size_t redated_days = 0;
    for (size_t r : reading.rows) {
        const Date day = days.day[r];
        if (!returns[r] || !takes(day, reading.window.start, until)) continue;
        widen(reading.returns, day.year(), {day, day});
        // Each row is counted, so a day held at two offices counts twice.
        ++redated_days;
    }
    return redated_days;
}

// What the attempted segments of the table will read, as segment_reads finds it, and how much of it.
runguard::SegmentReads find_reads(const Json& schema, sqlkit::Engine& engine, const frame::Frame& segments,
                                  const std::string& segment_col, const frame::Frame& customers_whitelist,
                                  const ReadPlan& plan, ReadCounts& counts) {
    const std::vector<FilterDict> attempted = attempted_filters(schema, segments, segment_col, customers_whitelist);
    const DayRows days = day_rows(db::queries::query_segment_days(schema, engine, attempted));
    std::vector<Reading> readings = readings_of(schema, days, attempted, plan);
    counts.attempted = attempted.size();
    counts.reading = readings.size();
    runguard::SegmentReads reads;
    for (Reading& reading : readings) {
        // Each read that finds rows adds one lookup to the count.
        for (const OfficeRead& read : plan.office_reads) counts.lookups += look_up_office(days, reading, read);
        for (const RedatedReturns& redated : plan.redated)
            counts.return_days += add_redated_returns(schema, days, reading, redated);
        // Keeps the segment whose window ends first, with its printed filter for the check's
        // messages.
        if (!reads.earliest_end || reading.window.end < reads.earliest_end->day)
            reads.earliest_end = runguard::SegmentEnd{reading.window.end, print_filter(reading.filter)};
        for (const std::string& office : reading.offices) {
            auto use = std::find_if(reads.offices.begin(), reads.offices.end(),
                                    [&](const runguard::OfficeUse& u) { return u.office == office; });
            // The first segment seen using an office is recorded with it; later segments only
            // widen its years of returns.
            if (use == reads.offices.end())
                use = reads.offices.insert(use, runguard::OfficeUse{office, print_filter(reading.filter), {}});
            for (const auto& [year, span] : reading.returns) widen(use->returns, year, span);
        }
    }
    return reads;
}

// The years of returns that the reads re-date, at any office.
size_t years_redated(const runguard::SegmentReads& reads) {
    // A year re-dated at several offices counts once.
    std::set<int> years;
    for (const runguard::OfficeUse& use : reads.offices)
        for (const auto& entry : use.returns) years.insert(entry.first);
    return years.size();
}

}  // namespace

runguard::SegmentReads segment_reads(const Json& schema, sqlkit::Engine& engine, const frame::Frame& segments,
                                     const std::string& segment_col, const frame::Frame& customers_whitelist,
                                     const ReadPlan& plan) {
    ReadCounts counts;
    // The counts are gathered and dropped; only the reads are returned.
    return find_reads(schema, engine, segments, segment_col, customers_whitelist, plan, counts);
}

void check_attempted_reads(const Json& schema, sqlkit::Engine& engine, const frame::Frame& segments,
                           const std::string& segment_col, const frame::Frame& customers_whitelist,
                           const ReadPlan& plan, const Logger& logger) {
    const config::log_config::TaskTimer timer("checking what the segments will read", logger);
    ReadCounts counts;
    const runguard::SegmentReads reads =
        find_reads(schema, engine, segments, segment_col, customers_whitelist, plan, counts);
    runguard::check_segment_reads(schema, reads);
    // Written only once check_segment_reads has returned.
    logger->info(
        "Checked what the segments will read: {} segments attempted, {} with a history window; {} reads look up "
        "the lead times of {} sales offices; {} days of returns re-dated (counted per quantity), in {} years",
        counts.attempted, counts.reading, counts.lookups, reads.offices.size(), counts.return_days,
        years_redated(reads));
}

std::string print_filter(const FilterDict& filter_dict) {
    std::string out = "{";
    for (size_t k = 0; k < filter_dict.size(); ++k)
        out += (k ? ", " : "") + quoted(filter_dict[k].first) + ": " + quoted(filter_dict[k].second);
    return out + "}";
}

std::string model_parameter_key(const FilterDict& filter_dict, const std::string& time_agg,
                                const std::string& quantity) {
    std::string key;
    // Example: columns A = 1 and B = 2 with aggregation W-Fri and quantity CAR give "A=1 B=2 W-Fri
    // CAR".
    for (const auto& [column, value] : filter_dict) key += (key.empty() ? "" : " ") + column + "=" + value;
    return key + " " + time_agg + " " + quantity;
}

frame::Date parse_end_date(const std::string& text) {
    // Months and days may be written without a leading zero; the pattern checks only their ranges,
    // not the month's length.
    static const std::regex form(R"(^(\d{4})-(1[0-2]|0[1-9]|[1-9])-(3[01]|[12]\d|0[1-9]|[1-9])$)");
    std::smatch m;
    if (!std::regex_match(text, m, form))
        throw std::invalid_argument(fmt::format("EndDate '{}' does not match the form %Y-%m-%d", text));
    const Date d = Date::ymd(std::stoi(m[1]), unsigned(std::stoi(m[2])), unsigned(std::stoi(m[3])));
    // A day the month lacks, such as a 30th of February, is caught when the built date's day
    // differs from the one given.
    if (d.day() != unsigned(std::stoi(m[3])))
        throw std::invalid_argument(fmt::format("EndDate '{}' is not a calendar date", text));
    return d;
}

std::string probe_kind(const FrequencyConfig& freq_config) {
    // The probed label is the one upload_results writes last for this frequency.
    return freq_config.upload_smoothed ? "Demand_Corrected" : "Demand";
}

frame::Frame from_start(const frame::Frame& series, frame::Date start_date) {
    const Timestamp start = Timestamp::from_date(start_date);
    const Column& ds = series.col("ds");
    frame::Mask keep(series.rows());
    // Rows without a date are dropped along with those before the start.
    for (size_t r = 0; r < series.rows(); ++r) keep[r] = !ds.is_null(r) && ds.ts(r) >= start;
    Frame part = series.filter(keep);
    part.reset_index();
    return part;
}

size_t checked_enrichment(const frame::Frame& demand, const frame::Frame& enriched, const std::string& what,
                          frame::Date share_window_end) {
    // A frame with no carton rows is not checked and adds nothing to the count.
    if (db::upload::_rows_with_cartons(demand) == 0) return 0;
    // Carton rows that enrich into no rows at all mean the segment has no material shares.
    if (enriched.rows() == 0)
        throw NothingStored(fmt::format(
            "the enrichment of the {} rows gave no rows: no material of the segment has carton sales in the "
            "MaterialDistributionDuration years up to {}, so there are no material shares",
            what, share_window_end.str()));
    const size_t rows = db::upload::_rows_with_cartons(enriched);
    // Rows that survive enrichment without a finite carton value also stop the segment.
    if (rows == 0)
        throw NothingStored(
            fmt::format("the enrichment of the {} rows left no finite carton quantity: the segment's material shares "
                        "are not finite",
                        what));
    return rows;
}

void require_rows_stored(size_t rows_to_store) {
    if (rows_to_store == 0)
        throw NothingStored(
            "the segment has nothing to store: every carton quantity of its forecast, history and test actuals is "
            "zero or missing");
}

frame::Date next_period_start(frame::Date d, const std::string& time_agg) {
    // The day after the end of the period holding `d`, so a window starting from it skips a first
    // period that may be partial.
    return frame::period_end(d, time_agg).add_days(1);
}

frame::Date previous_period_end(frame::Date d, const std::string& time_agg) {
    const Date label = frame::period_end(d, time_agg);
    Date day = d;
    while (frame::period_end(day, time_agg) == label) day = day.add_days(-1);
    return day;
}

HistoryWindow history_window(const Json& schema, frame::Date first, const std::function<frame::Date()>& last,
                             const std::string& time_agg, bool adjust_start) {
    const Json& end = jsonio::at(schema, "EndDate");
    // A set EndDate replaces the last-day function, which is then never called.
    const Date reference = truthy(end) ? parse_end_date(jsonio::as_string(end, "'EndDate'")) : last();
    // The window ends with the period before the reference, so the reference's own, possibly
    // incomplete period is left out; an empty window means there is no whole period in it.
    return {adjust_start ? next_period_start(first, time_agg) : first, previous_period_end(reference, time_agg),
            reference};
}

void _upload_frozen(const frame::Frame& forecasted_demand, const Json& schema, sqlkit::Engine& upload_engine,
                    sqlkit::Engine& engine, const FilterDict& main_filter_dict, const std::string& freq_name,
                    const std::string& version_prefix, int64_t running_horizon, int64_t frozen_days,
                    const std::string& date_column) {
    const std::string label = version_label(freq_name, "Frozen", version_prefix);
    // The latest frozen date stored for this segment and label, or none when nothing has been
    // frozen yet.
    const std::optional<Date> last_frozen_date = facade::get_latest_date1(schema, engine, main_filter_dict, label);
    const Json& end = jsonio::at(schema, "EndDate");
    const Timestamp today =
        truthy(end) ? Timestamp::from_date(parse_end_date(jsonio::as_string(end, "'EndDate'"))) : Timestamp::now();
    // With no frozen rows yet the whole running forecast is frozen.
    if (!last_frozen_date) {
        facade::upload_forecasted_demand(forecasted_demand, schema, upload_engine, label);
        return;
    }
    const Timestamp last = Timestamp::from_date(*last_frozen_date);
    // New frozen rows wait until frozen_days times the running horizon days have passed:
    // frozen_days 7 with a horizon of 12 waits 84 days.
    if (today.us - last.us < frozen_days * running_horizon * frame::US_PER_DAY) return;
    const Column& dates = forecasted_demand.col(date_column);
    frame::Mask later(forecasted_demand.rows());
    // Only rows dated after the last frozen date are added, so the dates already frozen are not
    // stored again.
    for (size_t r = 0; r < forecasted_demand.rows(); ++r) later[r] = !dates.is_null(r) && dates.ts(r) > last;
    facade::upload_forecasted_demand(forecasted_demand.filter(later), schema, upload_engine, label);
}

// One attempt of _process_segment; after a lost connection or lock the run's recovery decides
// whether the segment runs again from its start.
static bool attempt_segment(size_t i, const SegmentRow& row, const Json& schema, sqlkit::Engine& engine,
                            sqlkit::Engine& upload_engine, const std::string& segment_col,
                            const std::string& customer_version, const std::string& location_version,
                            const frame::Frame& customers_whitelist, const FrequencyConfig& freq_config,
                            int64_t running_horizon, const Models::registry::AdapterPtr& _adapter, size_t num_segments,
                            const Logger& logger, const std::optional<postprocess::Config>& pp_cfg,
                            runguard::DatabaseFailures* database_failures, runguard::SegmentFailures* failures,
                            runguard::RunLock* run_lock, int attempt) {
    // Read outside the try, so an error here escapes the attempt instead of being noted as a
    // failed segment.
    const std::string date_column =
        jsonio::as_string(jsonio::at_path(schema, {"Segmentation", "date_column"}), "'Segmentation' > 'date_column'");
    FilterDict main_filter_dict;
    size_t recoveries_seen = 0;
    try {
        // The count of recoveries before this attempt, which recovered_after compares with to tell
        // whether a recovery came during it.
        if (run_lock) recoveries_seen = run_lock->before_attempt();
        Segment s{schema, engine, upload_engine, freq_config, _adapter, pp_cfg, logger, running_horizon, date_column};
        s.filter_dict = build_filter(row, schema, segment_col, customers_whitelist);
        const FilterDict& filter_dict = s.filter_dict;
        // A customer with a segment value takes the customer prefix; an office with a segment
        // value takes the location prefix.
        const bool customer_pair = holds(filter_dict, CUSTOMER) && holds(filter_dict, segment_col);
        if (!paired(filter_dict, segment_col)) {
            logger->info(
                "Skipping segment {}: no valid pairing found — segment must have either (Customer + {}) or "
                "(Sales Office + {}), but Customer was absent from the whitelist or null and no Sales "
                "Office was present.",
                print_filter(filter_dict), segment_col, segment_col);
            return false;
        }
        s.version_prefix = customer_pair ? customer_version : location_version;
        if (const auto column = empty_entry(filter_dict)) {
            logger->info(
                "Skipping segment {}: field '{}' is an empty string — cannot build a valid database query filter.",
                print_filter(filter_dict), *column);
            return false;
        }

        // The start comes from the stored history; the end query runs only when EndDate is unset.
        const HistoryWindow window = history_window(
            schema, facade::get_start_date(schema, engine, filter_dict),
            [&] { return facade::get_end_date(schema, engine, filter_dict); }, freq_config.time_agg,
            freq_config.adjust_start_date);
        const auto too_little_history = [&](size_t points) {
            logger->info(
                "Skipping segment {}: not enough historical data — training split has {} data point(s), "
                "need at least 2 to fit a model.",
                print_filter(filter_dict), points);
            return false;
        };
        // An empty window is reported as zero training points.
        if (window.empty()) return too_little_history(0);
        s.start_date = window.start;
        s.end_date = window.end;
        // The window end is the split: rows after it form the test part.
        s.split_date = Timestamp::from_date(s.end_date);
        const Frame historical_CAR = history(s, CAR);
        const Frame CAR_train = split_part(historical_CAR, s.split_date, true);
        const Frame CAR_test = split_part(historical_CAR, s.split_date, false);
        if (CAR_train.rows() < 2) return too_little_history(CAR_train.rows());
        // The last training row's date is compared with the stored up-to-date mark.
        const Timestamp max_training_date = CAR_train.col("ds").ts(CAR_train.rows() - 1);
        const auto historical_date =
            facade::get_latest_date1(schema, engine, FilterDict(filter_dict), s.label(probe_kind(freq_config)));
        // Only an exact match skips; an older or newer stored mark lets the segment be forecast
        // again.
        if (historical_date && Timestamp::from_date(*historical_date) == max_training_date) {
            logger->info(
                "Skipping segment {}: forecast is already up-to-date — last training date {} matches the "
                "latest uploaded forecast, no new data since last run.",
                print_filter(filter_dict), max_training_date.date().str());
            return false;
        }

        // Set only here, so an error raised earlier prints an empty filter, {}, in its error line.
        main_filter_dict = filter_dict;
        // Only the cartons forecast takes the price covariate.
        const Frame forecasted_CAR = forecast_quantity(s, CAR_train, CAR_test, "CAR", true);
        if (truthy(jsonio::at(schema, "ForecastKG"))) {
            const Frame historical_KG = history(s, KG);
            const Frame KG_train = split_part(historical_KG, s.split_date, true);
            const Frame KG_test = split_part(historical_KG, s.split_date, false);
            const Frame forecasted_KG = forecast_quantity(s, KG_train, KG_test, "KG", false);
            upload_results(s, forecasted_CAR, forecasted_KG, CAR_train, KG_train, CAR_test, KG_test);
        } else {
            // With ForecastKG off the carton frames stand in for both quantities.
            upload_results(s, forecasted_CAR, forecasted_CAR, CAR_train, CAR_train, CAR_test, CAR_test);
        }
        logger->info("Successfully processed segment {} out of {}: {}", i + 1, num_segments,
                     print_filter(main_filter_dict));
        return true;
    } catch (const std::exception& e) {
        // Another attempt runs from the start, with a fresh Segment and its row count at zero,
        // only under a run lock, below SEGMENT_ATTEMPTS, and when a recovery came during this
        // attempt.
        if (run_lock && attempt < runguard::SEGMENT_ATTEMPTS && run_lock->recovered_after(e, recoveries_seen))
            return attempt_segment(i, row, schema, engine, upload_engine, segment_col, customer_version,
                                   location_version, customers_whitelist, freq_config, running_horizon, _adapter,
                                   num_segments, logger, pp_cfg, database_failures, failures, run_lock, attempt + 1);
        logger->error("Error during segments {} ({}) processing: {}", i + 1, print_filter(main_filter_dict), e.what());
        // Database errors are also counted apart; each failure that is not retried lands in
        // `failures`.
        if (database_failures && runguard::database_error(e)) database_failures->note(e.what());
        if (failures) failures->note(e.what());
        return false;
    }
}

bool _process_segment(size_t i, const SegmentRow& row, const Json& schema, sqlkit::Engine& engine,
                      sqlkit::Engine& upload_engine, const std::string& segment_col,
                      const std::string& customer_version, const std::string& location_version,
                      const frame::Frame& customers_whitelist, const FrequencyConfig& freq_config,
                      int64_t running_horizon, const Models::registry::AdapterPtr& _adapter, size_t num_segments,
                      const Logger& logger, const std::optional<postprocess::Config>& pp_cfg,
                      runguard::DatabaseFailures* database_failures, runguard::SegmentFailures* failures,
                      runguard::RunLock* run_lock) {
    // The first attempt is numbered 1, so SEGMENT_ATTEMPTS bounds the total number of attempts.
    return attempt_segment(i, row, schema, engine, upload_engine, segment_col, customer_version, location_version,
                           customers_whitelist, freq_config, running_horizon, _adapter, num_segments, logger, pp_cfg,
                           database_failures, failures, run_lock, 1);
}

void run_standard_pipeline(const FrequencyConfig& freq_config) {
    const std::string freq_name = lower(freq_config.name);
    config::log_config::setup_logging();
    const Logger logger = config::log_config::get_logger(program_name(freq_config));
    logger->info("Starting the {} pipeline.", freq_name);
    const config::enginehub::DBConfig db_config;
    // The three lists are read before any connection is made, so a missing list stops the run
    // before the database is touched.
    Frame ignored_segments = read_segment_list(freq_config.ignored_segments_file, logger);
    Frame blacklist_segments = read_segment_list(BLACKLIST_FILE, logger);
    // Read before the cleaning, so that a missing whitelist leaves the stored versions in place.
    const Frame customers_whitelist = read_segment_list(WHITELIST_FILE, logger);
    sqlkit::Engine& engine = *db_config.get_engine();
    sqlkit::Engine& upload_engine = *db_config.get_upload_engine();
    const Json& schema = db_config.get_schema();
    // Every setting is checked before the cleaning, so that a bad one deletes nothing.
    runguard::check_run_settings(schema, {{freq_config.horizon_key, freq_config.time_agg}}, runguard::RUN_FLAGS);

    const std::string horizon_path = fmt::format("'{}' > 'Running'", freq_config.horizon_key);
    // The running horizon is the Running entry of the frequency's horizon section.
    const int64_t running_horizon = jsonio::as_int(jsonio::at(jsonio::at(schema, freq_config.horizon_key), "Running",
                                                              fmt::format("'{}'", freq_config.horizon_key)),
                                                   horizon_path);
    const Json& model = jsonio::at(schema, "ForecastModel");
    const Models::registry::AdapterPtr adapter =
        Models::registry::get_adapter(jsonio::as_string(model, "'ForecastModel'"));
    logger->info("Using forecast model: {}", plain(model));
    const std::optional<postprocess::Config> pp_cfg =
        postprocess::build_config(jsonio::get_or(schema, "Postprocess", Json::object()));
    if (pp_cfg)
        logger->info("Postprocessing enabled — method={}, z_threshold={}, window={}", pp_cfg->method,
                     plain(pp_cfg->z_threshold), pp_cfg->window_recent);
    else
        logger->info("Postprocessing disabled.");

    const std::string segment_col = jsonio::as_string(jsonio::at(schema, "SegmentColumn"), "'SegmentColumn'");
    const std::string customer_prefix = customer_version(segment_col);
    const std::string location_prefix = location_version(segment_col);
    // Only the exact name Material counts as material level; any other column is treated as a
    // group.
    if (segment_col == "Material")
        logger->info(
            "Segment granularity: individual Material — forecasts are at Material level, material "
            "distribution cross-merge is skipped.");
    else
        logger->info(
            "Segment granularity: Material Group — forecast will be distributed to individual materials "
            "via historical proportions.");
    // The lock is taken on the main engine and guards the upload engine as well.
    const auto run_lock = runguard::lock_run(engine, freq_config.name, schema, *logger);
    run_lock->guard(upload_engine);
    // Loaded before the cleaning, which deletes forecast labels only, so that what the segments will
    // read (lead times, shelf lives, the years of material shares) is checked before anything is deleted.
    const Frame segments =
        _load_segments(schema, engine, ignored_segments, blacklist_segments, segment_col, logger, customers_whitelist);
    check_attempted_reads(schema, engine, segments, segment_col, customers_whitelist,
                          standard_reads(schema, freq_config), logger);
    // Old versions are cleaned only when clear_old_run is truthy, and only after the reads have
    // been checked.
    if (truthy(jsonio::at(schema, "clear_old_run")))
        _clean_old_versions(schema, engine, freq_config, customer_prefix, location_prefix, logger);

    const size_t num_segments = segments.rows();
    logger->info("Start processing {} segments for {} forecast and ignoring {} ignored segments", num_segments,
                 freq_name, ignored_segments.rows());

    double total_s = 0;
    runguard::DatabaseFailures database_failures;
    runguard::SegmentFailures failures;
    size_t forecast = 0;
    for (size_t i = 0; i < num_segments; ++i) {
        const auto started = std::chrono::steady_clock::now();
        if (_process_segment(i, segment_row(segments, i, segment_col), schema, engine, upload_engine, segment_col,
                             customer_prefix, location_prefix, customers_whitelist, freq_config, running_horizon,
                             adapter, num_segments, logger, pp_cfg, &database_failures, &failures, run_lock.get()))
            ++forecast;
        // A lock taken by another run stops this run between segments.
        run_lock->throw_if_taken();
        total_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const size_t processed = i + 1;
        const double avg_s = total_s / double(processed);
        // Example: 3 of 10 segments done in 60 s in all give an average of 20 s and an ETA of 20 ×
        // 7 / 60 ≈ 2.3 min.
        const double eta_min = avg_s * double(num_segments - processed) / 60.0;
        logger->info("Progress: {}/{} | Avg: {:.1f}s/segment | ETA: {:.1f} min", processed, num_segments, avg_s,
                     eta_min);
    }
    logger->info("Finished the {} pipeline", freq_name);
    // Database errors are judged first, before the check that every attempt failed.
    if (database_failures.count > 0)
        runguard::fail_for_database_errors(database_failures, *run_lock, num_segments, engine.settings(),
                                           upload_engine.settings(), *logger);
    runguard::fail_if_every_attempt_failed(failures, forecast, *logger);
}

}  // namespace pipelines::runcore
