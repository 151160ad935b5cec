// How a segment's sales fall on the days of its Saturday-to-Friday weeks: the weekly distribution
// table (weekly returns and weekday shares from the demand module, Hijri calendar features), forecast
// shares for coming weeks and the spread of weekly forecasts over days. Reads the store only through the demand
// functions and the query module; writes nothing, logs nothing and keeps no state between calls.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/queries.hpp"
#include "frame/frame.hpp"
#include "jsonio/jsonio.hpp"
#include "sqlkit/sqlkit.hpp"

namespace forecast::distribution {

// The seven weekday share columns, Saturday to Friday.
extern const std::vector<std::string> _DAYS_ORDER;
// Signed distance in days from each weekday to the Friday that labels its week.
extern const std::map<std::string, int> _DAY_OFFSETS;

using Json = jsonio::Json;
using db::queries::FilterDict;

// ---- Hijri calendar and calendar features ----

// Hijri month (1..12) and week of the Hijri month (day / 7 + 1, so 1..5) of the calendar day of
// `date`, by the Umm al-Qura calendar; the time of day plays no part.
std::pair<int, int> get_hijri_details(frame::Timestamp date);

// A table of 32-bit floating-point columns, one vector per named column.
struct FloatTable {
    std::vector<std::string> names;
    std::vector<std::vector<float>> columns;
    size_t rows() const { return columns.empty() ? 0 : columns.front().size(); }
    const std::vector<float>& col(const std::string& name) const;  // throws naming the column
};

// Calendar features of the 13 Fridays from end_date on (end_date itself when a Friday, keeping
// its time of day): return_ratio (0), week (ISO), year (calendar), week_hijri, month_hijri.
FloatTable generate_distribution_forecast_features(frame::Timestamp end_date);
// The same for a date text ("%Y-%m-%d", optionally with a time of day).
FloatTable generate_distribution_forecast_features(const std::string& end_date);

// Weekly distribution table: `ds`, `return_ratio`, `week`, `year`, `week_hijri`, `month_hijri`,
// "Sat".."Fri"; one row per week that the weekly demand series, the weekly return series or the
// weekday share table holds, gaps filled with 0.
frame::Frame get_weekly_historical_distribution(const Json& schema, sqlkit::Engine& engine,
                                                const FilterDict& filter_dict, const frame::Timestamp& start_date,
                                                const std::optional<frame::Timestamp>& end_date,
                                                const std::string& target_column);

// ---- forecast distribution ----

// Shares for `horizon` coming Fridays: every row holds the mean of each weekday share column over
// the weeks of weekly_historical_distribution that had sales (shares above 0), so that the shares
// add up to 1 whenever any week had sales; null when no week had sales.
frame::Frame get_weekly_forecasted_distribution_total_average(frame::Timestamp end_date,
                                                              const frame::Frame& weekly_historical_distribution,
                                                              int horizon = 13);

// Shares for `horizon` coming Fridays, each the mean over the historical weeks with the same ISO
// week number. Writes the column "week" (ISO week of "ds") into weekly_historical_distribution.
frame::Frame get_weekly_forecasted_distribution_weekly_avg_over_years(frame::Timestamp end_date,
                                                                      frame::Frame& weekly_historical_distribution,
                                                                      int horizon);

// ---- weekly to daily ----

// Spreads each forecast week over its seven days, Saturday to Friday, by the week's shares and
// keeps the days on or after end_date. Result: "ds", "Sales Qty (CAR)", "Net Sales Qty (KG)",
// "metadata_version", "kpi_CAR", "kpi_KG".
frame::Frame weekly_to_daily_conversion(frame::Timestamp end_date, const frame::Frame& weekly_forecasted_distribution,
                                        const frame::Frame& weekly_forecasted_demand);

// The same with the quantities only: "ds", "Sales Qty (CAR)", "Net Sales Qty (KG)".
frame::Frame weekly_to_daily_conversion_demand(frame::Timestamp end_date,
                                               const frame::Frame& weekly_forecasted_distribution,
                                               const frame::Frame& weekly_forecasted_demand);

}  // namespace forecast::distribution
