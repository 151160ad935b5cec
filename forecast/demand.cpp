/*
 * Builds the per-period series a forecast trains on from a segment's queried rows: net demand, a
 * price covariate, and weekly sales, returns and weekday shares. Each builder queries db::queries,
 * takes a lead time from the segment's most frequent sales office, and drops rows dated on or
 * after the end of the latest date's period. It then sums or averages per period with
 * frame::resample. Returns are negated into positive quantities and moved earlier by shelf life
 * minus lead time before being summed by their shifted date. Prices are transformed per row,
 * averaged per period, then filled onto the demand dates.
 */
#include "forecast/demand.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "frame/reshape.hpp"

namespace forecast::demand {

using frame::Column;
using frame::Frame;
using frame::Timestamp;

// ---------------------------------------------------------------- shared rules

Frame empty_demand_series() {
    // A zero-row series with the two columns every demand builder returns, so callers can read
    // "ds" and "y" even when the segment has no data.
    return frame::make_frame({{"ds", Column(frame::DType::Timestamp)}, {"y", Column(frame::DType::Float64)}});
}

// Counts rows per non-null office, by the office's text form. Without an office column the map
// stays empty and the default location wins.
std::string segment_location(const Frame& rows) {
    std::map<std::string, size_t> counts;
    if (rows.has(OFFICE_COLUMN)) {
        const Column& office = rows.col(OFFICE_COLUMN);
        for (size_t r = 0; r < rows.rows(); ++r)
            if (!office.is_null(r)) ++counts[frame::to_text(office.get(r))];
    }
    return most_frequent_office(counts);
}

// Strict > keeps the first of equal counts in the map's ascending key order, so {"A": 3, "B": 3}
// gives "A". An empty map gives DEFAULT_LOCATION.
std::string most_frequent_office(const std::map<std::string, size_t>& rows_per_office) {
    std::string best = DEFAULT_LOCATION;
    size_t best_count = 0;
    for (const auto& [name, n] : rows_per_office)  // byte order: ties go to the smallest by character code
        if (n > best_count) best = name, best_count = n;
    return best;
}

double lead_time(const Json& schema, const std::string& location) {
    const Json& entry = jsonio::at_path(schema, {"LeadTimePerLocation", location, "Lead Time"});
    return jsonio::as_double(entry, "'LeadTimePerLocation' > '" + location + "' > 'Lead Time'");
}

// Zero rows pass both this filter and return_rows, but add nothing to either total. A NaN y fails
// both comparisons and drops out of both.
Frame sales_rows(const Frame& rows) {
    const Column& y = rows.col("y");
    frame::Mask keep(rows.rows());
    for (size_t r = 0; r < rows.rows(); ++r) keep[r] = y.number(r) >= 0;  // NaN fails
    return rows.filter(keep);
}

Frame return_rows(const Frame& rows) {
    const Column& y = rows.col("y");
    frame::Mask keep(rows.rows());
    for (size_t r = 0; r < rows.rows(); ++r) keep[r] = y.number(r) <= 0;
    return rows.filter(keep);
}

// Shelf life is looked up by the year as text, e.g. 2023 → "2023". A missing entry, or an expiry
// that is not an object, gives no shelf life rather than an error.
std::optional<double> shelf_life(const Json& expiry, int year) {
    const std::string key = std::to_string(year);
    if (!expiry.is_object() || !expiry.contains(key)) return std::nullopt;
    return jsonio::as_double(expiry.at(key), "'expiry' > '" + key + "'");
}

// Moves the date back by shelf life minus lead time: 30 and 7 give a date 23 days earlier. A
// negative difference moves it later, and a NaN in either input gives no date.
std::optional<Timestamp> redated(const Timestamp& ds, double shelf_life_days, double lead_time_days) {
    const double delay = shelf_life_days - lead_time_days;
    if (std::isnan(delay)) return std::nullopt;
    return ds.add_days(-delay);
}

// Keeps rows with y ≤ 0 and flips y to a positive quantity. Alongside each row it records the
// year, shelf life, delay and shifted date. Rows with a null ds, or with no shelf life for their
// year, get a null shifted_ds and NaN expiry and delay.
Frame redate_returns(const Frame& returns, const Json& schema, double lead_time_days) {
    const Json& expiry = jsonio::at(schema, "expiry");
    Frame out = return_rows(returns);
    const size_t n = out.rows();
    const Column& ds = out.col("ds");
    std::vector<double> y(n), expiry_days(n, frame::NaN), delay_days(n, frame::NaN);
    Column year(frame::DType::Int64), shifted(frame::DType::Timestamp);
    for (size_t r = 0; r < n; ++r) {
        y[r] = -out.col("y").number(r);
        if (ds.is_null(r)) {
            year.push_null();
            shifted.push_null();
            continue;
        }
        const int yr = ds.ts(r).date().year();
        year.push(int64_t(yr));
        const std::optional<double> shelf = shelf_life(expiry, yr);
        const std::optional<Timestamp> moved = shelf ? redated(ds.ts(r), *shelf, lead_time_days) : std::nullopt;
        if (shelf) {
            expiry_days[r] = *shelf;
            delay_days[r] = *shelf - lead_time_days;
        }
        if (moved)
            shifted.push(*moved);
        else
            shifted.push_null();
    }
    out.set("y", Column::floats(std::move(y)));
    out.set("year", std::move(year));
    out.set("expiry_days", Column::floats(std::move(expiry_days)));
    out.set("delay_days", Column::floats(std::move(delay_days)));
    out.set("shifted_ds", std::move(shifted));
    return out;
}

// Missing "ds" column or only null dates give no latest date, which later leaves the period cut
// with nothing to cut at.
std::optional<Timestamp> latest_ds(const Frame& rows) {
    std::optional<Timestamp> latest;
    if (!rows.has("ds")) return latest;
    const Column& ds = rows.col("ds");
    for (size_t r = 0; r < rows.rows(); ++r)
        if (!ds.is_null(r) && (!latest || *latest < ds.ts(r))) latest = ds.ts(r);
    return latest;
}

std::optional<Timestamp> later_of(const std::optional<Timestamp>& a, const std::optional<Timestamp>& b) {
    if (!a) return b;
    if (!b) return a;
    return std::max(*a, *b);
}

// The cutoff is the date frame::period_end returns for the latest date's period. Rows on that date
// and after are dropped by cut_complete_period.
Timestamp complete_period_cutoff(const Timestamp& latest, const std::string& time_agg) {
    return Timestamp::from_date(frame::period_end(latest.date(), time_agg));
}

// Rows with a null ds are always dropped, even when there is no latest date and so no cutoff.
Frame cut_complete_period(const Frame& rows, const std::optional<Timestamp>& latest, const std::string& time_agg) {
    const Column& ds = rows.col("ds");
    const std::optional<Timestamp> cutoff =
        latest ? std::optional<Timestamp>(complete_period_cutoff(*latest, time_agg)) : std::nullopt;
    frame::Mask keep(rows.rows());
    for (size_t r = 0; r < rows.rows(); ++r) keep[r] = !ds.is_null(r) && (!cutoff || ds.ts(r) < *cutoff);
    return rows.filter(keep);
}

// Sums y per period of the chosen date column and names that column "ds", so re-dated returns line
// up with sales in the merge.
Frame aggregate_by_period(const Frame& rows, const std::string& date_column, const std::string& time_agg) {
    Frame totals = frame::resample(rows, date_column, time_agg, {{"y", frame::Agg::Sum}});
    if (date_column != "ds") totals = totals.rename({{date_column, "ds"}});
    return totals;
}

// ---------------------------------------------------------------- demand series

bool cut_applies(const Json& schema, const std::string& time_agg) {
    // The cut is skipped only when ApproximateDailyUpdate is truthy and the aggregation is weekly
    // or daily; every other combination cuts.
    const bool approximate = jsonio::truthy(jsonio::at(schema, "ApproximateDailyUpdate"));
    return !(approximate && (time_agg == db::transactions::WEEKLY_CODE || time_agg == "D"));
}

Frame get_historical_demand(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                            const Timestamp& start_date, const std::optional<Timestamp>& end_date,
                            const std::string& target_column, const std::string& time_agg) {
    auto [sales, returns] =
        db::queries::query_segment_sales_and_returns(schema, engine, filter_dict, start_date, end_date, target_column);
    if (sales.rows() == 0) return empty_demand_series();

    // The location comes from the sales rows before the cut, so the lead time does not depend on
    // which rows the cut removes.
    const double lead = lead_time(schema, segment_location(sales));
    // The latest date across sales and returns sets the cutoff, so a later return can also cut
    // away sales of the same period.
    const std::optional<Timestamp> latest = later_of(latest_ds(sales), latest_ds(returns));
    if (cut_applies(schema, time_agg)) {
        sales = cut_complete_period(sales, latest, time_agg);
        returns = cut_complete_period(returns, latest, time_agg);
    }
    // The cut can remove every sales row, for example when all sales fall in the latest,
    // incomplete period.
    if (sales.rows() == 0) return empty_demand_series();

    Frame sales_totals = aggregate_by_period(sales_rows(sales), "ds", time_agg).rename({{"y", "y_demand"}});
    // Returns whose year has no shelf life carry no shifted date and drop out of the totals; when
    // none is left the return totals are empty, so every period keeps its sales.
    Frame return_totals =
        aggregate_by_period(redate_returns(returns, schema, lead), "shifted_ds", time_agg).rename({{"y", "y_return"}});

    // An outer merge keeps periods that have only sales or only returns; their missing side is NaN
    // and counted as 0 below. For example, sales 100 and shifted returns 20 in one week give 80,
    // and a week with only returns of 20 gives -20.
    Frame merged = frame::merge(sales_totals, return_totals, {"ds"}, frame::How::Outer);
    merged = merged.sort_by({"ds"});
    merged.reset_index();
    std::vector<double> y(merged.rows());
    for (size_t r = 0; r < merged.rows(); ++r) {
        double d = merged.col("y_demand").number(r), ret = merged.col("y_return").number(r);
        y[r] = (std::isnan(d) ? 0.0 : d) - (std::isnan(ret) ? 0.0 : ret);
    }
    Frame out = merged.select({"ds"});
    out.set("y", Column::floats(std::move(y)));
    return out;
}

// ---------------------------------------------------------------- price covariate

static constexpr double PRICE_FLOOR = 1e-9;
// A trailing mean needs at least this many non-NaN values in its window before it yields a value.
static constexpr size_t MIN_ROLLING_VALUES = 4;

// Keeps a running sum and count over the last `window` entries, skipping NaNs as they enter and
// leave. With window 5 the first mean appears at the fourth non-NaN value. Windows below 4 are
// rejected, since they could never gather 4 values.
static std::vector<double> rolling_mean(const std::vector<double>& v, int64_t window) {
    if (window < int64_t(MIN_ROLLING_VALUES))
        throw std::invalid_argument("'PriceCovariate' > 'RelativeWindow' is " + std::to_string(window) +
                                    ": the rolling mean needs a window of at least 4 rows");
    std::vector<double> out(v.size(), frame::NaN);
    double sum = 0;
    size_t count = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        if (!std::isnan(v[i])) sum += v[i], ++count;
        if (i >= size_t(window)) {
            const double leaving = v[i - size_t(window)];
            if (!std::isnan(leaving)) sum -= leaving, --count;
        }
        if (count >= MIN_ROLLING_VALUES) out[i] = sum / double(count);
    }
    return out;
}

// "log" floors values below 1e-9, zero and negatives included, before taking the log. "relative"
// divides by the trailing mean, backward-filled so the leading rows use the first mean: price 12
// over a mean of 10 gives 0.2. Any other name passes prices through unchanged, and NaN prices stay
// NaN throughout.
std::vector<double> transform_prices(const std::vector<double>& raw, const std::string& transform, int64_t window) {
    std::vector<double> out(raw.size(), frame::NaN);
    if (transform == "log") {
        for (size_t i = 0; i < raw.size(); ++i)
            if (!std::isnan(raw[i])) out[i] = std::log(raw[i] < PRICE_FLOOR ? PRICE_FLOOR : raw[i]);
    } else if (transform == "relative") {
        std::vector<double> mean = rolling_mean(raw, window);
        frame::backward_fill(mean);
        for (size_t i = 0; i < raw.size(); ++i) {
            if (std::isnan(mean[i])) continue;  // raw / null stays null
            const double m = mean[i] < PRICE_FLOOR ? PRICE_FLOOR : mean[i];
            out[i] = raw[i] / m - 1.0;
        }
    } else {
        out = raw;
    }
    return out;
}

// A demand date that falls between period labels takes the mean of the last earlier label. Dates
// before the first label take the first label's mean. A demand date equal to a label takes that
// label's mean.
std::vector<double> align_to_dates(const Frame& period_means, const std::vector<Timestamp>& dates) {
    // Union of the period labels and the demand dates, ascending; labels carry their means.
    std::map<Timestamp, double> line;
    for (const Timestamp& d : dates) line.emplace(d, frame::NaN);
    const Column& labels = period_means.col("ds");
    const Column& means = period_means.col("price_t");
    for (size_t r = 0; r < period_means.rows(); ++r) line[labels.ts(r)] = means.number(r);
    std::vector<double> values;
    values.reserve(line.size());
    for (const auto& [ts, v] : line) values.push_back(v);
    frame::forward_fill(values);
    frame::backward_fill(values);
    size_t k = 0;
    for (auto& [ts, v] : line) v = values[k++];
    std::vector<double> out;
    out.reserve(dates.size());
    for (const Timestamp& d : dates) out.push_back(line.at(d));
    return out;
}

// Works only on the non-NaN values. "rolling_mean" averages the last `window` of them, or all of
// them when the window is ≤ 0 or too large: [1, 2, 3, 4] with window 2 gives 3.5. Any other
// strategy takes the last known value, and no known values give NaN.
double future_price_of(const std::vector<double>& values, const std::string& strategy, int64_t window) {
    std::vector<double> known;
    for (double v : values)
        if (!std::isnan(v)) known.push_back(v);
    if (known.empty()) return frame::NaN;
    if (strategy != "rolling_mean") return known.back();
    const size_t take = (window <= 0 || size_t(window) >= known.size()) ? known.size() : size_t(window);
    double sum = 0;
    for (size_t i = known.size() - take; i < known.size(); ++i) sum += known[i];
    return sum / double(take);
}

std::optional<PriceCovariate> get_price_series(const Json& schema, sqlkit::Engine& engine,
                                               const FilterDict& filter_dict, const Timestamp& start_date,
                                               const std::optional<Timestamp>& end_date, const std::string& time_agg,
                                               const std::vector<Timestamp>& demand_ds) {
    const Json settings = jsonio::get_or(schema, "PriceCovariate", Json::object());
    const std::string where = "'PriceCovariate' > ";
    const std::string transform =
        jsonio::as_string(jsonio::get_or(settings, "Transform", "log"), where + "'Transform'");
    const int64_t window = jsonio::as_int(jsonio::get_or(settings, "RelativeWindow", 52), where + "'RelativeWindow'");
    const std::string strategy = jsonio::as_string(jsonio::get_or(settings, "FuturePriceStrategy", "last_known"),
                                                   where + "'FuturePriceStrategy'");

    Frame prices = db::queries::query_segment_price(schema, engine, filter_dict, start_date, end_date);
    if (prices.rows() == 0) return std::nullopt;

    Frame rows = prices.select({"ds"});
    // The transform runs on raw per-row prices before averaging, so each period's mean is a mean
    // of transformed values.
    rows.set("price_t", Column::floats(transform_prices(prices.col("price_per_car").to_doubles(), transform, window)));
    const Frame means = frame::resample(rows, "ds", time_agg, {{"price_t", frame::Agg::Mean}});

    PriceCovariate result;
    result.ds = demand_ds;
    result.price_train = align_to_dates(means, demand_ds);
    if (std::all_of(result.price_train.begin(), result.price_train.end(), [](double v) { return std::isnan(v); }))
        return std::nullopt;  // also when there are no demand dates
    // Here the window counts aligned demand dates, whereas in the relative transform it counted
    // raw price rows.
    result.future_price = future_price_of(result.price_train, strategy, window);
    return result;
}

// ---------------------------------------------------------------- weekly sales, returns and shares

namespace {

const std::string& WEEKLY = db::transactions::WEEKLY_CODE;

// The segment rules every weekly function applies to its own rows: location and lead time looked
// up (the lookup must succeed even where the value goes unused), then the rows on or after the
// Friday of the week of the latest date cut off. Returns the lead time and the remaining rows.
std::pair<double, Frame> apply_segment_rules(const Json& schema, const Frame& rows) {
    double lead = lead_time(schema, segment_location(rows));
    return {lead, cut_complete_period(rows, latest_ds(rows), WEEKLY)};
}

// "Sat".."Fri" for the weekday of a day.
const std::string& day_name(frame::Date d) {
    static const std::vector<std::string> monday_first = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    return monday_first[d.weekday()];
}

}  // namespace

const std::vector<std::string>& weekday_columns() {
    static const std::vector<std::string> days = {"Sat", "Sun", "Mon", "Tue", "Wed", "Thu", "Fri"};
    return days;
}

// The lead time is looked up and unused; the returned frame holds weekly sums of the rows with y ≥
// 0.
Frame get_weekly_historical_sales(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                                  const Timestamp& start_date, const std::optional<Timestamp>& end_date,
                                  const std::string& target_column) {
    Frame rows = db::queries::query_segment_sales(schema, engine, filter_dict, start_date, end_date, target_column);
    if (rows.rows() == 0) return empty_demand_series();
    auto [lead, remaining] = apply_segment_rules(schema, rows);
    return aggregate_by_period(sales_rows(remaining), "ds", WEEKLY);
}

Frame get_weekly_historical_return(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                                   const Timestamp& start_date, const std::optional<Timestamp>& end_date,
                                   const std::string& target_column) {
    Frame rows = db::queries::query_segment_returns(schema, engine, filter_dict, start_date, end_date, target_column);
    if (rows.rows() == 0) return empty_demand_series();
    auto [lead, remaining] = apply_segment_rules(schema, rows);
    // Returns are summed by the week of their shifted date, so a return can land in a week earlier
    // than the one it was booked in.
    Frame redated = redate_returns(remaining, schema, lead);
    return aggregate_by_period(redated, "shifted_ds", WEEKLY);
}

Frame get_weekly_historical_sales_distribution(const Json& schema, sqlkit::Engine& engine,
                                               const FilterDict& filter_dict, const Timestamp& start_date,
                                               const std::optional<Timestamp>& end_date,
                                               const std::string& target_column) {
    Frame rows = db::queries::query_segment_sales(schema, engine, filter_dict, start_date, end_date, target_column);
    // Unlike the other weekly builders, which return an empty series, this one fails when no row
    // has a date. That includes the case of zero rows.
    if (!latest_ds(rows))
        throw std::runtime_error(
            "weekday shares: the segment has no sales rows in the range, so there is no "
            "latest date to cut the incomplete week at");
    Frame sales = sales_rows(apply_segment_rules(schema, rows).second);

    const Column& ds = sales.col("ds");
    Column week_end(frame::DType::Timestamp);
    std::vector<std::string> day;
    for (size_t r = 0; r < sales.rows(); ++r) {
        // cut_complete_period has already dropped rows with a null ds, so every row here has a
        // date.
        frame::Date d = ds.ts(r).date();
        week_end.push(Timestamp::from_date(frame::period_end(d, WEEKLY)));
        day.push_back(day_name(d));
    }
    sales.set("week_end", std::move(week_end));
    sales.set("day", Column::texts(std::move(day)));
    // Sums y per week and weekday, with the columns in the fixed Saturday-first order.
    // frame::row_shares then turns each week into shares over those same seven columns.
    Frame table = frame::pivot_sum(sales, "week_end", "day", "y", weekday_columns()).rename({{"week_end", "ds"}});
    return frame::row_shares(table, weekday_columns());
}

}  // namespace forecast::demand
