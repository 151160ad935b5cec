/*
 * Builds a segment's weekly distribution table, forecasts weekday shares for coming Fridays and
 * spreads weekly forecasts over days. The table joins the demand module's weekly demand, return
 * and weekday-share series on `ds` and adds Gregorian and Umm al-Qura calendar features. Each
 * thread converts dates to Hijri with its own ICU calendar, created on first use. Both share
 * forecasts compute a row of seven means per Friday and pass it to forecast_distribution.
 * spread_over_days joins shares with the weekly forecast, melts them to one row per day, dates
 * each day by its offset to the Friday and scales the quantities by the day's share.
 */
#include "forecast/distribution.hpp"

#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include "db/transactions.hpp"
#include "forecast/demand.hpp"
#include "frame/reshape.hpp"

namespace forecast::distribution {

using frame::Column;
using frame::Frame;
using frame::Timestamp;

const std::vector<std::string> _DAYS_ORDER = demand::weekday_columns();
// The Friday labels its week, so Saturday lies six days before it and Friday at offset 0.
const std::map<std::string, int> _DAY_OFFSETS = {{"Sat", -6}, {"Sun", -5}, {"Mon", -4}, {"Tue", -3},
                                                 {"Wed", -2}, {"Thu", -1}, {"Fri", 0}};

namespace {

const std::string& CAR = db::transactions::CARTONS;
const std::string& KG = db::transactions::KILOGRAMS;

// Period code handed to period_range, so friday_run steps one week at a time.
const std::string& WEEKLY = db::transactions::WEEKLY_CODE;

// ---------------------------------------------------------------- calendar

// ICU calendars are not thread-safe: every thread converts with a calendar of its own.
icu::Calendar& umalqura_calendar() {
    // The lambda runs once per thread, on the first call. If it throws, the next call on that
    // thread tries again.
    thread_local std::unique_ptr<icu::Calendar> calendar = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Calendar> cal(
            icu::Calendar::createInstance(*icu::TimeZone::getGMT(), icu::Locale("@calendar=islamic-umalqura"), status));
        // The type check catches a calendar of another kind that comes back without a failure
        // status.
        if (U_FAILURE(status) || !cal || std::string(cal->getType()) != "islamic-umalqura")
            throw std::runtime_error(
                fmt::format("the Umm al-Qura calendar is not available ({})", u_errorName(status)));
        return cal;
    }();
    return *calendar;
}

// One week's features. A late-December Friday in ISO week 1 gets week 1 with the December year,
// because `year` is the calendar year.
struct CalendarFeatures {
    int week;  // ISO 8601 week number
    int year;  // calendar year, never the ISO week-numbering year
    int week_hijri;
    int month_hijri;
};

CalendarFeatures calendar_features(Timestamp t) {
    frame::Date d = t.date();
    // get_hijri_details returns the month first and then the week.
    auto [month_hijri, week_hijri] = get_hijri_details(t);
    return {int(d.iso_week()), d.year(), week_hijri, month_hijri};
}

// `horizon` weekly Fridays from start: start itself when it is a Friday, keeping its time of day.
std::vector<Timestamp> friday_run(Timestamp start, int horizon) {
    // A negative horizon would wrap to a huge count in the size_t conversion below.
    if (horizon < 0) throw std::invalid_argument(fmt::format("horizon must not be negative, got {}", horizon));
    return frame::period_range(start, size_t(horizon), WEEKLY);
}

// ---------------------------------------------------------------- frame checks

void require_columns(const Frame& f, const std::vector<std::string>& names, const std::string& what) {
    for (const auto& name : names)
        if (!f.has(name)) throw std::invalid_argument(fmt::format("{} has no column '{}'", what, name));
}

// Later code reads `ds` with ts(r), so the column must exist and hold timestamps.
void require_dates(const Frame& f, const std::string& what) {
    require_columns(f, {"ds"}, what);
    if (f.col("ds").type() != frame::DType::Timestamp)
        throw std::invalid_argument(
            fmt::format("{}: column 'ds' holds {}, not dates", what, frame::dtype_name(f.col("ds").type())));
}

// One row per Friday: "ds" then the seven share columns, each row from shares_of(k).
template <class SharesOf>
Frame forecast_distribution(const std::vector<Timestamp>& fridays, SharesOf shares_of) {
    Frame out;
    out.set("ds", Column::timestamps(fridays));
    std::vector<std::vector<double>> days(_DAYS_ORDER.size());
    for (size_t k = 0; k < fridays.size(); ++k) {
        // shares_of must return at least seven values in _DAYS_ORDER order. A missing value
        // becomes NaN in the output.
        std::vector<std::optional<double>> shares = shares_of(k);
        for (size_t d = 0; d < days.size(); ++d) days[d].push_back(shares[d].value_or(frame::NaN));
    }
    for (size_t d = 0; d < days.size(); ++d) out.set(_DAYS_ORDER[d], Column::floats(std::move(days[d])));
    return out;
}

// The weeks whose shares add up to more than 0: a week without sales carries no weekday profile,
// and averaging its zeros in would make the shares of a forecast week add up to less than 1.
Frame weeks_with_sales(const Frame& history) {
    frame::Mask sold(history.rows(), false);
    for (const auto& day : _DAYS_ORDER) {
        const std::vector<double> shares = history.col(day).to_doubles();
        // A NaN share fails `> 0`, so a week whose shares are all NaN or 0 is dropped.
        for (size_t r = 0; r < shares.size(); ++r) sold[r] = sold[r] || shares[r] > 0;
    }
    return history.filter(sold);
}

// ---------------------------------------------------------------- weekly to daily

Frame spread_over_days(Timestamp end_date, const Frame& distribution, const Frame& demand,
                       const std::vector<std::string>& carried) {
    std::vector<std::string> share_columns = {"ds"};
    share_columns.insert(share_columns.end(), _DAYS_ORDER.begin(), _DAYS_ORDER.end());
    require_columns(distribution, share_columns, "forecast distribution");
    require_columns(demand, carried, "weekly forecast frame");
    require_dates(distribution, "forecast distribution");
    require_dates(demand, "weekly forecast frame");

    // Joining on `ds` gives each week row both its shares and its carried forecast columns before
    // the melt.
    Frame weeks = frame::outer_join_zero_fill(distribution.select(share_columns), demand.select(carried), {"ds"});
    // Melting gives one row per week and weekday. The carried columns are repeated, the weekday
    // name goes to "day" and its share to "distribution".
    Frame days = frame::melt(weeks, carried, _DAYS_ORDER, "day", "distribution");

    const Column& ds = days.col("ds");
    const auto& names = days.col("day").s();
    const auto& shares = days.col("distribution").f();
    Column ds_daily(frame::DType::Timestamp);
    for (size_t r = 0; r < days.rows(); ++r) {
        if (ds.is_null(r))
            ds_daily.push_null();
        else
            ds_daily.push(ds.ts(r).add_days(_DAY_OFFSETS.at(names[r])));
    }
    days.set("ds", std::move(ds_daily));
    // Only cartons and kilograms are scaled. For example, 70 cartons with a Monday share of 0.2
    // put 14 on Monday. The other carried columns are copied unchanged to every day.
    for (const auto& quantity : {CAR, KG}) {
        std::vector<double> spread = days.col(quantity).to_doubles();
        for (size_t r = 0; r < spread.size(); ++r) spread[r] *= shares[r];
        days.set(quantity, Column::floats(std::move(spread)));
    }
    // Selecting the carried columns drops "day" and "distribution". Sorting by `ds` puts the days
    // of all weeks in date order.
    days = days.select(carried).sort_by({"ds"});

    const Column& sorted_ds = days.col("ds");
    frame::Mask keep(days.rows());
    // Rows without a date are dropped. If end_date is a Wednesday, the first week's Saturday to
    // Tuesday are cut.
    for (size_t r = 0; r < days.rows(); ++r) keep[r] = !sorted_ds.is_null(r) && end_date <= sorted_ds.ts(r);
    Frame out = days.filter(keep);
    // Row labels are renumbered from 0 after the filter.
    out.reset_index();
    return out;
}

}  // namespace

// ---------------------------------------------------------------- Hijri and features

std::pair<int, int> get_hijri_details(Timestamp date) {
    icu::Calendar& cal = umalqura_calendar();
    UErrorCode status = U_ZERO_ERROR;
    // The day count is turned into milliseconds, the unit setTime takes, so the GMT calendar lands
    // on midnight of that day and the time of day is dropped.
    cal.setTime(double(date.date().days) * 86400000.0, status);
    // Errors accumulate in `status` across both get calls and are checked once below.
    int month = cal.get(UCAL_MONTH, status) + 1;  // ICU months count from 0
    int day = cal.get(UCAL_DATE, status);
    if (U_FAILURE(status))
        throw std::runtime_error(
            fmt::format("Hijri conversion of {} failed ({})", date.date().str(), u_errorName(status)));
    // Days 1 to 6 give week 1 and day 7 gives week 2, because 7 / 7 = 1. Days 28 to 30 give week
    // 5.
    return {month, day / 7 + 1};
}

const std::vector<float>& FloatTable::col(const std::string& name) const {
    // Linear search that returns the first column with the name.
    for (size_t k = 0; k < names.size(); ++k)
        if (names[k] == name) return columns[k];
    throw std::out_of_range("table has no column '" + name + "'");
}

FloatTable generate_distribution_forecast_features(Timestamp end_date) {
    // Each name's position in `names` is the index of its vector in `columns`, which the pushes
    // below depend on.
    FloatTable table{{"return_ratio", "week", "year", "week_hijri", "month_hijri"}, std::vector<std::vector<float>>(5)};
    for (Timestamp friday : friday_run(end_date, 13)) {
        CalendarFeatures c = calendar_features(friday);
        // return_ratio is 0 for every forecast week.
        table.columns[0].push_back(0.0f);
        table.columns[1].push_back(float(c.week));
        table.columns[2].push_back(float(c.year));
        table.columns[3].push_back(float(c.week_hijri));
        table.columns[4].push_back(float(c.month_hijri));
    }
    return table;
}

FloatTable generate_distribution_forecast_features(const std::string& end_date) {
    return generate_distribution_forecast_features(Timestamp::parse(end_date));
}

// ---------------------------------------------------------------- weekly distribution table

Frame get_weekly_historical_distribution(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                                         const Timestamp& start_date, const std::optional<Timestamp>& end_date,
                                         const std::string& target_column) {
    // The demand series uses the default weekly period code. Each of the three calls reads its own
    // rows.
    Frame demand_series =
        demand::get_historical_demand(schema, engine, filter_dict, start_date, end_date, target_column);
    Frame returns =
        demand::get_weekly_historical_return(schema, engine, filter_dict, start_date, end_date, target_column);
    Frame shares = demand::get_weekly_historical_sales_distribution(schema, engine, filter_dict, start_date, end_date,
                                                                    target_column);

    // Renaming `y` on both sides keeps demand and returns as separate columns after the merge.
    Frame weeks = frame::merge(demand_series.rename({{"y", "demand"}}), returns.rename({{"y", "return"}}), {"ds"},
                               frame::How::Outer);
    // Outer merges keep every week found in any of the three series. Weeks missing from a series
    // get 0.
    weeks = frame::fill_nulls_zero(frame::merge(weeks, shares, {"ds"}, frame::How::Outer));

    const std::vector<double> net = weeks.col("demand").to_doubles();
    const std::vector<double> redated = weeks.col("return").to_doubles();
    std::vector<double> ratio(weeks.rows());
    // The tiny addend keeps the division finite. Demand 200 and returns 10 give about 0.05, and
    // demand at or below 0 gives 0.
    for (size_t r = 0; r < ratio.size(); ++r) ratio[r] = net[r] > 0 ? redated[r] / (net[r] + 0.000001) : 0.0;
    weeks.set("return_ratio", Column::floats(std::move(ratio)));

    const Column& ds = weeks.col("ds");
    std::vector<int64_t> week, year, week_hijri, month_hijri;
    for (size_t r = 0; r < weeks.rows(); ++r) {
        CalendarFeatures c = calendar_features(ds.ts(r));
        week.push_back(c.week);
        year.push_back(c.year);
        week_hijri.push_back(c.week_hijri);
        month_hijri.push_back(c.month_hijri);
    }
    weeks.set("week", Column::ints(std::move(week)));
    weeks.set("year", Column::ints(std::move(year)));
    weeks.set("week_hijri", Column::ints(std::move(week_hijri)));
    weeks.set("month_hijri", Column::ints(std::move(month_hijri)));

    std::vector<std::string> columns = {"ds", "return_ratio", "week", "year", "week_hijri", "month_hijri"};
    columns.insert(columns.end(), _DAYS_ORDER.begin(), _DAYS_ORDER.end());
    // The selection fixes the column order and drops the demand and return columns.
    return weeks.select(columns);
}

// ---------------------------------------------------------------- forecast distribution

Frame get_weekly_forecasted_distribution_total_average(Timestamp end_date, const Frame& weekly_historical_distribution,
                                                       int horizon) {
    require_columns(weekly_historical_distribution, _DAYS_ORDER, "weekly distribution table");
    // The means are computed once over the weeks with sales, and every Friday gets the same row.
    auto means = frame::column_means(weeks_with_sales(weekly_historical_distribution), _DAYS_ORDER);
    return forecast_distribution(friday_run(end_date, horizon), [&](size_t) { return means; });
}

Frame get_weekly_forecasted_distribution_weekly_avg_over_years(Timestamp end_date,
                                                               Frame& weekly_historical_distribution, int horizon) {
    Frame& history = weekly_historical_distribution;
    require_columns(history, _DAYS_ORDER, "weekly distribution table");
    require_dates(history, "weekly distribution table");
    const Column& ds = history.col("ds");
    Column week(frame::DType::Int64);
    for (size_t r = 0; r < history.rows(); ++r) {
        if (ds.is_null(r))
            week.push_null();
        else
            week.push(int64_t(ds.ts(r).date().iso_week()));
    }
    // This adds or replaces "week" in the caller's frame. A row without a date gets a null week.
    history.set("week", std::move(week));

    // The reference is taken after the set, because set replaces the column.
    const Column& weeks = history.col("week");
    std::vector<Timestamp> fridays = friday_run(end_date, horizon);
    return forecast_distribution(fridays, [&](size_t k) {
        // Each Friday is matched by its ISO week number alone, across all years of history. A
        // Friday in week 53 matches only week-53 rows.
        int64_t n = fridays[k].date().iso_week();
        frame::Mask same_week(history.rows());
        for (size_t r = 0; r < history.rows(); ++r) same_week[r] = !weeks.is_null(r) && weeks.i()[r] == n;
        return frame::column_means(history.filter(same_week), _DAYS_ORDER);
    });
}

// ---------------------------------------------------------------- weekly to daily

Frame weekly_to_daily_conversion(Timestamp end_date, const Frame& weekly_forecasted_distribution,
                                 const Frame& weekly_forecasted_demand) {
    // The version and KPI columns travel with each week and are copied unchanged to its seven
    // days.
    return spread_over_days(
        end_date, weekly_forecasted_distribution, weekly_forecasted_demand,
        {"ds", CAR, KG, db::transactions::VERSION, db::transactions::KPI_CARTONS, db::transactions::KPI_KILOGRAMS});
}

Frame weekly_to_daily_conversion_demand(Timestamp end_date, const Frame& weekly_forecasted_distribution,
                                        const Frame& weekly_forecasted_demand) {
    // Only the date and the two quantities are carried, so the weekly frame needs no other
    // columns.
    return spread_over_days(end_date, weekly_forecasted_distribution, weekly_forecasted_demand, {"ds", CAR, KG});
}

}  // namespace forecast::distribution
