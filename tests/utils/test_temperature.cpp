// The temperature cache (download, refresh, failures) and the temperature covariate with its gap
// filling.
#include <cmath>
#include <functional>

#include "covarfeed_support.hpp"

namespace {

using namespace covartest;

// Service answer: "time", then "tavg" and "tmin" per day.
Frame observations(const std::vector<std::pair<std::string, double>>& rows) {
    // Each row's tmin is its tavg less 5, so 20.5 becomes 15.5 in the expected file text below.
    std::vector<Timestamp> d;
    std::vector<double> tavg, tmin;
    for (const auto& [day, t] : rows) d.push_back(ts(day)), tavg.push_back(t), tmin.push_back(t - 5);
    return frame::make_frame(
        {{"time", Column::timestamps(d)}, {"tavg", Column::floats(tavg)}, {"tmin", Column::floats(tmin)}});
}

class TemperatureCache : public CovarFixture {};

// With no cache file, the first fetch asks for every day from 2000-01-01 up to today. It writes
// all of them with the service's time column turned into a leading date column, and returns only
// the days of the requested window.
TEST_F(TemperatureCache, FirstDownloadRunsFrom2000ToTodayAndWritesDateFirst) {
    today = Date::parse("2024-03-14");
    weather->answer = observations({{"2024-03-12", 20.5}, {"2024-03-13", 21}, {"2024-03-14", 22}});
    // The window reaches past today, yet only 13 and 14 March come back: 12 March is cached but
    // lies before the window's start.
    Frame got = cf::get_cached_temperature("2024-03-13", "2024-12-31");

    // One call: the fixed location text, then the first and the last day asked for.
    EXPECT_EQ(weather->calls, (std::vector<Call>{{"26.13418,43.534378", "2000-01-01", "2024-03-14"}}));
    EXPECT_EQ(read_text(cf::TEMPERATURE_CACHE_FILE),
              "date,tavg,tmin\n2024-03-12,20.5,15.5\n2024-03-13,21,16\n2024-03-14,22,17\n");
    EXPECT_EQ(got.names(), (std::vector<std::string>{"date", "tavg", "tmin"}));
    EXPECT_EQ(dates_of(got, "date"), (std::vector<std::string>{"2024-03-13", "2024-03-14"}));
}

// The cache ends on 13 March while today is 14 March, so the refresh starts on that last cached
// day rather than the day after. The answer's 21 then replaces the cached 18 for 13 March.
TEST_F(TemperatureCache, RefreshReplacesTheLastCachedDayAndSkipsWhenTodayIsCached) {
    write_text(cf::TEMPERATURE_CACHE_FILE, "date,tavg,tmin\n2024-03-12,20.5,15.5\n2024-03-13,18,13\n");
    weather->answer = observations({{"2024-03-13", 21}, {"2024-03-14", 22}});
    today = Date::parse("2024-03-14");
    Frame got = cf::get_cached_temperature("2024-03-01", "2024-03-31");
    EXPECT_EQ(weather->calls, (std::vector<Call>{{"26.13418,43.534378", "2024-03-13", "2024-03-14"}}));
    EXPECT_EQ(got.col("tavg").f(), (std::vector<double>{20.5, 21, 22}));
    const std::string refreshed = "date,tavg,tmin\n2024-03-12,20.5,15.5\n2024-03-13,21,16\n2024-03-14,22,17\n";
    EXPECT_EQ(read_text(cf::TEMPERATURE_CACHE_FILE), refreshed);

    // Once the newest cached day equals today, no call is made and the file stays byte for byte
    // the same.
    weather->calls.clear();
    got = cf::get_cached_temperature("2024-03-14", "2024-03-14");
    EXPECT_TRUE(weather->calls.empty());
    EXPECT_EQ(got.col("tavg").f(), (std::vector<double>{22}));
    EXPECT_EQ(read_text(cf::TEMPERATURE_CACHE_FILE), refreshed);
}

// The fixture's answer is left unset here while a refresh is due; the file keeps its two columns
// and the text 20.50, which shows it was not rewritten.
TEST_F(TemperatureCache, EmptyAnswerWritesNothingAndServesTheCache) {
    const std::string file = "date,tavg\n2024-03-12,20.50\n";
    write_text(cf::TEMPERATURE_CACHE_FILE, file);
    today = Date::parse("2024-03-14");
    Frame got = cf::get_cached_temperature("2024-03-01", "2024-03-31");
    EXPECT_EQ(got.col("tavg").f(), (std::vector<double>{20.5}));
    EXPECT_EQ(read_text(cf::TEMPERATURE_CACHE_FILE), file);

    got = cf::get_cached_temperature("2024-03-13", "2024-03-31");  // no cached day in the window
    // A window with no cached day still carries the file's header columns, unlike the failed
    // download below.
    EXPECT_EQ(got.rows(), 0u);
    EXPECT_EQ(got.names(), (std::vector<std::string>{"date", "tavg"}));
}

// A failed fetch prints the service's error text and returns a frame with no columns at all, where
// an empty answer served the cache; the file is not touched.
TEST_F(TemperatureCache, FailedDownloadGivesAFrameWithoutColumnsAndKeepsTheFile) {
    const std::string file = "date,tavg\n2024-03-12,20.5\n";
    write_text(cf::TEMPERATURE_CACHE_FILE, file);
    today = Date::parse("2024-03-14");
    weather->error = "timed out";
    Frame got = cf::get_cached_temperature("2024-03-01", "2024-03-31");
    EXPECT_EQ(printed(), "Error fetching temperature data: timed out\n");
    EXPECT_EQ(got.cols(), 0u);
    EXPECT_EQ(got.rows(), 0u);
    EXPECT_EQ(read_text(cf::TEMPERATURE_CACHE_FILE), file);
}

// An empty file, a header whose first column is not date, and a directory at the cache path each
// throw std::runtime_error to the caller. The directory is left in place, and no fetch is
// attempted in any of the three.
TEST_F(TemperatureCache, UnreadableFileIsAnErrorForTheCaller) {
    for (std::string content : {"", "day,tavg\n2024-03-12,20.5\n"}) {
        write_text(cf::TEMPERATURE_CACHE_FILE, content);
        EXPECT_THROW(cf::get_cached_temperature("2024-03-01", "2024-03-31"), std::runtime_error) << content;
    }
    // Replace the cache file by a directory of the same name.
    std::filesystem::remove(cf::TEMPERATURE_CACHE_FILE);
    std::filesystem::create_directory(cf::TEMPERATURE_CACHE_FILE);
    EXPECT_THROW(cf::get_cached_temperature("2024-03-01", "2024-03-31"), std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_directory(cf::TEMPERATURE_CACHE_FILE));
    EXPECT_TRUE(weather->calls.empty());
}

// Today equals the newest cached day, so nothing is fetched; the first data row lacks its tmin
// cell, which reads as NaN while its tavg is kept.
TEST_F(TemperatureCache, ShortRowReadsItsMissingCellsAsEmpty) {
    write_text(cf::TEMPERATURE_CACHE_FILE, "date,tavg,tmin\n2024-03-12,20.5\n2024-03-13,21,16\n");
    today = Date::parse("2024-03-13");
    Frame got = cf::get_cached_temperature("2024-03-01", "2024-03-31");
    EXPECT_TRUE(weather->calls.empty());
    EXPECT_EQ(got.col("tavg").f(), (std::vector<double>{20.5, 21}));
    EXPECT_TRUE(std::isnan(got.col("tmin").f()[0]));
}

// ---------------------------------------------------------------- covariate

class TemperatureCovariate : public CovarFixture {};

TEST_F(TemperatureCovariate, WeeklyExampleDropsTheRunningWeekAndFillsWithTheMean) {
    // tavg = days since 2024-01-01, cached up to today 2024-03-14.
    std::string csv = "date,tavg\n";
    for (Date d = Date::parse("2024-01-01"); d <= Date::parse("2024-03-14"); d = d.add_days(1))
        csv += d.str() + "," + std::to_string(d.days - Date::parse("2024-01-01").days) + "\n";
    write_text(cf::TEMPERATURE_CACHE_FILE, csv);
    // Today lies in the week labelled 2024-03-15, so that week is the running one and is dropped
    // before filling.
    today = Date::parse("2024-03-14");

    // Labels run from Friday 2024-01-05 to 2024-03-29, four weeks past the end; the first day
    // counted is 2024-01-03, the start less seven days.
    Frame got = cf::get_temperature_values("2024-01-10", "2024-03-01", "W-Fri", 4);
    std::vector<std::string> fridays;
    for (Date d = Date::parse("2024-01-05"); d <= Date::parse("2024-03-29"); d = d.add_days(7))
        fridays.push_back(d.str());
    EXPECT_EQ(dates_of(got, "ds"), fridays);
    // Row labels are renumbered from 0 after the filtering.
    EXPECT_EQ(got.index(), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // 2024-01-05 holds 3..5 January only (mean 3); each later full week is 7 more, up to 64 on
    // 2024-03-08; the three weeks after take the mean of those ten, 32.7.
    std::vector<double> y = {3, 8, 15, 22, 29, 36, 43, 50, 57, 64, 32.7, 32.7, 32.7};
    ASSERT_EQ(got.rows(), y.size());
    for (size_t k = 0; k < y.size(); ++k) EXPECT_NEAR(got.col("y").f()[k], y[k], 1e-9) << fridays[k];
    // The cache already holds today, so no fetch happens.
    EXPECT_TRUE(weather->calls.empty());
}

// Windows of every run code, one of them ending before the newest cached day: then only the
// period that holds the window's last day is dropped and filled.
TEST_F(TemperatureCovariate, WindowsOfEveryCodeDropOnlyThePeriodOfTheirNewestDay) {
    // Each lambda fixes tavg per day so every period mean is known. days_since_new_year gives
    // 2024-01-05 the value 4. quarter_and_year gives the first quarter of 2023 the value 11 and
    // that of 2024 the value 21. year gives 2023 the value 23.
    const auto days_since_new_year = [](Date d) { return double(d.days - Date::ymd(d.year(), 1, 1).days); };
    const auto quarter_and_year = [](Date d) { return double((d.month() - 1) / 3 + 1 + 10 * (int(d.year()) - 2022)); };
    const auto year = [](Date d) { return double(int(d.year()) - 2000); };
    struct Case {
        std::string name, start, end, code;
        int horizon;
        std::function<double(Date)> tavg;
        std::vector<std::string> ds;
        std::vector<double> y;
    } cases[] = {
        // forecast_end is Saturday 2024-02-17, long before the newest cached day: only its week is
        // dropped, so every label keeps its measured mean (2024-01-05 alone: its own day).
        {"weekly, ending on a Friday", "2024-01-12", "2024-02-02", "W-Fri", 2, days_since_new_year,
         {"2024-01-05", "2024-01-12", "2024-01-19", "2024-01-26", "2024-02-02", "2024-02-09", "2024-02-16"},
         {4, 8, 15, 22, 29, 36, 43}},
        // Four months a quarter: the window runs from 2023-02-28 to 2024-03-31, whose quarter is
        // dropped although later days are cached; it takes the first quarter of 2023 (11).
        {"quarterly", "2023-06-30", "2023-11-30", "Q", 1, quarter_and_year,
         {"2023-03-31", "2023-06-30", "2023-09-30", "2023-12-31", "2024-03-31"},
         {11, 12, 13, 14, 11}},
        // 2024 is running; it takes 2023, 2022 and 2021 weighted 0.5, 0.25 and 0.125.
        {"yearly", "2022-12-31", "2023-12-31", "Y", 1, year,
         {"2021-12-31", "2022-12-31", "2023-12-31", "2024-12-31"},
         {21, 22, 23, (0.5 * 23 + 0.25 * 22 + 0.125 * 21) / 0.875}},
    };
    // The cache is rebuilt for each case from 2020-01-01 through today, so all three read the same
    // span with their own values.
    today = Date::parse("2024-05-20");
    for (const auto& c : cases) {
        std::string csv = "date,tavg\n";
        for (Date d = Date::parse("2020-01-01"); d <= today; d = d.add_days(1))
            csv += d.str() + "," + std::to_string(c.tavg(d)) + "\n";
        write_text(cf::TEMPERATURE_CACHE_FILE, csv);
        Frame got = cf::get_temperature_values(c.start, c.end, c.code, c.horizon);
        EXPECT_EQ(dates_of(got, "ds"), c.ds) << c.name;
        ASSERT_EQ(got.rows(), c.y.size()) << c.name;
        for (size_t k = 0; k < c.y.size(); ++k) EXPECT_NEAR(got.col("y").f()[k], c.y[k], 1e-9) << c.name << " " << c.ds[k];
    }
    EXPECT_TRUE(weather->calls.empty());
}

// The cache's only day is today, so no fetch runs, and none of its days lies in the 2024 window.
// The result has no rows but keeps the ds and y columns; the call relies on the default run code
// and horizon.
TEST_F(TemperatureCovariate, WindowWithoutCachedDaysOrAFailedDownloadGivesTheEmptySeries) {
    write_text(cf::TEMPERATURE_CACHE_FILE, "date,tavg\n2020-01-01,10\n");
    today = Date::parse("2020-01-01");
    Frame got = cf::get_temperature_values("2024-01-10", "2024-03-01");
    EXPECT_EQ(got.rows(), 0u);
    EXPECT_EQ(got.names(), (std::vector<std::string>{"ds", "y"}));

    // Moving today past the cache forces a fetch, which fails; the result is the same empty
    // two-column frame.
    today = Date::parse("2024-03-14");
    weather->error = "down";
    got = cf::get_temperature_values("2024-01-10", "2024-03-01");
    EXPECT_EQ(got.rows(), 0u);
    EXPECT_EQ(got.names(), (std::vector<std::string>{"ds", "y"}));
}

// Both cached days fall in the week labelled 2024-03-15, which holds today and is dropped. No
// measured week is left to fill from, so every label holds NaN.
TEST_F(TemperatureCovariate, OnlyTheRunningPeriodCachedLeavesEveryValueMissing) {
    write_text(cf::TEMPERATURE_CACHE_FILE, "date,tavg\n2024-03-11,10\n2024-03-12,12\n");
    today = Date::parse("2024-03-12");
    Frame got = cf::get_temperature_values("2024-03-01", "2024-03-08", "W-Fri", 1);
    // Keeps the loop below from passing on an empty frame.
    ASSERT_GT(got.rows(), 0u);
    for (double y : got.col("y").f()) EXPECT_TRUE(std::isnan(y));
}

// Labels start one month before the window start and end one month past 2023-02-28, on the month
// end 2023-03-31 rather than 2023-03-28.
TEST_F(TemperatureCovariate, MonthlyWindowAfterAFebruaryEndReachesTheLastForecastMonth) {
    write_text(cf::TEMPERATURE_CACHE_FILE, "date,tavg\n2023-01-15,10\n2023-04-20,20\n");
    today = Date::parse("2023-04-20");
    Frame got = cf::get_temperature_values("2023-01-31", "2023-02-28", "M", 1);
    EXPECT_EQ(dates_of(got, "ds"), (std::vector<std::string>{"2022-12-31", "2023-01-31", "2023-02-28", "2023-03-31"}));
}

// ---------------------------------------------------------------- gap filling

Frame temps(const std::vector<std::pair<std::string, double>>& rows) {
    // Builds the date and avg_temp columns that _impute_missing_temperatures reads and writes
    // back.
    std::vector<Timestamp> d;
    std::vector<double> v;
    for (const auto& [day, t] : rows) d.push_back(ts(day)), v.push_back(t);
    return frame::make_frame({{"date", Column::timestamps(d)}, {"avg_temp", Column::floats(v)}});
}

// First case: 2023 lies one year back (weight 0.5, value 30), 2021 three years back (0.125, value
// 26), and 2022 is absent, so (0.5*30 + 0.125*26) / 0.625 = 29.2. Leap case: 2025-02-28 less a
// year is 2024-02-28, which is absent, so only 2023-02-28 counts. Filled-value case: 2020-03-31
// takes 0 from 2019-03-31, and 2020-04-30 takes the mean of 0, 30 and that filled 0, which is 10.
TEST(ImputeTemperatures, WeightsNearerYearsAndFallsBackToTheLiveColumnMean) {
    const double nan = frame::NaN;
    struct Case {
        std::string name, time_agg;
        Frame in;
        std::vector<double> out;
    } cases[] = {
        {"years found are normalised",
         "M",
         temps({{"2021-05-31", 26}, {"2023-05-31", 30}, {"2024-05-31", nan}}),
         {26, 30, 29.2}},
        {"four years found",
         "M",
         temps({{"2020-05-31", 16}, {"2021-05-31", 8}, {"2022-05-31", 4}, {"2023-05-31", 2}, {"2024-05-31", nan}}),
         {16, 8, 4, 2, (0.5 * 2 + 0.25 * 4 + 0.125 * 8 + 0.0625 * 16) / 0.9375}},
        {"a leap February is not found from 28 February",
         "M",
         temps({{"2023-02-28", 20}, {"2024-02-29", 50}, {"2025-02-28", nan}}),
         {20, 50, 20}},
        {"quarters look back twelve months",
         "Q",
         temps({{"2023-06-30", 30}, {"2023-09-30", 10}, {"2024-06-30", nan}}),
         {30, 10, 30}},
        {"years look back one year",
         "Y",
         temps({{"2022-12-31", 7}, {"2023-12-31", 1}, {"2024-12-31", nan}}),
         {7, 1, 1 * 0.5 / 0.75 + 7 * 0.25 / 0.75}},
        {"a filled value counts for later labels",
         "M",
         temps({{"2019-03-31", 0}, {"2020-01-31", 30}, {"2020-03-31", nan}, {"2020-04-30", nan}}),
         {0, 30, 0, 10}},
        {"nothing to take from stays missing", "M", temps({{"2024-01-31", nan}, {"2024-02-29", nan}}), {nan, nan}},
    };
    for (const auto& c : cases) {
        Frame got = cf::_impute_missing_temperatures(c.in, c.time_agg);
        ASSERT_EQ(got.rows(), c.out.size()) << c.name;
        for (size_t k = 0; k < c.out.size(); ++k) {
            if (std::isnan(c.out[k]))
                EXPECT_TRUE(std::isnan(got.col("avg_temp").f()[k])) << c.name;
            else
                EXPECT_NEAR(got.col("avg_temp").f()[k], c.out[k], 1e-9) << c.name << " row " << k;
        }
        // Filling never adds, drops or reorders dates.
        EXPECT_EQ(dates_of(got, "date"), dates_of(c.in, "date"));
    }
}

// 2024-01-05 less 365 days is 2023-01-05, a Thursday that no row holds; 2023-01-06 is 364 days
// back. So no year-back value is found and the gap takes the column mean.
TEST(ImputeTemperatures, WeeklyGapsTakeTheColumnMeanSince365DaysBackIsNeverAFriday) {
    std::vector<std::pair<std::string, double>> rows;
    // 53 Fridays from 2023-01-06, each holding its own index 0 to 52 until the last is blanked.
    for (int k = 0; k < 53; ++k) rows.push_back({Date::parse("2023-01-06").add_days(7 * k).str(), double(k)});
    rows.back().second = frame::NaN;  // 2024-01-05; 2023-01-06 holds 0
    Frame got = cf::_impute_missing_temperatures(temps(rows), "W-Fri");
    // (0 + 1 + ... + 51) / 52 = 25.5; the blanked last row is left out of the mean.
    EXPECT_DOUBLE_EQ(got.col("avg_temp").f().back(), 25.5);  // mean of 0..51
}

}  // namespace
