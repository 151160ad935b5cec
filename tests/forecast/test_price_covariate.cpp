#include <gtest/gtest.h>

#include <cmath>

#include "forecast/demand.hpp"
#include "support/store_fixture.hpp"

using namespace forecast::demand;
using frame::Column;
using frame::Timestamp;
using store_fixture::Line;

namespace {

const double NA = frame::NaN;

void expect_values(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("value " + std::to_string(i));
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(got[i])) << got[i];
        else
            EXPECT_NEAR(got[i], want[i], 1e-12);
    }
}

Timestamp day(const std::string& d) { return Timestamp::parse(d); }

}  // namespace

TEST(PriceTransform, LogClampsAtOneBillionthAndKeepsNulls) {
    const double floor = std::log(1e-9);  // about -20.723
    expect_values(transform_prices({2.0, 0.0, -1.0, NA}, "log", 52), {std::log(2.0), floor, floor, NA});
    expect_values(transform_prices({2.0, 0.0, NA}, "none", 2), {2.0, 0.0, NA});  // any other text: raw
}

TEST(PriceTransform, RelativeUsesTrailingMeanOfAtLeastFourValues) {
    std::vector<double> raw = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // W = 52: the first three take the mean of the first four (2.5); row k takes the mean of rows 0..k.
    std::vector<double> want;
    for (size_t k = 0; k < raw.size(); ++k) want.push_back(raw[k] / (k < 3 ? 2.5 : (k + 2) / 2.0) - 1.0);
    expect_values(transform_prices(raw, "relative", 52), want);
    // W = 4: row 5 is divided by the mean of rows 2..5.
    EXPECT_NEAR(transform_prices(raw, "relative", 4)[5], 6 / 4.5 - 1.0, 1e-12);
    // Nulls do not count toward the four values; the gap before the first mean is filled backwards.
    expect_values(transform_prices({1, 2, NA, 3, 4}, "relative", 52),
                  {1 / 2.5 - 1, 2 / 2.5 - 1, NA, 3 / 2.5 - 1, 4 / 2.5 - 1});
    expect_values(transform_prices({1, 2, 3}, "relative", 52), {NA, NA, NA});
    EXPECT_THROW(transform_prices(raw, "relative", 3), std::invalid_argument);
}

TEST(PriceTransform, FuturePriceStrategies) {
    const std::vector<double> v = {1, 2, NA, 3, 6};
    EXPECT_DOUBLE_EQ(future_price_of(v, "rolling_mean", 52), 3.0);
    EXPECT_DOUBLE_EQ(future_price_of(v, "rolling_mean", 2), 4.5);
    EXPECT_DOUBLE_EQ(future_price_of(v, "rolling_mean", 0), 3.0);
    EXPECT_DOUBLE_EQ(future_price_of(v, "last_known", 2), 6.0);
    EXPECT_DOUBLE_EQ(future_price_of(v, "anything", 2), 6.0);
}

class PriceSeries : public ::testing::Test {
  protected:
    // Daily prices are carton-weighted over the day's sales lines: 01-04 gives (10*3 + 30*5) / 40 = 4.5.
    // Week to Fri 01-05: mean(2, 4, 4.5) = 3.5; week to 01-12: no price; week to 01-19: 6.
    // Lines priced 0 (free goods) count as unpriced: they neither pull 01-03 down nor price 01-10.
    static void SetUpTestSuite() {
        Line a{"2024-01-02", 10}, b{"2024-01-03", 30}, c{"2024-01-04", 10}, d{"2024-01-04", 30}, e{"2024-01-16", 1};
        a.price = 2, b.price = 4, c.price = 3, d.price = 5, e.price = 6;
        Line free_goods{"2024-01-03", 50}, free_week{"2024-01-10", 20};
        free_goods.price = 0, free_week.price = 0;
        Line unpriced{"2024-01-02", 5, "C2"};
        engine_ = store_fixture::store("price_covariate", {a, b, c, d, e, free_goods, free_week, unpriced});
    }
    static inline sqlkit::EnginePtr engine_;

    std::optional<PriceCovariate> price(const std::string& settings, const std::vector<Timestamp>& dates,
                                        const std::string& customer = "C1") {
        const auto schema = store_fixture::schema(R"({"PriceCovariate": )" + settings + "}");
        return get_price_series(schema, *engine_, {{"Customer", customer}}, Timestamp::ymd(2023, 1, 1), std::nullopt,
                                "W-Fri", dates);
    }
};

TEST_F(PriceSeries, AlignsPeriodMeansToDemandDatesWithForwardThenBackwardFill) {
    const std::vector<Timestamp> dates = {day("2023-12-29"), day("2024-01-05"), day("2024-01-12"),
                                          day("2024-01-17"), day("2024-01-19"), day("2024-01-26")};
    auto last = price(R"({"Transform": "none"})", dates);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->ds, dates);
    expect_values(last->price_train, {3.5, 3.5, 3.5, 3.5, 6, 6});
    EXPECT_DOUBLE_EQ(last->future_price, 6);

    auto mean = price(R"({"Transform": "none", "FuturePriceStrategy": "rolling_mean", "RelativeWindow": 4})", dates);
    ASSERT_TRUE(mean);
    EXPECT_DOUBLE_EQ(mean->future_price, (3.5 + 3.5 + 6 + 6) / 4);

    auto logged = price("{}", {day("2024-01-05")});  // defaults: log of each day, then the mean
    ASSERT_TRUE(logged);
    EXPECT_NEAR(logged->price_train[0], (std::log(2) + std::log(4) + std::log(4.5)) / 3, 1e-12);
}

TEST_F(PriceSeries, NoUsablePriceGivesNothing) {
    EXPECT_FALSE(price("{}", {day("2024-01-05")}, "C2"));  // sales without a price
    EXPECT_FALSE(price("{}", {}));                         // no demand dates
}

TEST_F(PriceSeries, RelativeWindowIsConvertedOnEveryCall) {
    EXPECT_THROW(price(R"({"RelativeWindow": "many"})", {day("2024-01-05")}), jsonio::Error);
    EXPECT_THROW(price(R"({"Transform": "relative", "RelativeWindow": 3.9})", {day("2024-01-05")}),
                 std::invalid_argument);
    EXPECT_TRUE(price(R"({"RelativeWindow": " 12 "})", {day("2024-01-05")}));
}
