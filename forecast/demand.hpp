// Demand series, price covariate and weekly sales, returns and weekday shares of one segment, built
// from the daily sales, returns and prices that the query module reads, with the rules they share:
// segment location, lead time, return re-dating, complete-period cut, period aggregation.
// Keeps no state, logs nothing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/queries.hpp"
#include "frame/frame.hpp"
#include "jsonio/jsonio.hpp"
#include "sqlkit/sqlkit.hpp"

namespace forecast::demand {

using Json = jsonio::Json;
using db::queries::FilterDict;

inline const std::string& OFFICE_COLUMN = db::transactions::OFFICE;
inline const std::string DEFAULT_LOCATION = "Qassim";

// ---- shared rules ----

// The demand series without rows: columns `ds` (timestamp) and `y` (number).
frame::Frame empty_demand_series();

// The most frequent non-null "Sales Office Desc. EN" of the rows (ties: the smallest by character
// code); "Qassim" when no row carries one.
std::string segment_location(const frame::Frame& rows);
// The same from the number of rows that name each office (the rows that name none left out).
std::string most_frequent_office(const std::map<std::string, size_t>& rows_per_office);

// LeadTimePerLocation > location > "Lead Time" in days; a missing location or entry is a KeyError.
double lead_time(const Json& schema, const std::string& location);

// The shelf life of the goods of a year in days: the `expiry` member named by the year's decimal
// digits; none when `expiry` is no object or has no such member. A value that is no number is an
// error naming the member.
std::optional<double> shelf_life(const Json& expiry, int year);

// Where a return of `ds` moves: back by the shelf life less the lead time, in days with their
// fractions (later when the lead time is the longer); none when that difference is NaN.
std::optional<frame::Timestamp> redated(const frame::Timestamp& ds, double shelf_life_days, double lead_time_days);

// The return rows (`y` <= 0) with `y` negated and the working columns `year`, `expiry_days`,
// `delay_days` and `shifted_ds` = ds - (expiry[year] - lead time) days, fractions kept. A year
// missing from `expiry` leaves the last three null; the `expiry` section itself is required.
frame::Frame redate_returns(const frame::Frame& returns, const Json& schema, double lead_time_days);

// Latest non-null `ds` of the rows, none when there is none.
std::optional<frame::Timestamp> latest_ds(const frame::Frame& rows);
// The later of two optional instants.
std::optional<frame::Timestamp> later_of(const std::optional<frame::Timestamp>& a,
                                         const std::optional<frame::Timestamp>& b);

// Whether a demand series of `time_agg` drops its last period (see get_historical_demand): unless
// ApproximateDailyUpdate is true and the code is exactly "W-Fri" or "D".
bool cut_applies(const Json& schema, const std::string& time_agg);

// 00:00 of the last day of the `time_agg` period that contains `latest`.
frame::Timestamp complete_period_cutoff(const frame::Timestamp& latest, const std::string& time_agg);
// The rows whose `ds` is earlier than the cutoff of `latest` (rows without `ds` dropped); with no
// latest date every dated row is kept.
frame::Frame cut_complete_period(const frame::Frame& rows, const std::optional<frame::Timestamp>& latest,
                                 const std::string& time_agg);

// Sums `y` into the periods of `time_agg` by `date_column`: every period from the first to the
// last, empty ones 0, rows without a date left out. Result: `ds` (period label) and `y`.
frame::Frame aggregate_by_period(const frame::Frame& rows, const std::string& date_column, const std::string& time_agg);

// Rows whose `y` is >= 0 (sales) or <= 0 (returns); a null `y` is neither.
frame::Frame sales_rows(const frame::Frame& rows);
frame::Frame return_rows(const frame::Frame& rows);

// ---- demand series ----

// Per period of `time_agg`: sales minus re-dated returns of the target column, `ds` ascending,
// rows numbered from 0. Reads LeadTimePerLocation, ApproximateDailyUpdate and expiry only when
// the segment has sales rows.
frame::Frame get_historical_demand(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                                   const frame::Timestamp& start_date, const std::optional<frame::Timestamp>& end_date,
                                   const std::string& target_column,
                                   const std::string& time_agg = db::transactions::WEEKLY_CODE);

// ---- price covariate ----

// The price covariate: one value per demand date (in the given order) and the value for every
// forecast period.
struct PriceCovariate {
    std::vector<frame::Timestamp> ds;
    std::vector<double> price_train;
    double future_price = 0;
};

// Transform of the raw prices (NaN = null): "log", "relative" (rolling mean over `window` rows,
// at least 4 values; a window below 4 is an error) or anything else for the raw values.
std::vector<double> transform_prices(const std::vector<double>& raw, const std::string& transform, int64_t window);

// Per-period means (as frame::resample) placed on the demand dates: forward fill, then back fill.
std::vector<double> align_to_dates(const frame::Frame& period_means, const std::vector<frame::Timestamp>& dates);

// Mean of the last `window` values (all when window is 0 or not below their count), or the last one.
double future_price_of(const std::vector<double>& values, const std::string& strategy, int64_t window);

// PriceCovariate settings are read from the "PriceCovariate" section (empty when absent). None when
// the segment has no usable price or no demand dates.
std::optional<PriceCovariate> get_price_series(const Json& schema, sqlkit::Engine& engine,
                                               const FilterDict& filter_dict, const frame::Timestamp& start_date,
                                               const std::optional<frame::Timestamp>& end_date,
                                               const std::string& time_agg,
                                               const std::vector<frame::Timestamp>& demand_ds);

// The seven weekday share columns, Saturday to Friday.
const std::vector<std::string>& weekday_columns();

// ---- weekly sales, returns and weekday shares (weeks Saturday..Friday labelled by the Friday) ----
// Each reads its own daily rows once, takes the segment location from them, requires the location's
// lead time and drops the rows on or after the Friday of the week of their latest date.

// Weekly sales series: `ds` and `y`, every week from the first to the last remaining sales row,
// 0 for a week without one. No sales rows: `ds` and `y` without rows, configuration unread.
frame::Frame get_weekly_historical_sales(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                                         const frame::Timestamp& start_date,
                                         const std::optional<frame::Timestamp>& end_date,
                                         const std::string& target_column);

// Weekly return series: `ds` and `y` (positive), summed per week of the re-dated day (shelf life of
// the return's year less the lead time earlier); a year missing from `expiry` drops its returns.
// No return rows: `ds` and `y` without rows, configuration unread.
frame::Frame get_weekly_historical_return(const Json& schema, sqlkit::Engine& engine, const FilterDict& filter_dict,
                                          const frame::Timestamp& start_date,
                                          const std::optional<frame::Timestamp>& end_date,
                                          const std::string& target_column);

// Weekday share table: `ds` then "Sat".."Fri", one row per week with a remaining sales row, each
// day's share of the week's sales (all 0 when the week's total is 0). A segment without sales rows
// is an error.
frame::Frame get_weekly_historical_sales_distribution(const Json& schema, sqlkit::Engine& engine,
                                                      const FilterDict& filter_dict, const frame::Timestamp& start_date,
                                                      const std::optional<frame::Timestamp>& end_date,
                                                      const std::string& target_column);

}  // namespace forecast::demand
