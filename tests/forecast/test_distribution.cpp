// Hijri calendar features, forecast shares of coming weeks and the weekly-to-daily spread.
#include <gtest/gtest.h>

#include "forecast/distribution.hpp"

using namespace frame;
namespace dist = forecast::distribution;

namespace {

// Carton and kilogram column names; forecast_frame sets kilograms to ten times the cartons, so
// checks can tell the two apart.
const std::string CAR = "Sales Qty (CAR)";
const std::string KG = "Net Sales Qty (KG)";

Timestamp at(int y, unsigned m, unsigned d, int hour = 0, int minute = 0) {
    return Timestamp::ymd(y, m, d, hour, minute);
}

// Reads the chosen timestamp column row by row.
std::vector<Timestamp> stamps(const Frame& f, const std::string& col = "ds") {
    std::vector<Timestamp> out;
    for (size_t r = 0; r < f.rows(); ++r) out.push_back(f.col(col).ts(r));
    return out;
}

// A weekly distribution table of the given Fridays and shares ("Sat".."Fri" per row).
Frame history(const std::vector<Timestamp>& fridays, const std::vector<std::vector<double>>& shares) {
    Frame f;
    f.set("ds", Column::timestamps(fridays));
    // Columns are written in _DAYS_ORDER; each row of shares must hold seven values.
    for (size_t d = 0; d < 7; ++d) {
        std::vector<double> col;
        for (const auto& row : shares) col.push_back(row[d]);
        f.set(dist::_DAYS_ORDER[d], Column::floats(col));
    }
    return f;
}

// The KPI columns are constant at 0.5 and 0.25. The output of the daily spread is expected to drop
// the "extra" column.
Frame forecast_frame(const std::vector<Timestamp>& weeks, const std::vector<double>& cartons,
                     const std::vector<std::string>& versions) {
    std::vector<double> kg;
    for (double c : cartons) kg.push_back(c * 10);
    return make_frame({{"ds", Column::timestamps(weeks)},
                       {CAR, Column::floats(cartons)},
                       {KG, Column::floats(kg)},
                       {"metadata_version", Column::texts(versions)},
                       {"kpi_CAR", Column::floats(std::vector<double>(weeks.size(), 0.5))},
                       {"kpi_KG", Column::floats(std::vector<double>(weeks.size(), 0.25))},
                       {"extra", Column::floats(std::vector<double>(weeks.size(), 1.0))}});
}

// ---------------------------------------------------------------- Hijri and features

TEST(Hijri, MonthAndWeekOfMonthOfKnownDays) {
    struct Case {
        Timestamp day;
        int month, week;
    };
    const Case cases[] = {
        {at(2024, 3, 11), 9, 1},          // 1 Ramadan 1445, month start
        {at(2024, 3, 16), 9, 1},          // day 6 is still week 1
        {at(2024, 3, 17), 9, 2},          // day 7 opens week 2
        {at(2024, 4, 6), 9, 4},           // day 27
        {at(2024, 4, 9), 9, 5},           // 30 Ramadan 1445, month end
        {at(2023, 3, 23), 9, 1},          // 1 Ramadan 1444
        {at(2023, 4, 20), 9, 5},          // 29 Ramadan 1444, last day of a 29-day month
        {at(2020, 8, 20), 1, 1},          // 1 Muharram 1442
        {at(2021, 1, 1), 5, 3},           // 17 Jumada I 1442
        {at(2022, 7, 9), 12, 2},          // 10 Dhu al-Hijjah 1443
        {at(2024, 3, 10, 23, 59), 8, 5},  // 29 Shaban 1445: the time of day plays no part
    };
    for (const auto& c : cases) {
        // The expected weeks all match day / 7 + 1 in integer division: day 6 gives 1, day 7 gives
        // 2, day 27 gives 4 and day 29 or 30 gives 5.
        auto [month, week] = dist::get_hijri_details(c.day);
        EXPECT_EQ(month, c.month) << c.day.str();
        EXPECT_EQ(week, c.week) << c.day.str();
    }
}

TEST(Hijri, ForecastFeaturesCoverThirteenFridaysWithCalendarYearWeeks) {
    // Thirteen weekly rows from a Friday, with feature values held as floats.
    auto features = dist::generate_distribution_forecast_features(at(2021, 1, 1, 10, 30));  // a Friday
    ASSERT_EQ(features.names, (std::vector<std::string>{"return_ratio", "week", "year", "week_hijri", "month_hijri"}));
    ASSERT_EQ(features.rows(), 13u);
    // ISO week 53 keeps the calendar year 2021 rather than its ISO year. The following rows run
    // through weeks 1 to 12.
    EXPECT_EQ(features.col("week")[0], 53.0f);  // ISO week 53 paired with the calendar year 2021
    EXPECT_EQ(features.col("year")[0], 2021.0f);
    EXPECT_EQ(features.col("month_hijri")[0], 5.0f);
    EXPECT_EQ(features.col("week_hijri")[0], 3.0f);
    EXPECT_EQ(features.col("week")[1], 1.0f);
    EXPECT_EQ(features.col("week")[12], 12.0f);
    for (float r : features.col("return_ratio")) EXPECT_EQ(r, 0.0f);

    // A date given as text is accepted. The first row is the next Friday, so here it is week 1
    // rather than 53.
    auto from_saturday = dist::generate_distribution_forecast_features(std::string("2021-01-02"));
    EXPECT_EQ(from_saturday.col("week")[0], 1.0f);  // six days later: Friday 8 January
    EXPECT_EQ(from_saturday.col("year")[0], 2021.0f);
}

// ---------------------------------------------------------------- forecast distribution

TEST(ForecastDistribution, FridayRunsStartAtAFridayItselfAndKeepTheTime) {
    Frame hist = history({at(2024, 1, 5)}, {{1, 0, 0, 0, 0, 0, 0}});
    struct Case {
        Timestamp end_date, first;
    };
    // An end date on a Friday is the first row, time included. Any other day moves forward to the
    // next Friday. The thirteen rows span 12 × 7 = 84 days.
    const Case cases[] = {
        {at(2024, 3, 1, 13, 45), at(2024, 3, 1, 13, 45)},  // Friday
        {at(2024, 3, 2), at(2024, 3, 8)},                  // Saturday: six days later
        {at(2024, 2, 29, 6), at(2024, 3, 1, 6)},           // Thursday: one day later
    };
    for (const auto& c : cases) {
        Frame out = dist::get_weekly_forecasted_distribution_total_average(c.end_date, hist);
        auto ds = stamps(out);
        ASSERT_EQ(ds.size(), 13u);
        EXPECT_EQ(ds.front(), c.first) << c.end_date.str();
        EXPECT_EQ(ds.back(), c.first.add_days(84)) << c.end_date.str();
    }
}

TEST(ForecastDistribution, TotalAverageRepeatsColumnMeansOverTheHorizon) {
    // The second week had no sales: it carries no weekday profile and does not dilute the shares.
    Frame hist = history({at(2024, 1, 5), at(2024, 1, 12), at(2024, 1, 19)},
                         {{0.5, 0, 0, 0, 0, 0, 0.5}, {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 1}});
    const Frame before = hist;
    // The all-zero week is left out of the means: Sat is (0.5 + 0) / 2 = 0.25 and Fri is (0.5 + 1)
    // / 2 = 0.75. If it were counted, they would be 1/6 and 0.5.
    Frame out = dist::get_weekly_forecasted_distribution_total_average(at(2024, 3, 1), hist, 4);
    std::vector<std::string> names = {"ds"};
    names.insert(names.end(), dist::_DAYS_ORDER.begin(), dist::_DAYS_ORDER.end());
    ASSERT_EQ(out.names(), names);
    ASSERT_EQ(out.rows(), 4u);
    EXPECT_EQ(out.index(), (std::vector<int64_t>{0, 1, 2, 3}));
    for (size_t r = 0; r < 4; ++r) {
        EXPECT_EQ(out.col("ds").ts(r), at(2024, 3, 1).add_days(7.0 * double(r)));
        EXPECT_DOUBLE_EQ(out.col("Sat").f()[r], 0.25);
        EXPECT_DOUBLE_EQ(out.col("Fri").f()[r], 0.75);
        for (const char* d : {"Sun", "Mon", "Tue", "Wed", "Thu"}) EXPECT_EQ(out.col(d).f()[r], 0.0);
    }
    // The input's columns are left as they were.
    EXPECT_EQ(hist.names(), before.names());  // the input stays as it was

    // Empty history still gives one row per horizon week, with null shares.
    Frame empty = dist::get_weekly_forecasted_distribution_total_average(at(2024, 3, 1), hist.head(0), 2);
    ASSERT_EQ(empty.rows(), 2u);
    for (const auto& d : dist::_DAYS_ORDER) EXPECT_TRUE(empty.col(d).is_null(1));
    // A horizon of 0 still gives the eight columns, ds and the seven days.
    EXPECT_EQ(dist::get_weekly_forecasted_distribution_total_average(at(2024, 3, 1), hist, 0).cols(), 8u);

    // History that holds only a no-sales week also gives null shares.
    Frame no_sales = dist::get_weekly_forecasted_distribution_total_average(at(2024, 3, 1), hist.take({1}), 1);
    for (const auto& d : dist::_DAYS_ORDER) EXPECT_TRUE(no_sales.col(d).is_null(0));

    // A missing weekday column throws invalid_argument.
    EXPECT_THROW(dist::get_weekly_forecasted_distribution_total_average(at(2024, 3, 1), hist.drop({"Wed"})),
                 std::invalid_argument);
}

TEST(ForecastDistribution, WeeklyAverageMatchesIsoWeeksAndWritesWeekIntoTheCallersTable) {
    // 2021-01-08 and 2022-01-07 both fall in ISO week 1, and 2021-01-15 falls in week 2.
    Frame hist = history({at(2021, 1, 8), at(2022, 1, 7), at(2021, 1, 15)},
                         {{1, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0, 0}});
    // From Thursday 2020-12-31 the forecast Fridays are 01-01 (ISO week 53), 01-08 and 01-15. The
    // function also writes the week column into hist, the table passed in.
    Frame out = dist::get_weekly_forecasted_distribution_weekly_avg_over_years(at(2020, 12, 31), hist, 3);

    ASSERT_EQ(hist.names().back(), "week");
    EXPECT_EQ(hist.col("week").i(), (std::vector<int64_t>{1, 1, 2}));

    ASSERT_EQ(stamps(out), (std::vector<Timestamp>{at(2021, 1, 1), at(2021, 1, 8), at(2021, 1, 15)}));
    for (const auto& d : dist::_DAYS_ORDER) EXPECT_TRUE(out.col(d).is_null(0)) << d;  // week 53: no history
    // Week 1 averages its two rows: Sat (1 + 0) / 2 = 0.5 and Sun (0 + 1) / 2 = 0.5.
    EXPECT_DOUBLE_EQ(out.col("Sat").f()[1], 0.5);  // week 1 of 2021 and of 2022 together
    EXPECT_DOUBLE_EQ(out.col("Sun").f()[1], 0.5);
    EXPECT_DOUBLE_EQ(out.col("Mon").f()[2], 1.0);
    EXPECT_DOUBLE_EQ(out.col("Sat").f()[2], 0.0);

    // A stale "week" column is replaced where it stands.
    Frame stale = history({at(2021, 1, 15)}, {{0, 0, 1, 0, 0, 0, 0}});
    // An existing week column sits at position 8, after ds and the seven days, with "after" behind
    // it. The new values must replace it there.
    stale.set("week", Column::ints({40}));
    stale.set("after", Column::ints({0}));
    dist::get_weekly_forecasted_distribution_weekly_avg_over_years(at(2021, 1, 15), stale, 1);
    EXPECT_EQ(stale.names()[8], "week");
    EXPECT_EQ(stale.col("week").i(), (std::vector<int64_t>{2}));

    // A ds column of text is rejected with invalid_argument.
    Frame text_ds = make_frame({{"ds", Column::texts({"2021-01-08"})}});
    for (const auto& d : dist::_DAYS_ORDER) text_ds.set(d, Column::floats({0}));
    EXPECT_THROW(dist::get_weekly_forecasted_distribution_weekly_avg_over_years(at(2021, 1, 1), text_ds, 1),
                 std::invalid_argument);
}

// ---------------------------------------------------------------- weekly to daily

const Timestamp F = at(2024, 1, 5);  // a Friday
// The shares add up to 1, so the daily values add up to the weekly total.
const std::vector<double> WORKED_SHARES = {0.1, 0.1, 0.2, 0.2, 0.1, 0.1, 0.2};

TEST(WeeklyToDaily, WorkedExampleSpreadsOverSaturdayToFriday) {
    Frame shares = history({F}, {WORKED_SHARES});
    Frame weekly = forecast_frame({F}, {70}, {"Daily"});
    // The end date F - 6 is the Saturday that opens F's week, so all seven days are kept.
    Frame daily = dist::weekly_to_daily_conversion(F.add_days(-6), shares, weekly);

    // The "extra" column is dropped; the other columns come through in this order.
    ASSERT_EQ(daily.names(), (std::vector<std::string>{"ds", CAR, KG, "metadata_version", "kpi_CAR", "kpi_KG"}));
    ASSERT_EQ(daily.rows(), 7u);
    EXPECT_EQ(daily.index(), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6}));
    // Each day gets 70 times its share, for example 70 × 0.2 = 14.
    const double cartons[] = {7, 7, 14, 14, 7, 7, 14};
    for (size_t r = 0; r < 7; ++r) {
        EXPECT_EQ(daily.col("ds").ts(r), F.add_days(double(r) - 6));
        // In this weekday numbering Saturday is 5, so (5 + r) % 7 runs from Saturday to Friday.
        EXPECT_EQ(daily.col("ds").ts(r).date().weekday(), (5 + r) % 7);  // Saturday .. Friday
        EXPECT_NEAR(daily.col(CAR).f()[r], cartons[r], 1e-9);
        EXPECT_NEAR(daily.col(KG).f()[r], cartons[r] * 10, 1e-9);
        EXPECT_EQ(daily.col("metadata_version").s()[r], "Daily");
        EXPECT_EQ(daily.col("kpi_CAR").f()[r], 0.5);
    }

    // The demand-only variant keeps just ds and the two quantity columns, with the same carton
    // values.
    Frame demand_only = dist::weekly_to_daily_conversion_demand(F.add_days(-6), shares, weekly);
    EXPECT_EQ(demand_only.names(), (std::vector<std::string>{"ds", CAR, KG}));
    EXPECT_EQ(demand_only.col(CAR).f(), daily.col(CAR).f());
}

TEST(WeeklyToDaily, KeepsOnlyDaysOnOrAfterTheEndDate) {
    Frame shares = history({F}, {WORKED_SHARES});
    Frame weekly = forecast_frame({F}, {70}, {"Daily"});
    struct Case {
        Timestamp end_date;
        std::vector<double> cartons;
    };
    // Only days on or after the end date stay: the Friday alone keeps its 14, a start on Wednesday
    // keeps three days, and a start after F keeps none.
    const Case cases[] = {
        {F, {14}},                     // the Friday itself stays
        {F.add_days(-2), {7, 7, 14}},  // from the Wednesday on
        {F.add_days(1), {}},
    };
    for (const auto& c : cases) {
        Frame daily = dist::weekly_to_daily_conversion(c.end_date, shares, weekly);
        ASSERT_EQ(daily.rows(), c.cartons.size()) << c.end_date.str();
        for (size_t r = 0; r < daily.rows(); ++r) {
            EXPECT_NEAR(daily.col(CAR).f()[r], c.cartons[r], 1e-9);
            EXPECT_LE(c.end_date, daily.col("ds").ts(r));
        }
        // The index starts again at 0 after the filter.
        EXPECT_EQ(daily.index().empty() ? 0 : daily.index().front(), 0);
    }
}

TEST(WeeklyToDaily, WeeksOnOneSideOnlyGetZeros) {
    // Shares for E and E+7, forecast weeks E+7 and E+14: the daily worker's usual shape.
    const Timestamp E = F;
    Frame shares = history({E, E.add_days(7)}, {WORKED_SHARES, WORKED_SHARES});
    Frame weekly = forecast_frame({E.add_days(7), E.add_days(14)}, {70, 140}, {"v1", "v2"});
    // Week E has shares but no forecast, so its Friday E comes out as row 0 with zeros and
    // metadata "0". Week E + 7 has both, so its days 1 to 7 share the 70. Week E + 14 has a
    // forecast but no shares, so rows 8 to 14 are zero but keep "v2".
    Frame daily = dist::weekly_to_daily_conversion(E, shares, weekly);

    // That is E itself plus the fourteen days after it.
    ASSERT_EQ(daily.rows(), 15u);
    EXPECT_EQ(daily.col("ds").ts(0), E);
    EXPECT_EQ(daily.col(CAR).f()[0], 0.0);
    EXPECT_EQ(daily.col("metadata_version").s()[0], "0");
    EXPECT_EQ(daily.col("kpi_CAR").f()[0], 0.0);
    double week_total = 0;
    for (size_t r = 1; r <= 7; ++r) week_total += daily.col(CAR).f()[r];
    EXPECT_NEAR(week_total, 70, 1e-9);
    for (size_t r = 8; r < 15; ++r) {
        EXPECT_EQ(daily.col(CAR).f()[r], 0.0);  // no shares for the last forecast week
        EXPECT_EQ(daily.col("metadata_version").s()[r], "v2");
    }
    EXPECT_EQ(daily.col("ds").ts(14), E.add_days(14));
}

TEST(WeeklyToDaily, MissingRequiredColumnIsAnErrorNamingIt) {
    Frame shares = history({F}, {WORKED_SHARES});
    Frame weekly = forecast_frame({F}, {70}, {"Daily"});
    // Dropping any one required column must throw invalid_argument, with a message that names the
    // column in single quotes.
    for (const std::string& missing :
         std::vector<std::string>{"ds", CAR, KG, "metadata_version", "kpi_CAR", "kpi_KG"}) {
        try {
            dist::weekly_to_daily_conversion(F, shares, weekly.drop({missing}));
            ADD_FAILURE() << "no error without " << missing;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("'" + missing + "'"), std::string::npos) << e.what();
        }
    }
    // The demand-only variant needs the kilograms but not metadata_version or kpi_KG.
    EXPECT_THROW(dist::weekly_to_daily_conversion_demand(F, shares, weekly.drop({KG})), std::invalid_argument);
    EXPECT_NO_THROW(dist::weekly_to_daily_conversion_demand(F, shares, weekly.drop({"metadata_version", "kpi_KG"})));
    // Missing weekday shares are also an error.
    EXPECT_THROW(dist::weekly_to_daily_conversion(F, shares.drop({"Thu"}), weekly), std::invalid_argument);
}

}  // namespace
