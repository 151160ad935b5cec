// Weekly sales, returns, weekday shares and the weekly distribution table read from a real store,
// and the four-thread use of the distribution road.
#include <gtest/gtest.h>

#include <future>

#include "forecast/demand.hpp"
#include "forecast/distribution.hpp"
#include "support/pgtest.hpp"
#include "support/store_fixture.hpp"

using namespace frame;
namespace dist = forecast::distribution;

namespace {

const std::string CAR = "Sales Qty (CAR)";
const Timestamp START = Timestamp::ymd(2020, 1, 1);

Timestamp at(int y, unsigned m, unsigned d) { return Timestamp::ymd(y, m, d); }

struct Row {
    const char* date;
    const char* customer;
    double cartons;
    const char* office = "North";
};

// Segment C1 (office North, lead time 2; shelf life 9 days in 2024 and 100 in 2023):
//   sales   Sat 01-06 10, Mon 01-08 30 | nothing in week 01-19 | Wed 01-24 0 |
//           Sun 01-28 20, Thu 02-01 20, Fri 02-02 50 (the latest day, a Friday: cut)
//   returns Fri 01-19 -4 -> 01-12 | Thu 01-25 -2 -> 01-18 | Fri 2024-01-05 -3 -> 2023-12-29 |
//           2023-12-30 -1 -> 98 days earlier (2023-09-23) | 2022-06-01 -100: no shelf life, dropped
// C2: an office without a lead time. C4: a last week holding only its Friday. C5: latest day a
// Thursday. C7: a single sales row on a Friday. C6: sales at North, a return at East (lead time 5).
const std::vector<Row> ROWS = {
    {"2024-01-06", "C1", 10},
    {"2024-01-08", "C1", 30},
    {"2024-01-24", "C1", 0},
    {"2024-01-28", "C1", 20},
    {"2024-02-01", "C1", 20},
    {"2024-02-02", "C1", 50},
    {"2024-01-19", "C1", -4},
    {"2024-01-25", "C1", -2},
    {"2024-01-05", "C1", -3},
    {"2023-12-30", "C1", -1},
    {"2022-06-01", "C1", -100},
    {"2024-01-08", "C2", 5, "Nowhere"},
    {"2024-01-09", "C2", -5, "Nowhere"},
    {"2024-01-03", "C4", 6},
    {"2024-01-12", "C4", 9},
    {"2024-01-05", "C5", 5},
    {"2024-01-11", "C5", 5},
    {"2024-01-08", "C6", 5},
    {"2024-01-18", "C6", -5, "East"},
    {"2024-01-12", "C7", 8},
};

class WeeklyStore : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        settings_ = new sqlkit::ConnSettings(pgtest::fresh_store("weekly_distribution"));
        std::vector<store_fixture::Line> lines;
        for (const auto& r : ROWS) {
            store_fixture::Line line{r.date, r.cartons, r.customer};
            line.office = r.office;
            lines.push_back(line);
        }
        store_fixture::insert(*sqlkit::Engine::create(*settings_), lines);
    }
    void SetUp() override {
        engine = sqlkit::Engine::create(*settings_);
        schema = jsonio::parse_text(R"({"TransactionsTable": {"name": "transactions"},
            "LeadTimePerLocation": {"North": {"Lead Time": 2}, "East": {"Lead Time": 5}, "Qassim": {"Lead Time": 1}},
            "expiry": {"2023": 100, "2024": 9}, "ApproximateDailyUpdate": false})",
                                    "schema");
    }
    db::queries::FilterDict segment(const std::string& customer) const { return {{"Customer", customer}}; }
    Frame sales(const std::string& c) {
        return forecast::demand::get_weekly_historical_sales(schema, *engine, segment(c), START, std::nullopt, CAR);
    }
    Frame returns(const std::string& c) {
        return forecast::demand::get_weekly_historical_return(schema, *engine, segment(c), START, std::nullopt, CAR);
    }
    Frame shares(const std::string& c) {
        return forecast::demand::get_weekly_historical_sales_distribution(schema, *engine, segment(c), START,
                                                                          std::nullopt, CAR);
    }
    Frame table(const std::string& c) {
        return dist::get_weekly_historical_distribution(schema, *engine, segment(c), START, std::nullopt, CAR);
    }

    static sqlkit::ConnSettings* settings_;
    sqlkit::EnginePtr engine;
    jsonio::Json schema;
};
sqlkit::ConnSettings* WeeklyStore::settings_ = nullptr;

std::vector<Timestamp> stamps(const Frame& f) {
    std::vector<Timestamp> out;
    for (size_t r = 0; r < f.rows(); ++r) out.push_back(f.col("ds").ts(r));
    return out;
}

std::vector<double> row_of(const Frame& f, size_t r, const std::vector<std::string>& cols) {
    std::vector<double> out;
    for (const auto& c : cols) out.push_back(f.col(c).number(r));
    return out;
}

TEST_F(WeeklyStore, WeeklySalesAndReturnSeries) {
    Frame s = sales("C1");
    ASSERT_EQ(s.names(), (std::vector<std::string>{"ds", "y"}));
    EXPECT_EQ(stamps(s), (std::vector<Timestamp>{at(2024, 1, 12), at(2024, 1, 19), at(2024, 1, 26), at(2024, 2, 2)}));
    EXPECT_EQ(s.col("y").f(), (std::vector<double>{40, 0, 0, 40}));  // the latest Friday's 50 is cut
    EXPECT_EQ(s.index(), (std::vector<int64_t>{0, 1, 2, 3}));

    Frame r = returns("C1");
    ASSERT_EQ(r.names(), (std::vector<std::string>{"ds", "y"}));
    ASSERT_EQ(r.rows(), 17u);  // weekly from 2023-09-29 to 2024-01-19
    EXPECT_EQ(r.col("ds").ts(0), at(2023, 9, 29));
    EXPECT_EQ(r.col("y").f()[0], 1.0);  // re-dated by the 2023 shelf life: 98 days earlier
    EXPECT_EQ(r.col("ds").ts(1), at(2023, 10, 6));
    EXPECT_EQ(r.col("y").f()[1], 0.0);
    const size_t last = r.rows() - 1;
    EXPECT_EQ(stamps(r.tail(4)),
              (std::vector<Timestamp>{at(2023, 12, 29), at(2024, 1, 5), at(2024, 1, 12), at(2024, 1, 19)}));
    EXPECT_EQ(r.col("y").f()[last - 3], 3.0);  // into the previous year with the shelf life of its own year
    EXPECT_EQ(r.col("y").f()[last - 2], 0.0);
    EXPECT_EQ(r.col("y").f()[last - 1], 4.0);
    EXPECT_EQ(r.col("y").f()[last], 2.0);
    double total = 0;
    for (double y : r.col("y").f()) total += y;
    EXPECT_EQ(total, 10.0);  // the 2022 return has no shelf life and counts nowhere

    // The return series takes its location from the return rows (East, lead 5: Thu 01-18 -> Sun 01-14; North would give
    // 01-11).
    Frame east = returns("C6");
    EXPECT_EQ(stamps(east), (std::vector<Timestamp>{at(2024, 1, 19)}));
}

TEST_F(WeeklyStore, WeekdaySharesSumToOneOrAreAllZero) {
    Frame t = shares("C1");
    std::vector<std::string> names = {"ds"};
    names.insert(names.end(), dist::_DAYS_ORDER.begin(), dist::_DAYS_ORDER.end());
    ASSERT_EQ(t.names(), names);
    // Week 01-19 has no sales row and is absent; week 01-26 only sold 0.
    ASSERT_EQ(stamps(t), (std::vector<Timestamp>{at(2024, 1, 12), at(2024, 1, 26), at(2024, 2, 2)}));
    EXPECT_EQ(row_of(t, 0, dist::_DAYS_ORDER), (std::vector<double>{0.25, 0, 0.75, 0, 0, 0, 0}));
    EXPECT_EQ(row_of(t, 1, dist::_DAYS_ORDER), (std::vector<double>(7, 0.0)));
    EXPECT_EQ(row_of(t, 2, dist::_DAYS_ORDER), (std::vector<double>{0, 0.5, 0, 0, 0, 0.5, 0}));  // Friday cut
    for (size_t r = 0; r < t.rows(); ++r) {
        double sum = 0;
        for (double x : row_of(t, r, dist::_DAYS_ORDER)) sum += x;
        EXPECT_TRUE(sum == 0 || std::abs(sum - 1) < 1e-12) << r;
    }
}

TEST_F(WeeklyStore, FridayCutDropsOnlyTheLatestFridayRows) {
    // C4: the latest week holds its Friday only, so after the cut it is gone altogether.
    EXPECT_EQ(stamps(sales("C4")), (std::vector<Timestamp>{at(2024, 1, 5)}));
    Frame c4 = shares("C4");
    ASSERT_EQ(stamps(c4), (std::vector<Timestamp>{at(2024, 1, 5)}));
    EXPECT_EQ(c4.col("Wed").f()[0], 1.0);
    // C5: the latest day is a Thursday, nothing is cut (Friday 01-05 stays).
    Frame c5 = shares("C5");
    ASSERT_EQ(stamps(c5), (std::vector<Timestamp>{at(2024, 1, 5), at(2024, 1, 12)}));
    EXPECT_EQ(c5.col("Fri").f()[0], 1.0);
    EXPECT_EQ(c5.col("Thu").f()[1], 1.0);
    // C7: the cut leaves nothing; the tables keep their columns.
    Frame c7 = sales("C7");
    EXPECT_EQ(c7.names(), (std::vector<std::string>{"ds", "y"}));
    EXPECT_EQ(c7.rows(), 0u);
    EXPECT_EQ(shares("C7").cols(), 8u);
    EXPECT_EQ(shares("C7").rows(), 0u);
    Frame weeks = table("C7");
    EXPECT_EQ(weeks.cols(), 13u);
    EXPECT_EQ(weeks.rows(), 0u);
}

TEST_F(WeeklyStore, EmptySegmentsAndMissingLeadTimes) {
    Frame none = sales("C9");
    EXPECT_EQ(none.names(), (std::vector<std::string>{"ds", "y"}));
    EXPECT_EQ(none.rows(), 0u);
    EXPECT_EQ(returns("C9").rows(), 0u);
    EXPECT_THROW(shares("C9"), std::runtime_error);
    EXPECT_THROW(table("C9"), std::runtime_error);

    // An office without a lead time fails all three, also those that never use the value.
    EXPECT_THROW(sales("C2"), jsonio::KeyError);
    EXPECT_THROW(returns("C2"), jsonio::KeyError);
    EXPECT_THROW(shares("C2"), jsonio::KeyError);

    // Without rows nothing of the configuration is read.
    schema = jsonio::parse_text(R"({"TransactionsTable": {"name": "transactions"}})", "schema");
    EXPECT_EQ(sales("C9").rows(), 0u);
    EXPECT_EQ(returns("C9").rows(), 0u);
    EXPECT_THROW(returns("C1"), jsonio::KeyError);
}

TEST_F(WeeklyStore, WeeklyDistributionTable) {
    Frame t = table("C1");
    std::vector<std::string> names = {"ds", "return_ratio", "week", "year", "week_hijri", "month_hijri"};
    names.insert(names.end(), dist::_DAYS_ORDER.begin(), dist::_DAYS_ORDER.end());
    ASSERT_EQ(t.names(), names);
    ASSERT_EQ(t.rows(), 19u);  // returns from 2023-09-29, sales to 2024-02-02
    EXPECT_EQ(t.index().back(), 18);

    struct Expect {
        Timestamp ds;
        double ratio;
        int64_t week, year, week_hijri, month_hijri;
        std::vector<double> shares;
    };
    const std::vector<double> zeros(7, 0.0);
    const Expect expected[] = {
        {at(2023, 12, 29), 0, 52, 2023, 3, 6, zeros},  // returns only: demand -3
        {at(2024, 1, 5), 0, 1, 2024, 4, 6, zeros},
        {at(2024, 1, 12), 4 / 36.000001, 2, 2024, 5, 6, {0.25, 0, 0.75, 0, 0, 0, 0}},  // 30 Jumada II
        {at(2024, 1, 19), 0, 3, 2024, 2, 7, zeros},                                    // demand -2; no share row
        {at(2024, 1, 26), 0, 4, 2024, 3, 7, zeros},
        {at(2024, 2, 2), 0, 5, 2024, 4, 7, {0, 0.5, 0, 0, 0, 0.5, 0}},
    };
    for (size_t k = 0; k < std::size(expected); ++k) {
        const auto& e = expected[k];
        size_t r = 13 + k;
        EXPECT_EQ(t.col("ds").ts(r), e.ds);
        EXPECT_DOUBLE_EQ(t.col("return_ratio").f()[r], e.ratio) << e.ds.str();
        EXPECT_EQ(t.col("week").i()[r], e.week) << e.ds.str();
        EXPECT_EQ(t.col("year").i()[r], e.year) << e.ds.str();
        EXPECT_EQ(t.col("week_hijri").i()[r], e.week_hijri) << e.ds.str();
        EXPECT_EQ(t.col("month_hijri").i()[r], e.month_hijri) << e.ds.str();
        EXPECT_EQ(row_of(t, r, dist::_DAYS_ORDER), e.shares) << e.ds.str();
    }
}

TEST_F(WeeklyStore, FourThreadsGiveTheResultsOfOne) {
    const std::vector<std::string> segments = {"C1", "C4", "C5", "C6"};
    const Timestamp end_date = at(2024, 2, 2);
    auto run = [&](const std::string& c) {
        Frame history = table(c);
        Frame shares = dist::get_weekly_forecasted_distribution_total_average(end_date, history, 4);
        Frame weekly = make_frame({{"ds", Column::timestamps({at(2024, 2, 9), at(2024, 2, 16)})},
                                   {CAR, Column::floats({70, 140})},
                                   {"Net Sales Qty (KG)", Column::floats({700, 1400})}});
        Frame daily = dist::weekly_to_daily_conversion_demand(end_date, shares, weekly);
        auto features = dist::generate_distribution_forecast_features(end_date);
        std::vector<std::string> cells;
        for (const Frame* f : {&history, &daily})
            for (size_t k = 0; k < f->cols(); ++k)
                for (size_t r = 0; r < f->rows(); ++r) cells.push_back(to_text(f->col(k).get(r)));
        for (const auto& col : features.columns)
            for (float x : col) cells.push_back(std::to_string(x));
        return cells;
    };
    std::vector<std::vector<std::string>> alone;
    for (const auto& c : segments) alone.push_back(run(c));
    for (int round = 0; round < 5; ++round) {
        std::vector<std::future<std::vector<std::string>>> jobs;
        for (const auto& c : segments) jobs.push_back(std::async(std::launch::async, run, c));
        for (size_t k = 0; k < jobs.size(); ++k) EXPECT_EQ(jobs[k].get(), alone[k]) << segments[k];
    }
}

}  // namespace
