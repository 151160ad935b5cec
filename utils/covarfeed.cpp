#include "utils/covarfeed.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <vector>

namespace utils::covarfeed {

using db::transactions::WEEKLY_CODE;
using frame::Column;
using frame::Date;
using frame::Frame;
using frame::Timestamp;

// ---------------------------------------------------------------- period codes and offsets

Timestamp operator+(const Timestamp& t, const CalendarOffset& o) {
    Date d = t.date();
    int64_t month_index = int64_t(d.year()) * 12 + (d.month() - 1) + int64_t(o.years) * 12 + o.months;
    int year = int(month_index >= 0 ? month_index / 12 : (month_index - 11) / 12);
    unsigned month = unsigned(month_index - int64_t(year) * 12 + 1);
    Date last_of_month = frame::period_end(Date::ymd(year, month, 1), "M");
    Date moved = Date::ymd(year, month, std::min(d.day(), last_of_month.day()));
    return Timestamp{Timestamp::from_date(moved.add_days(7 * o.weeks + o.days)).us + t.time_of_day()};
}

Timestamp operator-(const Timestamp& t, const CalendarOffset& o) { return t + -o; }

std::string get_pandas_freq(const std::string& time_agg) {
    if (time_agg == "Y") return "A";
    if (time_agg == "M") return "M";
    if (time_agg == "Q") return "Q";
    if (time_agg == WEEKLY_CODE) return "W-FRI";
    throw std::invalid_argument("Invalid time_agg: " + time_agg + ". Must be one of Y, M, Q, " + WEEKLY_CODE + ".");
}

CalendarOffset get_forecast_offset(const std::string& time_agg, int horizon) {
    if (time_agg == "Y") return {.years = horizon};
    if (time_agg == "M") return {.months = horizon};
    if (time_agg == "Q") return {.months = horizon * 4};
    if (time_agg == WEEKLY_CODE) return {.weeks = horizon};
    throw std::invalid_argument("Invalid time_agg: " + time_agg);
}

CalendarOffset get_year_offset(const std::string& freq) {
    if (freq == "A") return {.years = 1};
    if (freq == "M" || freq == "Q") return {.months = 12};
    if (freq == "W-FRI") return {.days = 365};
    throw std::invalid_argument("Unsupported frequency: " + freq);
}

namespace {

// ---------------------------------------------------------------- period labels

// The label of the period before the one labelled `label` (freq: a calendar frequency code).
Date previous_label(Date label, const std::string& freq) {
    if (freq == "W-FRI") return label.add_days(-7);
    unsigned months_back = freq == "M" ? 1 : freq == "Q" ? 3 : 12;
    Date first_day = Date::ymd(label.year(), label.month() - months_back + 1, 1);
    return first_day.add_days(-1);
}

// The label before the period that holds `day`.
Timestamp previous_boundary(const Timestamp& day, const std::string& freq) {
    return Timestamp::from_date(previous_label(frame::period_end(day.date(), freq), freq));
}

// Every period label (at midnight) with from <= label <= to, ascending.
std::vector<Timestamp> date_grid(const Timestamp& from, const Timestamp& to, const std::string& freq) {
    std::vector<Timestamp> labels;
    Date d = frame::period_end(from.date(), freq);
    if (Timestamp::from_date(d) < from) d = frame::next_period_end(d, freq);
    for (; Timestamp::from_date(d) <= to; d = frame::next_period_end(d, freq))
        labels.push_back(Timestamp::from_date(d));
    return labels;
}

// End of a covariate window: `horizon` periods after end_date, plus one day. For months the shifted
// date is first moved to its month's end, so that a history ending on 28 February still reaches
// the end of the last forecast month.
Timestamp window_end(const Timestamp& end_date, const std::string& time_agg, int horizon) {
    Timestamp shifted = end_date + get_forecast_offset(time_agg, horizon);
    if (time_agg == "M")
        shifted = Timestamp{Timestamp::from_date(frame::period_end(shifted.date(), "M")).us + shifted.time_of_day()};
    return shifted.add_days(1);
}

Frame empty_series() {
    return frame::make_frame({{"ds", Column(frame::DType::Timestamp)}, {"y", Column(frame::DType::Float64)}});
}

Frame series(std::vector<Timestamp> ds, std::vector<double> y) {
    return frame::make_frame({{"ds", Column::timestamps(std::move(ds))}, {"y", Column::floats(std::move(y))}});
}

void say(const std::string& line) { std::cout << line << std::endl; }

// ---------------------------------------------------------------- feeds

std::mutex feeds_mutex;
Feeds& feeds_slot() {
    static Feeds feeds{http_market_data(""), http_weather_data(""), frame::Date::today};
    return feeds;
}

// ---------------------------------------------------------------- cache files

// A cache in memory: the rows (date column first) and its newest day.
struct Cache {
    Frame rows;
    std::optional<Timestamp> last;
};

std::optional<Timestamp> newest(const Frame& rows, const std::string& date_col) {
    std::optional<Timestamp> best;
    const Column& c = rows.col(date_col);
    for (size_t r = 0; r < rows.rows(); ++r)
        if (!c.is_null(r) && (!best || *best < c.ts(r))) best = c.ts(r);
    return best;
}

// A text column whose every value reads as a number becomes a number column; others stay text.
Column as_numbers(const Column& text) {
    std::vector<double> values(text.size(), frame::NaN);
    for (size_t r = 0; r < text.size(); ++r) {
        if (text.is_null(r)) continue;
        const std::string& s = text.text(r);
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), values[r]);
        if (ec != std::errc() || end != s.data() + s.size()) return text;
    }
    return Column::floats(std::move(values));
}

// The rows of a cache file read as CSV: `date_col` as date-times, the other columns as numbers.
// A file without `date_col`, or with a date that does not parse, is an error naming the file.
Frame parse_cache(const Frame& text, const std::string& path, const std::string& date_col) {
    if (!text.has(date_col)) throw std::runtime_error("cache file '" + path + "' has no column '" + date_col + "'");
    Frame rows;
    for (const auto& name : text.names()) {
        const Column& c = text.col(name);
        if (name != date_col) {
            rows.set(name, as_numbers(c));
            continue;
        }
        std::vector<Timestamp> days(c.size());
        for (size_t r = 0; r < c.size(); ++r) {
            try {
                days[r] = Timestamp::parse(c.is_null(r) ? std::string() : c.text(r));
            } catch (const std::invalid_argument&) {
                throw std::runtime_error("cache file '" + path + "' row " + std::to_string(r + 2) + ": '" +
                                         (c.is_null(r) ? std::string() : c.text(r)) + "' is not a date");
            }
        }
        rows.set(name, Column::timestamps(std::move(days)));
    }
    return rows.select([&] {
        std::vector<std::string> order{date_col};
        for (const auto& n : rows.names())
            if (n != date_col) order.push_back(n);
        return order;
    }());
}

// A cache file as CSV text. A row with fewer fields than the header reads its missing cells as
// empty, which the cache's own form allows (a missing value is an empty field).
Frame read_cache_text(const std::string& path) { return frame::read_csv(path, {.short_rows = true}); }

Cache read_cache(const std::string& path, const std::string& date_col) {
    Cache cache;
    if (!std::filesystem::exists(path)) return cache;
    cache.rows = parse_cache(read_cache_text(path), path, date_col);
    cache.last = newest(cache.rows, date_col);
    return cache;
}

// Writes the whole cache, date column first as YYYY-MM-DD, a missing value as an empty field; the
// file is replaced in one step, so a failed write leaves the previous one.
void write_cache(const Frame& rows, const std::string& path) {
    const std::string& date_col = rows.names().front();
    std::vector<std::string> days(rows.rows());
    for (size_t r = 0; r < rows.rows(); ++r) days[r] = rows.col(date_col).ts(r).date().str();
    Frame text = rows;
    text.set(date_col, Column::texts(std::move(days)));
    frame::write_csv(text, path);
}

// The fetched rows with their dates at midnight of their calendar day, under `date_col`, that column
// first. `fetched_col` is the service's date column.
Frame as_cache_rows(const Frame& fetched, const std::string& fetched_col, const std::string& date_col) {
    Frame rows = fetched.rename({{fetched_col, date_col}});
    Column& dates = rows.col(date_col);
    for (size_t r = 0; r < rows.rows(); ++r)
        if (!dates.is_null(r)) dates.i()[r] = Timestamp::from_date(dates.ts(r).date()).us;
    std::vector<std::string> order{date_col};
    for (const auto& n : rows.names())
        if (n != date_col) order.push_back(n);
    return rows.select(order);
}

// Cached rows then fetched rows; of rows sharing a date only the last stays, in place.
Frame append_keep_last(const Frame& cached, const Frame& fetched, const std::string& date_col) {
    Frame all = frame::concat({cached, fetched});
    const Column& dates = all.col(date_col);
    std::unordered_set<int64_t> seen;
    frame::Mask keep(all.rows(), false);
    for (size_t r = all.rows(); r-- > 0;) keep[r] = seen.insert(dates.i()[r]).second;
    Frame kept = all.filter(keep);
    kept.reset_index();
    return kept;
}

Frame window(const Frame& rows, const std::string& date_col, const Timestamp& start, const Timestamp& end) {
    const Column& dates = rows.col(date_col);
    frame::Mask keep(rows.rows());
    for (size_t r = 0; r < rows.rows(); ++r) keep[r] = !dates.is_null(r) && start <= dates.ts(r) && dates.ts(r) <= end;
    return rows.filter(keep);
}

// The first day a refresh asks for: the newest cached day itself, so that a day cached while it
// was still running gets its final values, or `first_day` when nothing is cached.
Timestamp first_fetch_day(const Cache& cache, const Date& first_day) {
    return cache.last ? Timestamp::from_date(cache.last->date()) : Timestamp::from_date(first_day);
}

bool stale(const Cache& cache, const Timestamp& today) { return !cache.last || today > *cache.last; }

// ---------------------------------------------------------------- oil

const std::vector<std::string> OIL_COLUMNS = {"Open", "High", "Low", "Close", "Volume"};

Frame empty_oil_prices() {
    Frame f;
    f.set("Date", Column(frame::DType::Timestamp));
    for (const auto& name : OIL_COLUMNS) f.set(name, Column(frame::DType::Float64));
    return f;
}

// Only a file without content or that is not CSV counts as an empty cache (and is replaced by the
// next download); a file that cannot be read at all is the caller's error, so the cached days are
// never thrown away for it.
Cache read_oil_cache() {
    if (!std::filesystem::exists(OIL_CACHE_FILE)) return {};
    Frame text;
    try {
        text = read_cache_text(OIL_CACHE_FILE);
    } catch (const frame::CsvFormatError& e) {
        say(std::string("Error reading cache file: ") + e.what());
        return {};
    }
    Cache cache;
    cache.rows = parse_cache(text, OIL_CACHE_FILE, "Date");
    cache.last = newest(cache.rows, "Date");
    return cache;
}

void refresh_oil(Cache& cache, const Timestamp& end_fetch, MarketData& market) {
    try {
        Timestamp start_fetch = first_fetch_day(cache, Date::ymd(2018, 1, 1));
        if (!(start_fetch < end_fetch)) return;
        Frame fetched = market.history(OIL_TICKER, start_fetch, end_fetch);
        if (fetched.rows() == 0) return;
        cache.rows = append_keep_last(cache.rows, as_cache_rows(fetched, "Date", "Date"), "Date");
        write_cache(cache.rows, OIL_CACHE_FILE);
    } catch (const std::exception& e) {
        say(std::string("Error fetching oil price data: ") + e.what());
    }
}

// Python-like text of a list of names: ['a', 'b'].
std::string list_text(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t k = 0; k < names.size(); ++k) out += (k ? ", '" : "'") + names[k] + "'";
    return out + "]";
}

// ---------------------------------------------------------------- temperature

const std::string TEMPERATURE_COLUMN = "tavg";

}  // namespace

void set_feeds(Feeds feeds) {
    std::lock_guard lock(feeds_mutex);
    feeds_slot() = std::move(feeds);
}

Feeds current_feeds() {
    std::lock_guard lock(feeds_mutex);
    return feeds_slot();
}

frame::Frame get_cached_oil_prices(const DateArg& start_date, const DateArg& end_date) {
    const Timestamp start = start_date.value, end = end_date.value;
    Cache cache = read_oil_cache();
    Feeds feeds = current_feeds();
    if (stale(cache, Timestamp::from_date(feeds.today()))) refresh_oil(cache, end.add_days(1), *feeds.market);
    if (cache.rows.rows() == 0) return empty_oil_prices();
    try {
        return window(cache.rows, "Date", start, end);
    } catch (const std::exception& e) {
        say(std::string("Error filtering oil price data: ") + e.what());
        return empty_oil_prices();
    }
}

frame::Frame get_cached_temperature(const DateArg& start_date, const DateArg& end_date) {
    const Timestamp start = start_date.value, end = end_date.value;
    Cache cache = read_cache(TEMPERATURE_CACHE_FILE, "date");
    Feeds feeds = current_feeds();
    Timestamp today = Timestamp::from_date(feeds.today());
    if (stale(cache, today)) {
        Frame fetched;
        try {
            WeatherPoint point{WEATHER_LATITUDE, WEATHER_LONGITUDE};
            fetched = feeds.weather->daily(point, first_fetch_day(cache, Date::ymd(2000, 1, 1)), today);
        } catch (const std::exception& e) {
            say(std::string("Error fetching temperature data: ") + e.what());
            return Frame();
        }
        if (fetched.rows() > 0) {
            cache.rows = append_keep_last(cache.rows, as_cache_rows(fetched, "time", "date"), "date");
            write_cache(cache.rows, TEMPERATURE_CACHE_FILE);
        }
    }
    if (cache.rows.rows() == 0) return cache.rows;
    return window(cache.rows, "date", start, end);
}

frame::Frame get_oil_prices(const DateArg& start_date, const DateArg& end_date, const std::string& time_agg,
                            int horizon) {
    const Timestamp start_dt = (start_date.value - get_forecast_offset(time_agg, 1)).add_days(-3);
    const Timestamp forecast_end = window_end(end_date.value, time_agg, horizon);
    const std::string freq = get_pandas_freq(time_agg);

    Frame prices = get_cached_oil_prices(start_dt, forecast_end);
    if (prices.rows() == 0) return empty_series();
    Timestamp max_date = newest(prices, "Date")->add_days(3);
    Timestamp boundary = previous_boundary(max_date, freq);
    Frame complete = window(prices, "Date", Timestamp{std::numeric_limits<int64_t>::min()}, boundary);
    if (complete.rows() == 0) return empty_series();
    if (!complete.has("Open")) {
        std::vector<std::string> columns = complete.drop({"Date"}).names();
        say("Error: 'Open' column not found in price data. Available columns: " + list_text(columns));
        return empty_series();
    }

    // Only the opening price reaches the result, so it is the one column aggregated per period: its
    // first value in date order (the cache keeps the order in which days arrived).
    Frame bars = frame::resample(complete.sort_by({"Date"}), "Date", freq, {{"Open", frame::Agg::First}});
    std::map<int64_t, double> open_of;
    for (size_t r = 0; r < bars.rows(); ++r) open_of[bars.col("Date").i()[r]] = bars.col("Open").f()[r];

    std::vector<Timestamp> labels = date_grid(start_dt, forecast_end, freq);
    std::vector<double> open(labels.size(), frame::NaN);
    for (size_t k = 0; k < labels.size(); ++k) {
        auto it = open_of.find(labels[k].us);
        if (it != open_of.end()) open[k] = it->second;
    }
    frame::forward_fill(open);
    frame::backward_fill(open);
    return series(std::move(labels), std::move(open));
}

frame::Frame get_temperature_values(const DateArg& start_date, const DateArg& end_date, const std::string& time_agg,
                                    int horizon) {
    const Timestamp window_start = start_date.value - get_forecast_offset(time_agg, 1);
    const Timestamp forecast_end = window_end(end_date.value, time_agg, horizon);
    const std::string freq = get_pandas_freq(time_agg);
    std::vector<Timestamp> labels = date_grid(window_start, forecast_end, freq);

    Frame daily = get_cached_temperature(window_start, forecast_end);
    if (daily.rows() == 0) return empty_series();
    if (!daily.has(TEMPERATURE_COLUMN)) throw std::runtime_error("temperature data has no column 'tavg'");
    Frame kept = window(daily, "date", Timestamp{std::numeric_limits<int64_t>::min()},
                        previous_boundary(*newest(daily, "date"), freq));
    Frame means = frame::resample(kept, "date", freq, {{TEMPERATURE_COLUMN, frame::Agg::Mean}});
    std::map<int64_t, double> mean_of;
    for (size_t r = 0; r < means.rows(); ++r) mean_of[means.col("date").i()[r]] = means.col(TEMPERATURE_COLUMN).f()[r];

    std::vector<double> avg(labels.size(), frame::NaN);
    for (size_t k = 0; k < labels.size(); ++k)
        if (auto it = mean_of.find(labels[k].us); it != mean_of.end()) avg[k] = it->second;
    Frame temp = frame::make_frame({{"date", Column::timestamps(labels)}, {"avg_temp", Column::floats(avg)}});
    Frame filled = _impute_missing_temperatures(temp, time_agg);
    return series(labels, filled.col("avg_temp").f());
}

frame::Frame _impute_missing_temperatures(const frame::Frame& temp_df, const std::string& time_agg,
                                          int max_years_back) {
    const CalendarOffset year_offset = get_year_offset(get_pandas_freq(time_agg));
    Frame filled = temp_df;
    const std::vector<int64_t>& dates = filled.col("date").i();
    std::vector<double>& avg = filled.col("avg_temp").f();
    std::map<int64_t, size_t> row_of;
    for (size_t r = 0; r < dates.size(); ++r) row_of[dates[r]] = r;

    for (size_t r = 0; r < avg.size(); ++r) {
        if (!std::isnan(avg[r])) continue;
        double total = 0, total_weight = 0;
        Timestamp historical{dates[r]};
        for (int years_ago = 1; years_ago <= max_years_back; ++years_ago) {
            historical = historical - year_offset;
            auto it = row_of.find(historical.us);
            if (it == row_of.end() || std::isnan(avg[it->second])) continue;
            double weight = std::pow(0.5, years_ago);
            total += avg[it->second] * weight;
            total_weight += weight;
        }
        if (total_weight > 0) {
            avg[r] = total / total_weight;
            continue;
        }
        double sum = 0;
        size_t count = 0;
        for (double v : avg)
            if (!std::isnan(v)) sum += v, ++count;
        if (count) avg[r] = sum / double(count);
    }
    return filled;
}

}  // namespace utils::covarfeed
