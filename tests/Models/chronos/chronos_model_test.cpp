// The zero-shot model's own functions: de-trending and re-trending, seasonality, bias factors and
// the price covariate.
#include "Models/chronos/model.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

namespace model = Models::chronos::model;

// The function-local static is initialised once, on the first call, in a thread-safe way. Every
// test then shares one loaded CPU model.
model::ModelPtr shared_model() {
    static const model::ModelPtr m = model::load_model("cpu");
    return m;
}

TEST(ChronosModel, DetrendAndRetrendRoundTripALine) {
    std::vector<double> line;
    for (int t = 0; t < 30; ++t) line.push_back(10 + 2.0 * t);
    line[5] = std::nan("");  // a gap is left as it is
    // With a window of 13 on thirty points, the recent window covers t = 17 to 29.
    auto [detrended, trend_at_h, recent_mean] = model::detrend_series(line, 13);
    // The values 10 + 2t for t = 17 to 29 centre on t = 23, so their mean is 56.
    EXPECT_NEAR(recent_mean, 10 + 2.0 * 23, 1e-9);  // mean of the last 13 values
    EXPECT_TRUE(std::isnan(detrended[5]));
    // On a straight line every de-trended value in the window must equal that mean: the slope is
    // removed and only the level is left.
    for (size_t t = 17; t < 30; ++t) EXPECT_NEAR(detrended[t], recent_mean, 1e-9);
    // the trend goes on from the last value, damped
    EXPECT_NEAR(trend_at_h(1), 68 + 2.0 * 0.9, 1e-9);
    // From the last value 68 at t = 29, each step adds the slope 2 times the next power of 0.9:
    // 69.8 one step on, 68 + 3.42 = 71.42 two steps on.
    EXPECT_NEAR(trend_at_h(2), 68 + 2.0 * (0.9 + 0.81), 1e-9);
    const auto raw = model::batch_predict(shared_model(), {detrended}, 2).at(0);
    // The expected 69.8 is trend_at_h(1) itself. The model's first value for the flat de-trended
    // series must therefore re-trend exactly onto the damped trend line.
    EXPECT_NEAR(model::retrend(raw[0], recent_mean, trend_at_h(1)), 69.8, 1e-6);
}

TEST(ChronosModel, ShortAndEmptySeries) {
    // An empty series gives no de-trended values and a NaN trend, without throwing.
    auto [d0, trend0, mean0] = model::detrend_series({}, 52);
    EXPECT_TRUE(d0.empty());
    EXPECT_TRUE(std::isnan(trend0(1)));
    auto [d1, trend1, mean1] = model::detrend_series({7}, 52);
    // One point of 7 must come back as a forecast of exactly 7 after de-trending, prediction and
    // re-trending.
    EXPECT_DOUBLE_EQ(model::retrend(model::batch_predict(shared_model(), {d1}, 1)[0][0], mean1, trend1(1)), 7);
    // Horizon 0 still returns one entry per input series, the empty series included, each of them
    // empty.
    const auto out = model::batch_predict(shared_model(), {{}, {3, 3}}, 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].empty() && out[1].empty());
}

TEST(ChronosModel, RepeatsASeasonalPatternOnceTwoSeasonsExist) {
    const std::vector<double> pattern = {5, 8, 12, 20, 30, 25, 18, 10, 7, 6, 5, 4};
    std::vector<double> y;
    for (int k = 0; k < 3; ++k) y.insert(y.end(), pattern.begin(), pattern.end());
    // Three whole cycles of the twelve-value pattern. Each forecast value must lie within 0.5 of
    // the pattern value at the same position in the cycle.
    const auto f = model::batch_predict(shared_model(), {y}, 12).at(0);
    for (size_t h = 0; h < 12; ++h) EXPECT_NEAR(f[h], pattern[h], 0.5) << h;
    // with one season only, the forecast is flat
    const std::vector<double> one(pattern.begin(), pattern.end());
    // With a single cycle, the first and third values must be exactly equal.
    const auto flat = model::batch_predict(shared_model(), {one}, 3).at(0);
    EXPECT_DOUBLE_EQ(flat[0], flat[2]);
}

TEST(ChronosModel, BiasFactorOnlyForConsistentMissesAndBounded) {
    std::vector<double> boom, noise, short_series(10, 5.0);
    for (int t = 0; t < 150; ++t) {
        boom.push_back(10 * std::pow(1.05, t));
        noise.push_back(100 + ((t * 37) % 11) - 5);
    }
    // boom grows 5% per step for 150 steps; noise stays within 100 ± 5 by the pattern (t * 37) %
    // 11; short has only ten points. The arguments are 8 windows and season 52.
    const auto f = model::estimate_bias_factors({{"boom", boom}, {"noise", noise}, {"short", short_series}},
                                                shared_model(), 8, 52);
    // Steady 5% growth keeps the forecasts missing low, yet the factor is exactly 1.15, a bound it
    // does not pass.
    EXPECT_DOUBLE_EQ(f.at("boom"), 1.15);
    // Ten points give no factor at all, rather than a neutral 1.
    EXPECT_FALSE(f.count("short"));
    // Scattered misses may give no factor; if one is given, it must stay within 0.15 of 1.
    if (f.count("noise")) {
        EXPECT_NEAR(f.at("noise"), 1.0, 0.15);
    }
    // With zero windows nothing is estimated, even for the boom series.
    EXPECT_TRUE(model::estimate_bias_factors({{"boom", boom}}, shared_model(), 0, 52).empty());
}

TEST(ChronosModel, PriceEffectNeedsAClearFitAndIsBounded) {
    std::vector<double> y, price, flat_price(60, 1.0);
    for (int t = 0; t < 60; ++t) {
        price.push_back((t % 4) * 0.1);
        // The price cycles through 0, 0.1, 0.2 and 0.3. y falls as exp(-2 * price) from 100, times
        // a wobble of at most 2%, so price explains nearly all the movement.
        y.push_back(100 * std::exp(-2.0 * price.back()) * (1 + 0.01 * ((t * 7) % 3)));
    }
    const auto base = model::batch_predict(shared_model(), {y}, 2).at(0);
    // With these price arguments the first value is cut to exactly half the price-free forecast,
    // the bound, while the second is still lowered.
    const auto dear = model::batch_predict_with_price(shared_model(), {y}, {price}, {{5.0, 0.25}}, 2).at(0);
    EXPECT_NEAR(dear[0], base[0] / 2, 1e-9);  // bounded at half
    EXPECT_LT(dear[1], base[1]);
    // A constant price cannot explain any of the variation, so the forecast is left exactly as
    // without price.
    const auto unclear = model::batch_predict_with_price(shared_model(), {y}, {flat_price}, {{5.0, 5.0}}, 2).at(0);
    EXPECT_EQ(unclear, base);
    // One series with an empty price list is refused instead of being forecast without price.
    EXPECT_THROW(model::batch_predict_with_price(shared_model(), {y}, {}, {}, 2), std::invalid_argument);
}

}  // namespace
