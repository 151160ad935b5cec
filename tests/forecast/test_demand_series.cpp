/*
 * Tests building historical demand from a store filled once per suite with the lines below. It
 * checks per-period tables for several frequency codes with and without the approximate daily
 * update, segments without sales, missing settings, and the rules for choosing a location,
 * re-dating returns and cutting an incomplete last period. A segment is a customer in material
 * group G1 unless its line names another group.
 */
#include <gtest/gtest.h>

#include "forecast/demand.hpp"
#include "support/store_fixture.hpp"

using namespace forecast::demand;
using frame::Column;
using frame::Frame;
using frame::Timestamp;
using store_fixture::Line;

namespace {

using Table = std::vector<std::pair<std::string, double>>;

// Every day from first to last, 0 except the listed days.
Table daily(const std::string& first, const std::string& last, const std::map<std::string, double>& values) {
    // Both ends are included; a day takes its value when its Date::str() text is a key of values.
    Table t;
    for (auto d = frame::Date::parse(first); d <= frame::Date::parse(last); d = d.add_days(1))
        t.push_back({d.str(), values.count(d.str()) ? values.at(d.str()) : 0.0});
    return t;
}

// Turns the frame into text-date and number pairs, so a mismatch prints readable rows.
Table table_of(const Frame& f) {
    Table t;
    for (size_t r = 0; r < f.rows(); ++r) t.push_back({f.col("ds").ts(r).str(), f.col("y").number(r)});
    return t;
}

// The frame's timestamps print with a time part, so date-only expectations get " 00:00:00"
// appended before comparing.
Table labels_at_midnight(Table t) {
    for (auto& [d, y] : t) d += " 00:00:00";
    return t;
}

// Segment C1: sales Tue 01-02, Fri 01-05, Mon 01-22, Wed 01-24 and Fri 01-26 (the latest day);
// a return on Sat 01-20 re-dated by 9.5 - 2 = 7.5 days to Fri 01-12 12:00, and a return of 2023,
// a year without shelf life, that drops out.
// Segment C2: sales in Nov 2023, Jan 2024 and on Sun 31 Mar 2024 (the latest day, last of its
// month and quarter); a return on 02-20 re-dated to 02-12 12:00.
const std::vector<Line> LINES = {
    {"2024-01-02", 10},
    {"2024-01-05", 5},
    {"2024-01-22", 8},
    {"2024-01-24", 4},
    {"2024-01-26", 7},
    {"2024-01-20", -3},
    {"2023-12-20", -2},
    {"2023-11-15", 10, "C2"},
    {"2024-01-10", 20, "C2"},
    {"2024-03-31", 5, "C2"},
    {"2024-02-20", -4, "C2"},
    // C3: returns only.  C4: an office without lead time.  C5: every sale on the cut day.
    {"2024-01-10", -4, "C3"},
    {"2024-01-10", 4, "C4", "G1", "M1", "Tabuk"},
    {"2024-01-26", 3, "C5"},
    // C6: sales end on Wed 01-24, a return on the following Friday moves the cut to that Friday.
    {"2024-01-24", 4, "C6"},
    {"2024-01-26", -1, "C6"},
};

// engine_ is static and filled once in SetUpTestSuite, so every test in the suite reads the same
// store built from LINES.
class DemandSeries : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { engine_ = store_fixture::store("demand_series", LINES); }
    static inline sqlkit::EnginePtr engine_;

    // Takes the fixture schema built from extra and sets the approximate flag. It then asks for
    // Sales Qty (CAR) of the customer within group G1 from 2023-01-01 on, with no end date.
    Frame demand(const std::string& customer, const std::string& code, bool approximate = false,
                 const std::string& extra = "{}") {
        auto schema = store_fixture::schema(extra);
        schema["ApproximateDailyUpdate"] = approximate;
        return get_historical_demand(schema, *engine_, {{"Customer", customer}, {"Material Group", "G1"}},
                                     Timestamp::ymd(2023, 1, 1), std::nullopt, "Sales Qty (CAR)", code);
    }
};

}  // namespace

TEST_F(DemandSeries, PeriodTablesMatchHandComputedValues) {
    struct Case {
        std::string customer, code;
        bool approximate;
        Table expected;
    };
    // With the cut, week 01-05 holds 10 + 5 = 15 and week 01-12 holds the re-dated return of -3.
    // Week 01-19 is filled with 0. Week 01-26 holds 8 + 4 = 12, because the 7 sold on the latest
    // day, a Friday, is dropped. The 2023 return appears nowhere.
    const Table weekly_cut = {{"2024-01-05", 15}, {"2024-01-12", -3}, {"2024-01-19", 0}, {"2024-01-26", 12}};
    // Without the cut, the latest day stays, so the last week is 8 + 4 + 7 = 19.
    const Table weekly_uncut = {{"2024-01-05", 15}, {"2024-01-12", -3}, {"2024-01-19", 0}, {"2024-01-26", 19}};
    // December is filled with 0, and February holds the return moved to 02-12. March is missing
    // because its only sale falls on 03-31, the latest day and the end of its month.
    const Table monthly = {{"2023-11-30", 10}, {"2023-12-31", 0}, {"2024-01-31", 20}, {"2024-02-29", -4}};
    const std::vector<Case> cases = {
        {"C1", "W-Fri", false, weekly_cut},
        {"C1", "W-Fri", true, weekly_uncut},
        {"C1", "W-FRI", true, weekly_cut},  // only the exact "W-Fri" skips the cut
        {"C1", "D", false,
         daily("2024-01-02", "2024-01-24",
               {{"2024-01-02", 10}, {"2024-01-05", 5}, {"2024-01-12", -3}, {"2024-01-22", 8}, {"2024-01-24", 4}})},
        {"C1", "D", true,
         daily("2024-01-02", "2024-01-26",
               {{"2024-01-02", 10},
                {"2024-01-05", 5},
                {"2024-01-12", -3},
                {"2024-01-22", 8},
                {"2024-01-24", 4},
                {"2024-01-26", 7}})},
        {"C2", "M", false, monthly},
        {"C2", "M", true, monthly},  // months are cut whatever the flag
        {"C2", "Q", false, {{"2023-12-31", 10}, {"2024-03-31", 16}}},
        {"C2", "Y", false, {{"2023-12-31", 10}, {"2024-12-31", 21}}},
        {"C5", "W-Fri", false, {}},
        {"C6", "W-Fri", false, {{"2024-01-26", 4}}},
        {"C6", "W-Fri", true, {{"2024-01-19", -1}, {"2024-01-26", 4}}},
    };
    // Besides the values, each case expects exactly the columns ds and y and an index numbered
    // 0..n-1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.customer + " " + c.code + (c.approximate ? " approximate" : ""));
        Frame f = demand(c.customer, c.code, c.approximate);
        EXPECT_EQ(f.names(), (std::vector<std::string>{"ds", "y"}));
        EXPECT_EQ(table_of(f), labels_at_midnight(c.expected));
        std::vector<int64_t> numbered(f.rows());
        for (size_t i = 0; i < numbered.size(); ++i) numbered[i] = int64_t(i);
        EXPECT_EQ(f.index(), numbered);
    }
}

// The bare schema names only the transactions table. So C3 (returns only) and the unknown customer
// must give an empty ds/y frame with a timestamp ds column without reading any other setting.
TEST_F(DemandSeries, SegmentWithoutSalesIsEmptyAndReadsNoSettings) {
    const auto bare = jsonio::parse_text(R"({"TransactionsTable": {"name": "transactions"}})", "bare");
    for (const std::string customer : {"C3", "nobody"}) {
        Frame f = get_historical_demand(bare, *engine_, {{"Customer", customer}, {"Material Group", "G1"}},
                                        Timestamp::ymd(2023, 1, 1), std::nullopt, "Sales Qty (CAR)");
        EXPECT_EQ(f.rows(), 0u);
        EXPECT_EQ(f.names(), (std::vector<std::string>{"ds", "y"}));
        EXPECT_EQ(f.col("ds").type(), frame::DType::Timestamp);
    }
}

TEST_F(DemandSeries, MissingSettingsAreErrors) {
    // C4's office has no lead time in the fixture schema, so asking for its demand throws
    // KeyError.
    EXPECT_THROW(demand("C4", "W-Fri"), jsonio::KeyError);  // Tabuk has no lead time
    auto schema = store_fixture::schema();
    // With expiry removed, a segment that has sales and returns also throws KeyError.
    schema.erase("expiry");
    EXPECT_THROW(get_historical_demand(schema, *engine_, {{"Customer", "C1"}}, Timestamp::ymd(2023, 1, 1), std::nullopt,
                                       "Sales Qty (CAR)"),
                 jsonio::KeyError);
}

// Nulls are not counted. In the first case North and East both appear three times, and the tie
// goes to East. Only nulls, or no rows at all, give "Qassim".
TEST(DemandRules, LocationIsTheMostFrequentOfficeWithTiesToTheSmallest) {
    struct Case {
        std::vector<std::optional<std::string>> offices;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"North", "East", "North", "East", std::nullopt, "East", "North"}, "East"},
        {{std::nullopt, std::nullopt}, "Qassim"},
        {{}, "Qassim"},
        {{"alpha", "Zeta", "alpha", "Zeta"}, "Zeta"},  // by character code: capitals first
        {{"b", "a", "b"}, "b"},
    };
    for (const auto& c : cases) {
        Column office(frame::DType::Text);
        for (const auto& o : c.offices) o ? office.push(*o) : office.push_null();
        EXPECT_EQ(segment_location(frame::make_frame({{OFFICE_COLUMN, office}})), c.expected);
    }
}

// The lead time is 2. A 2024 return moves back 9.5 - 2 = 7.5 days, from 01-20 to 01-12 12:00. A
// 2025 return has a delay of 1 - 2 = -1, so it moves to the next day. A 2023 return has no shelf
// life and gets a null date and a NaN expiry. Kept quantities come out with their sign flipped.
TEST(DemandRules, ReturnsAreRedatedByShelfLifeLessLeadTimeKeepingFractions) {
    const auto schema = store_fixture::schema(R"({"expiry": {"2024": 9.5, "2025": 1}})");
    Frame returns =
        frame::make_frame({{"ds", Column::timestamps({Timestamp::ymd(2024, 1, 20), Timestamp::ymd(2023, 6, 1),
                                                      Timestamp::ymd(2025, 3, 1), Timestamp::ymd(2024, 2, 2)})},
                           {"y", Column::floats({-3, -1, -2, 5})}});
    Frame out = redate_returns(returns, schema, 2.0);
    ASSERT_EQ(out.rows(), 3u);  // the sale (y 5) is no return
    EXPECT_EQ(out.col("y").to_doubles(), (std::vector<double>{3, 1, 2}));
    EXPECT_EQ(out.col("shifted_ds").ts(0), Timestamp::ymd(2024, 1, 12, 12));  // 7.5 days earlier
    EXPECT_TRUE(out.col("shifted_ds").is_null(1));                            // 2023 has no shelf life
    EXPECT_TRUE(std::isnan(out.col("expiry_days").number(1)));
    EXPECT_EQ(out.col("delay_days").number(2), -1.0);  // lead time above shelf life: a later day
    EXPECT_EQ(out.col("shifted_ds").ts(2), Timestamp::ymd(2025, 3, 2));
    EXPECT_EQ(out.col("year").get(0), frame::Value(int64_t(2024)));
}

// Friday 18:00 is the latest time and ends its W-Fri week, so that row is dropped. Wednesday ends
// no week, so nothing is dropped. A February day has the quarter cutoff 03-31 at midnight.
TEST(DemandRules, CutDropsTheLastDayOnlyWhenItEndsItsPeriod) {
    auto rows_at = [](std::vector<Timestamp> ds) {
        return frame::make_frame(
            {{"ds", Column::timestamps(ds)}, {"y", Column::floats(std::vector<double>(ds.size(), 1))}});
    };
    const Timestamp mon = Timestamp::ymd(2024, 1, 22), wed = Timestamp::ymd(2024, 1, 24);
    const Timestamp fri_evening = Timestamp::ymd(2024, 1, 26, 18);
    EXPECT_EQ(cut_complete_period(rows_at({mon, wed, fri_evening}), fri_evening, "W-Fri").rows(), 2u);
    EXPECT_EQ(cut_complete_period(rows_at({mon, wed}), wed, "W-Fri").rows(), 2u);
    EXPECT_EQ(complete_period_cutoff(Timestamp::ymd(2024, 2, 10, 9), "Q"), Timestamp::ymd(2024, 3, 31));
}
