// External covariates of the forecasts: period codes and calendar offsets, the Brent crude oil
// price and the daily mean temperature per period, each kept in a CSV cache under Data/ that grows
// from outside services. Reaches the services only through the interfaces below; never reads the
// store or the configuration. Messages go to standard output.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "db/transactions.hpp"
#include "frame/frame.hpp"

namespace utils::covarfeed {

// ---- constants ----

inline constexpr double WEATHER_LATITUDE = 26.13418;
inline constexpr double WEATHER_LONGITUDE = 43.534378;
inline const std::string& DEFAULT_TIME_AGG = db::transactions::WEEKLY_CODE;
inline constexpr int DEFAULT_HORIZON = 4;
inline constexpr int DEFAULT_MAX_YEARS_BACK = 4;

inline const std::string OIL_CACHE_FILE = "Data/oil_prices_cache.csv";
inline const std::string OIL_TICKER = "BZ=F";
inline const std::string TEMPERATURE_CACHE_FILE = "Data/temperature_cache.csv";

// ---- period codes and calendar offsets ----

// A shift by whole years, months, weeks and days. Adding it moves the date by the years and months
// first (the day clipped to the month's last day where needed), then by 7 * weeks + days days; the
// time of day stays. Subtracting negates every component.
struct CalendarOffset {
    int years = 0;
    int months = 0;
    int weeks = 0;
    int days = 0;
    CalendarOffset operator-() const { return {-years, -months, -weeks, -days}; }
    bool operator==(const CalendarOffset&) const = default;
};
frame::Timestamp operator+(const frame::Timestamp& t, const CalendarOffset& o);
frame::Timestamp operator-(const frame::Timestamp& t, const CalendarOffset& o);

// Run code ("Y", "M", "Q", "W-Fri") to calendar frequency code ("A", "M", "Q", "W-FRI").
std::string get_pandas_freq(const std::string& time_agg);
// `horizon` periods of a run code; a quarter counts 4 months.
CalendarOffset get_forecast_offset(const std::string& time_agg, int horizon);
// One year at a calendar frequency code; 365 days for "W-FRI".
CalendarOffset get_year_offset(const std::string& freq);

// ---- outside services ----

// Daily price history of a ticker: the trading days from `start` up to but excluding `end`, as a
// frame whose first column "Date" holds naive wall-clock date-times, then at least "Open", "High",
// "Low", "Close", "Volume". No rows when there is nothing; throws when the request fails.
class MarketData {
  public:
    virtual ~MarketData() = default;
    virtual frame::Frame history(const std::string& ticker, const frame::Timestamp& start,
                                 const frame::Timestamp& end) = 0;
};

struct WeatherPoint {
    double latitude = 0;
    double longitude = 0;
};

// Daily observations at a point from `start` to `end`, both days included: first column "time"
// (the day at midnight), then the daily columns, "tavg" among them. May have no rows; throws when
// the service cannot deliver.
class WeatherData {
  public:
    virtual ~WeatherData() = default;
    virtual frame::Frame daily(const WeatherPoint& point, const frame::Timestamp& start,
                               const frame::Timestamp& end) = 0;
};

// HTTP clients of the two services; `base_url` is where the service answers ("http://host:port").
// Market data: GET {base_url}/history?ticker=..&start=YYYY-MM-DD&end=YYYY-MM-DD; weather:
// GET {base_url}/daily?lat=..&lon=..&start=YYYY-MM-DD&end=YYYY-MM-DD. Both answer JSON
// {"columns": [date column, ...], "data": [[date-time text, value, ...], ...]}; a time-zone suffix
// of a date-time is dropped, keeping its wall-clock date and time; null values become NaN.
std::shared_ptr<MarketData> http_market_data(const std::string& base_url);
std::shared_ptr<WeatherData> http_weather_data(const std::string& base_url);

// The services and the clock the module works with.
struct Feeds {
    std::shared_ptr<MarketData> market;
    std::shared_ptr<WeatherData> weather;
    std::function<frame::Date()> today = frame::Date::today;  // the current local date
};
// Replaces the module's feeds. Until a caller sets them, the module uses HTTP clients without an
// address, whose every request fails: a stale oil-price cache is then served as it is (after the
// fetch message), while a temperature cache whose newest day is before today gives the frame
// without columns, and so the empty temperature covariate.
void set_feeds(Feeds feeds);
Feeds current_feeds();

// ---- caches and covariates ----

// A date argument: a date-time, a calendar date (midnight) or ISO text ("%Y-%m-%d", optionally
// with a time of day); text that is not a date is an error at the call.
struct DateArg {
    frame::Timestamp value;
    DateArg(const frame::Timestamp& t) : value(t) {}
    DateArg(const frame::Date& d) : value(frame::Timestamp::from_date(d)) {}
    DateArg(const std::string& text) : value(frame::Timestamp::parse(text)) {}
    DateArg(const char* text) : value(frame::Timestamp::parse(text)) {}
};

// Cached daily oil prices with start_date <= "Date" <= end_date, in cache order: "Date" first, then
// every cached column. Refreshes the cache first when its newest day is before today, asking the
// market data from that day on. With nothing to return: "Date", "Open", "High", "Low", "Close",
// "Volume" without rows. A cache file without content or that is not CSV counts as empty (its
// message is printed); one that cannot be read is an error for the caller. In both caches a row
// with fewer fields than the header reads its missing cells as empty.
frame::Frame get_cached_oil_prices(const DateArg& start_date, const DateArg& end_date);

// Cached daily weather with start_date <= "date" <= end_date, in cache order: "date" first, then
// the service's columns. Refreshes the cache up to today first when its newest day is before
// today. A failed download prints its message and gives a frame with no columns at all.
frame::Frame get_cached_temperature(const DateArg& start_date, const DateArg& end_date);

// Opening oil price per period label: `ds` (labels at midnight, from about one period before the
// history to the end of the horizon, without holes) and `y`, the period's first price in date order. Periods after the last complete one
// repeat its price; labels before the first priced period take the first price.
frame::Frame get_oil_prices(const DateArg& start_date, const DateArg& end_date,
                            const std::string& time_agg = DEFAULT_TIME_AGG, int horizon = DEFAULT_HORIZON);

// Mean temperature per period label: `ds` and `y`, rows numbered from 0. The period of the newest
// cached day and every later one, and any gap, are filled by _impute_missing_temperatures.
frame::Frame get_temperature_values(const DateArg& start_date, const DateArg& end_date,
                                    const std::string& time_agg = DEFAULT_TIME_AGG, int horizon = DEFAULT_HORIZON);

// `temp_df`: "date" (unique ascending labels) and "avg_temp". Returns a copy in which every missing
// "avg_temp" takes the mean of the same period 1..max_years_back years earlier, weighted 0.5^k and
// normalised over the years found, or else the column's current mean. Labels are visited in order
// and each filled value counts for later ones.
frame::Frame _impute_missing_temperatures(const frame::Frame& temp_df, const std::string& time_agg,
                                          int max_years_back = DEFAULT_MAX_YEARS_BACK);

}  // namespace utils::covarfeed
