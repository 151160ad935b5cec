// Intermittent demand: the test that tells it from smooth demand, and what both models forecast for
// the usual shapes of sparse customer demand.
#include "Models/intermittent/intermittent.hpp"

#include "Models/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

namespace im = Models::intermittent;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(IntermittentDemand, TheIntervalCountsFromTheFirstDemandAndOnlySalesAreDemand) {
    struct Case {
        const char* name;
        std::vector<double> y;
        double interval;
        bool intermittent;
    };
    const std::vector<Case> cases = {
        {"every period", {5, 5, 5, 5}, 1.0, false},
        {"no demand", {0, 0, 0}, 0.0, false},
        {"leading zeros before the first sale", {0, 0, 0, 0, 4, 4, 4}, 1.0, false},
        {"every third period", {0, 3, 0, 0, 3, 0, 0, 3, 0}, 8.0 / 3, true},
        {"a net return is no demand", {4, 4, -1, 4}, 4.0 / 3, true},
        {"missing periods are skipped", {4, NaN, NaN, 4, 4, 4}, 1.0, false},
        {"one empty period in five", {4, 4, 0, 4, 4}, 5.0 / 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(im::average_demand_interval(c.y), c.interval, 1e-12);
        EXPECT_EQ(im::is_intermittent(c.y), c.intermittent);
    }
}

// A weekly history of the values, ending on Friday 2024-06-28.
Models::base::ForecastArgs weekly(const std::vector<double>& y) {
    std::vector<frame::Timestamp> ds;
    for (size_t i = 0; i < y.size(); ++i)
        ds.push_back(frame::Timestamp::ymd(2024, 6, 28).add_days(-7.0 * double(y.size() - 1 - i)));
    Models::base::ForecastArgs args;
    args.data = frame::make_frame({{"ds", frame::Column::timestamps(ds)}, {"y", frame::Column::floats(y)}});
    args.horizon = 13;
    args.freq = "W-Fri";
    return args;
}

// `weeks` weeks repeating `pattern`, then `empty` weeks without demand.
std::vector<double> repeated(const std::vector<double>& pattern, int weeks, int empty = 0) {
    std::vector<double> y;
    for (int k = 0; k < weeks; ++k) y.push_back(pattern[k % pattern.size()]);
    y.insert(y.end(), empty, 0.0);
    return y;
}

struct Shape {
    const char* name;
    std::vector<double> y;
    double rate;  // the demand per week the forecast must come near; 0 for demand that died out
};

// Mean demand per week of a pattern: the level a live shape is forecast at, within 30%; the
// intermittent-demand estimate moves by a tenth of each sale, so where the series ends in its
// pattern shifts it somewhat. Died-out demand is forecast below 1% of its largest sale.
double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s / double(v.size());
}

TEST(IntermittentDemand, BothModelsForecastTheDemandRateAndZeroOnlyForDemandThatDiedOut) {
    const std::vector<double> every_third = {9, 0, 0}, bursts = {12, 12, 12, 0, 0, 0, 0, 0},
                              lumpy = {0, 30, 0, 0, 4, 0, 11, 0, 0, 0, 2, 0, 0, 25, 0, 6};
    const std::vector<Shape> shapes = {
        {"one sale every 3 weeks", repeated(every_third, 104), mean(every_third)},
        {"ending in two empty weeks", repeated(every_third, 105), mean(every_third)},
        {"bursts", repeated(bursts, 104), mean(bursts)},
        {"lumpy sizes", repeated(lumpy, 112), mean(lumpy)},
        {"short history", {0, 6, 0, 0, 6, 0, 6, 0}, 18.0 / 7},
        {"dying demand", repeated({10, 0}, 60, 40), 0},
        {"a single sale long ago", repeated({50}, 1, 80), 0},
    };
    for (const std::string model : {"chronos", "prophet"}) {
        const auto adapter = Models::registry::get_adapter(model);
        for (const auto& s : shapes) {
            SCOPED_TRACE(model + ": " + s.name);
            ASSERT_TRUE(im::is_intermittent(s.y));
            const std::vector<double> f = adapter->fit_and_forecast(weekly(s.y)).first.col("y").to_doubles();
            ASSERT_EQ(f.size(), 13u);
            const double largest = *std::max_element(s.y.begin(), s.y.end());
            for (double v : f) {
                ASSERT_TRUE(std::isfinite(v));
                EXPECT_GE(v, 0.0);
                if (s.rate > 0)
                    EXPECT_NEAR(v, s.rate, 0.3 * s.rate);
                else
                    EXPECT_LT(v, 0.01 * largest);
            }
        }
    }
}

TEST(IntermittentDemand, TheExpectedDemandFallsWithEveryWeekWithoutDemand) {
    std::vector<double> y = repeated({8, 0, 0, 0}, 40);
    double before = im::expected_demand(y);
    EXPECT_NEAR(before, 2.0, 0.6);
    for (int k = 0; k < 20; ++k) {
        y.push_back(0);
        const double now = im::expected_demand(y);
        EXPECT_LT(now, before);
        EXPECT_GT(now, 0);
        before = now;
    }
    EXPECT_EQ(im::expected_demand({0, 0, -2, 0}), 0);
}

}  // namespace
