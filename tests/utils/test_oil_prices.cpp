// The oil-price cache (refresh, failures, file) and the oil-price covariate (completeness cut,
// fills, window).
#include <sys/resource.h>

#include <csignal>
#include <cmath>

#include "covarfeed_support.hpp"

namespace {

using namespace covartest;

// Service answer: one row per (date-time, open); the other prices follow the open.
Frame bars(const std::vector<std::pair<std::string, double>>& rows) {
    std::vector<Timestamp> d;
    std::vector<double> open, high, low, close, volume;
    for (const auto& [when, o] : rows) {
        d.push_back(ts(when));
        open.push_back(o), high.push_back(o + 1), low.push_back(o - 1), close.push_back(o + 0.25);
        volume.push_back(1000);
    }
    return frame::make_frame({{"Date", Column::timestamps(d)},
                              {"Open", Column::floats(open)},
                              {"High", Column::floats(high)},
                              {"Low", Column::floats(low)},
                              {"Close", Column::floats(close)},
                              {"Volume", Column::floats(volume)}});
}

std::vector<double> opens(const Frame& f) { return f.col("Open").f(); }

class OilCache : public CovarFixture {};

TEST_F(OilCache, FirstDownloadCreatesTheFileWithDateFirstAndCutsTheWindowInclusively) {
    market->answer = bars({{"2024-01-02", 75.5}, {"2024-01-03", 76}, {"2024-01-04", 77}, {"2024-01-05", 78}});
    Frame got = cf::get_cached_oil_prices("2024-01-03", "2024-01-04");

    EXPECT_EQ(market->calls, (std::vector<Call>{{"BZ=F", "2018-01-01", "2024-01-05"}}));
    EXPECT_EQ(read_text(cf::OIL_CACHE_FILE),
              "Date,Open,High,Low,Close,Volume\n"
              "2024-01-02,75.5,76.5,74.5,75.75,1000\n"
              "2024-01-03,76,77,75,76.25,1000\n"
              "2024-01-04,77,78,76,77.25,1000\n"
              "2024-01-05,78,79,77,78.25,1000\n");
    EXPECT_EQ(got.names(), (std::vector<std::string>{"Date", "Open", "High", "Low", "Close", "Volume"}));
    EXPECT_EQ(dates_of(got, "Date"), (std::vector<std::string>{"2024-01-03", "2024-01-04"}));
    EXPECT_EQ(printed(), "");
}

TEST_F(OilCache, RefreshStartsAtTheLastCachedDayWhoseRefetchedRowReplacesItAtTheFetchedPosition) {
    // Unsorted file: the last cached day is the greatest date, 2024-01-03 (fetched while running).
    write_text(cf::OIL_CACHE_FILE,
               "Date,Open,High,Low,Close,Volume\n"
               "2024-01-03,2,3,1,2,10\n"
               "2024-01-02,1,2,0,1,10\n");
    market->answer = bars({{"2024-01-03 00:00:00", 2.5}, {"2024-01-04", 3}});
    Frame got = cf::get_cached_oil_prices("2024-01-01", "2024-01-08");

    EXPECT_EQ(market->calls, (std::vector<Call>{{"BZ=F", "2024-01-03", "2024-01-09"}}));
    EXPECT_EQ(dates_of(got, "Date"), (std::vector<std::string>{"2024-01-02", "2024-01-03", "2024-01-04"}));
    EXPECT_EQ(opens(got), (std::vector<double>{1, 2.5, 3}));
    EXPECT_EQ(read_text(cf::OIL_CACHE_FILE),
              "Date,Open,High,Low,Close,Volume\n"
              "2024-01-02,1,2,0,1,10\n"
              "2024-01-03,2.5,3.5,1.5,2.75,1000\n"
              "2024-01-04,3,4,2,3.25,1000\n");
}

TEST_F(OilCache, FetchesOnlyWhenTheCacheIsStaleAndTheWindowReachesItsLastDay) {
    const std::string file = "Date,Open,High,Low,Close,Volume\n2024-01-05,70.50,71,70,70.5,5\n";
    struct Case {
        std::string today, end;
        bool fetches;
    } cases[] = {
        {"2024-01-05", "2024-03-01", false},  // last cached day is today
        {"2024-01-10", "2024-01-04", false},  // window ends before the last cached day
        {"2024-01-10", "2024-01-05", true},   // the last cached day itself is asked again
    };
    for (const auto& c : cases) {
        write_text(cf::OIL_CACHE_FILE, file);
        market->calls.clear();
        today = Date::parse(c.today);
        Frame got = cf::get_cached_oil_prices("2024-01-01", c.end);
        EXPECT_EQ(market->calls.size(), c.fetches ? 1u : 0u) << c.today << " " << c.end;
        EXPECT_EQ(read_text(cf::OIL_CACHE_FILE), file) << "an empty answer writes nothing";
    }
}

TEST_F(OilCache, FailedFetchPrintsItsMessageAndServesTheCache) {
    const std::string file = "Date,Open,High,Low,Close,Volume\n2024-01-02,70.50,71,70,70.5,5\n";
    write_text(cf::OIL_CACHE_FILE, file);
    market->error = "service unavailable";
    Frame got = cf::get_cached_oil_prices("2024-01-01", "2024-01-09");
    EXPECT_EQ(printed(), "Error fetching oil price data: service unavailable\n");
    EXPECT_EQ(opens(got), (std::vector<double>{70.5}));
    EXPECT_EQ(read_text(cf::OIL_CACHE_FILE), file);
}

TEST_F(OilCache, FailedWriteReturnsTheFetchedRowsAndLeavesTheFile) {
    const std::string file = "Date,Open,High,Low,Close,Volume\n2024-01-02,70.50,71,70,70.5,5\n";
    write_text(cf::OIL_CACHE_FILE, file);
    market->answer = bars({{"2024-01-03", 71}, {"2024-01-04", 72}});
    // Files may not grow beyond 16 bytes during the call, so the new cache cannot be written.
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 16;
    setrlimit(RLIMIT_FSIZE, &small);
    Frame got = cf::get_cached_oil_prices("2024-01-01", "2024-01-09");
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(printed().rfind("Error fetching oil price data: ", 0), 0u) << printed();
    EXPECT_EQ(opens(got), (std::vector<double>{70.5, 71, 72}));
    EXPECT_EQ(read_text(cf::OIL_CACHE_FILE), file);
}

TEST_F(OilCache, UnreadableFileIsReportedAndReplacedByAFullDownload) {
    for (std::string content : {std::string(), std::string("Date,Open\n\"2024-01-02,1\n")}) {
        write_text(cf::OIL_CACHE_FILE, content);
        market->calls.clear();
        market->answer = bars({{"2024-01-02", 75}});
        std::ostringstream seen;
        auto* old = std::cout.rdbuf(seen.rdbuf());
        cf::get_cached_oil_prices("2024-01-01", "2024-01-09");
        std::cout.rdbuf(old);
        EXPECT_EQ(seen.str().rfind("Error reading cache file: ", 0), 0u) << seen.str();
        EXPECT_EQ(market->calls, (std::vector<Call>{{"BZ=F", "2018-01-01", "2024-01-10"}}));
        EXPECT_EQ(read_text(cf::OIL_CACHE_FILE), "Date,Open,High,Low,Close,Volume\n2024-01-02,75,76,74,75.25,1000\n");
    }
}

// Only an empty or non-CSV file counts as an empty cache: a cache that cannot be read reaches the
// caller with nothing fetched or written, and a short row reads its missing cells as empty, so the
// cached days are kept and the refresh asks only from the newest one on.
TEST_F(OilCache, ReadErrorsReachTheCallerAndShortRowsKeepTheCache) {
    std::filesystem::create_directory(cf::OIL_CACHE_FILE);
    EXPECT_THROW(cf::get_cached_oil_prices("2024-01-01", "2024-01-09"), std::runtime_error);
    EXPECT_TRUE(market->calls.empty());
    EXPECT_TRUE(std::filesystem::is_directory(cf::OIL_CACHE_FILE));
    EXPECT_EQ(printed(), "");
    std::filesystem::remove(cf::OIL_CACHE_FILE);

    write_text(cf::OIL_CACHE_FILE,
               "Date,Open,High,Low,Close,Volume\n"
               "2024-01-02,70.5\n"
               "2024-01-03,71,72,70,71.5,5\n");
    market->answer = bars({{"2024-01-04", 72}});
    Frame got = cf::get_cached_oil_prices("2024-01-01", "2024-01-09");
    EXPECT_EQ(printed(), "");
    EXPECT_EQ(market->calls, (std::vector<Call>{{"BZ=F", "2024-01-03", "2024-01-10"}}));
    EXPECT_EQ(opens(got), (std::vector<double>{70.5, 71, 72}));
    EXPECT_TRUE(std::isnan(got.col("High").f()[0]));
    EXPECT_EQ(read_text(cf::OIL_CACHE_FILE),
              "Date,Open,High,Low,Close,Volume\n"
              "2024-01-02,70.5,,,,\n"
              "2024-01-03,71,72,70,71.5,5\n"
              "2024-01-04,72,73,71,72.25,1000\n");
}

TEST_F(OilCache, FileWithoutDateColumnIsAnErrorForTheCaller) {
    write_text(cf::OIL_CACHE_FILE, "Day,Open\n2024-01-02,1\n");
    EXPECT_THROW(cf::get_cached_oil_prices("2024-01-01", "2024-01-09"), std::runtime_error);
    EXPECT_TRUE(market->calls.empty());
}

TEST_F(OilCache, NothingCachedAndNothingFetchedGivesTheEmptyPriceFrame) {
    for (std::string error : {"", "down"}) {
        market->error = error;
        Frame got = cf::get_cached_oil_prices("2024-01-01", "2024-01-09");
        EXPECT_EQ(got.rows(), 0u);
        EXPECT_EQ(got.names(), (std::vector<std::string>{"Date", "Open", "High", "Low", "Close", "Volume"}));
        EXPECT_FALSE(std::filesystem::exists(cf::OIL_CACHE_FILE));
    }
}

// ---------------------------------------------------------------- covariate

// A cache file of daily prices from `first` to `last` (weekdays only when asked), the open being
// 100 plus the day's distance from `first`, with the days of `skip_from`..`skip_to` left out; the
// clock is set to `last`, so the cache is fresh.
class OilCovariate : public CovarFixture {
  protected:
    void cache_prices(const std::string& first, const std::string& last, bool weekdays_only,
                      const std::string& skip_from = "", const std::string& skip_to = "") {
        std::string csv = "Date,Open,High,Low,Close,Volume\n";
        Date a = Date::parse(first), b = Date::parse(last);
        for (Date d = a; d <= b; d = d.add_days(1)) {
            if (weekdays_only && d.weekday() >= 5) continue;
            if (!skip_from.empty() && Date::parse(skip_from) <= d && d <= Date::parse(skip_to)) continue;
            std::string open = std::to_string(100 + d.days - a.days);
            csv += d.str() + "," + open + "," + open + "," + open + "," + open + ",1\n";
        }
        write_text(cf::OIL_CACHE_FILE, csv);
        today = b;
    }
};

TEST_F(OilCovariate, WeeklyCompletenessForwardAndLeadingFill) {
    // History Friday 2024-01-05 to Friday 2024-02-02, horizon 4: window from Tuesday 2023-12-26 to
    // Saturday 2024-03-02, labels 2023-12-29 .. 2024-03-01. Weeks open on Mondays: 100, 107, 114, 121, 128.
    struct Case {
        std::string latest, skip_from, skip_to;
        std::vector<double> y;
    } cases[] = {
        {"2024-01-30", "", "", {100, 100, 107, 114, 121, 121, 121, 121, 121, 121}},  // Tuesday: week dropped
        {"2024-01-31", "", "", {100, 100, 107, 114, 121, 128, 128, 128, 128, 128}},  // Wednesday: week kept
        {"2024-01-31", "2024-01-15", "2024-01-19", {100, 100, 107, 107, 121, 128, 128, 128, 128, 128}},  // holiday week
    };
    for (const auto& c : cases) {
        cache_prices("2024-01-01", c.latest, true, c.skip_from, c.skip_to);
        Frame got = cf::get_oil_prices("2024-01-05", "2024-02-02");
        EXPECT_EQ(got.names(), (std::vector<std::string>{"ds", "y"}));
        EXPECT_EQ(dates_of(got, "ds"),
                  (std::vector<std::string>{"2023-12-29", "2024-01-05", "2024-01-12", "2024-01-19", "2024-01-26",
                                            "2024-02-02", "2024-02-09", "2024-02-16", "2024-02-23", "2024-03-01"}));
        EXPECT_EQ(got.col("y").f(), c.y) << c.latest << " " << c.skip_from;
    }
    EXPECT_TRUE(market->calls.empty());
}

TEST_F(OilCovariate, MonthlyLastMonthCountsFromItsTwentyNinthDay) {
    // Months open with 100 (January), 131 (February), 160 (March).
    struct Case {
        std::string latest;
        std::vector<double> y;
    } cases[] = {
        {"2024-03-28", {100, 100, 131, 131, 131}},
        {"2024-03-29", {100, 100, 131, 160, 160}},
    };
    for (const auto& c : cases) {
        cache_prices("2024-01-01", c.latest, false);
        Frame got = cf::get_oil_prices("2024-01-31", "2024-03-31", "M", 1);
        EXPECT_EQ(dates_of(got, "ds"),
                  (std::vector<std::string>{"2023-12-31", "2024-01-31", "2024-02-29", "2024-03-31", "2024-04-30"}));
        EXPECT_EQ(got.col("y").f(), c.y) << c.latest;
    }
}

TEST_F(OilCovariate, MonthlyWindowAfterAFebruaryEndReachesTheLastForecastMonth) {
    cache_prices("2023-01-01", "2023-04-20", false);
    Frame got = cf::get_oil_prices("2023-01-31", "2023-02-28", "M", 1);
    EXPECT_EQ(dates_of(got, "ds"), (std::vector<std::string>{"2022-12-31", "2023-01-31", "2023-02-28", "2023-03-31"}));
    EXPECT_EQ(got.col("y").f(), (std::vector<double>{100, 100, 131, 159}));
}

TEST_F(OilCovariate, QuarterlyAndYearlyWindows) {
    // Opens are 100 plus the day's distance from the first cached day. A quarter of the window counts
    // four months; each period opens on its first priced day, the first one at the window start.
    struct Case {
        std::string first, last, start, end, code;
        std::vector<std::string> ds;
        std::vector<double> y;
    } cases[] = {
        // 2023-06-30 less four months and three days: 2023-02-25 (day 55); the quarters then open on
        // 1 April (90), 1 July (181), 1 October (273), 1 January (365); the running quarter of
        // 2024 is dropped, so the horizon label repeats the last complete one.
        {"2023-01-01", "2024-05-20", "2023-06-30", "2023-12-31", "Q",
         {"2023-03-31", "2023-06-30", "2023-09-30", "2023-12-31", "2024-03-31"},
         {155, 190, 281, 373, 465}},
        // 2022-12-31 less a year and three days: 2021-12-28 (day 27); 2022 opens on day 31, 2023 on
        // 396; 2024 is still running and repeats 2023.
        {"2021-12-01", "2024-06-30", "2022-12-31", "2023-12-31", "Y",
         {"2021-12-31", "2022-12-31", "2023-12-31", "2024-12-31"},
         {127, 131, 496, 496}},
    };
    for (const auto& c : cases) {
        cache_prices(c.first, c.last, false);
        Frame got = cf::get_oil_prices(c.start, c.end, c.code, 1);
        EXPECT_EQ(dates_of(got, "ds"), c.ds) << c.code;
        EXPECT_EQ(got.col("y").f(), c.y) << c.code;
    }
}

// The cache keeps the order in which days arrived; a period opens with its earliest day all the same.
TEST_F(OilCovariate, OpenIsTheEarliestDayOfAnUnsortedCache) {
    write_text(cf::OIL_CACHE_FILE,
               "Date,Open,High,Low,Close,Volume\n"
               "2024-01-09,109,109,109,109,1\n"
               "2024-01-08,108,108,108,108,1\n"
               "2024-01-10,110,110,110,110,1\n");
    Frame got = cf::get_oil_prices("2024-01-12", "2024-01-12", "W-Fri", 1);
    EXPECT_EQ(dates_of(got, "ds"), (std::vector<std::string>{"2024-01-05", "2024-01-12", "2024-01-19"}));
    EXPECT_EQ(got.col("y").f(), (std::vector<double>{108, 108, 108}));
}

TEST_F(OilCovariate, OnlyTheRunningPeriodPricedGivesTheEmptySeries) {
    cache_prices("2024-01-29", "2024-01-30", true);
    Frame got = cf::get_oil_prices("2024-01-05", "2024-02-02");
    EXPECT_EQ(got.rows(), 0u);
    EXPECT_EQ(got.names(), (std::vector<std::string>{"ds", "y"}));
}

TEST_F(OilCovariate, OpenIsTheOnlyPriceColumnItNeeds) {
    today = Date::parse("2024-01-31");
    write_text(cf::OIL_CACHE_FILE, "Date,High,Low,Close,Volume\n2024-01-02,1,1,1,1\n2024-01-31,1,1,1,1\n");
    Frame got = cf::get_oil_prices("2024-01-05", "2024-02-02");
    EXPECT_EQ(got.rows(), 0u);
    EXPECT_EQ(printed(),
              "Error: 'Open' column not found in price data. Available columns: ['High', 'Low', 'Close', 'Volume']\n");

    // With "Open" alone the series is the one a complete price file gives.
    cache_prices("2024-01-01", "2024-01-31", true);
    Frame complete = cf::get_oil_prices("2024-01-05", "2024-02-02");
    write_text(cf::OIL_CACHE_FILE, [] {
        std::string csv = "Date,Open\n";
        for (const auto& line : {"2024-01-01,100", "2024-01-08,107", "2024-01-15,114", "2024-01-22,121",
                                 "2024-01-29,128", "2024-01-31,130"})
            csv += std::string(line) + "\n";
        return csv;
    }());
    Frame open_only = cf::get_oil_prices("2024-01-05", "2024-02-02");
    EXPECT_EQ(open_only.col("y").f(), complete.col("y").f());
    EXPECT_EQ(dates_of(open_only, "ds"), dates_of(complete, "ds"));
}

TEST_F(OilCovariate, UnknownRunCodeFailsBeforeTheCacheIsRead) {
    write_text(cf::OIL_CACHE_FILE, "");
    EXPECT_THROW(cf::get_oil_prices("2024-01-05", "2024-02-02", "W-FRI"), std::invalid_argument);
    EXPECT_EQ(printed(), "");
}

}  // namespace
