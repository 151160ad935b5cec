/*
 * Tests the additive model's fit_forecast. It takes a history, a frequency code and a horizon, and
 * returns the forecasts in yhat and the settings it used in params. Passing those params back in,
 * also after a JSON round trip, must reproduce the forecast exactly; nullptr lets the model decide
 * afresh. A price history and future prices are passed as pointers and are refused when one is
 * missing or too short. The cases cover accuracy against naive baselines, level shifts, short
 * histories, refused input, stored mappings of other forms, runaway trends and when a search runs.
 */
#include "Models/prophet/additive.hpp"

#include "support/shaped_series.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

namespace additive = Models::prophet::additive;
using json = nlohmann::ordered_json;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Trend plus yearly cycle plus Gaussian noise; `n` points of history followed by `h` of future.
// The cycle stands out in the autocorrelation of the series as it is, trend included.
std::vector<double> seasonal_series(int n, double period, double noise, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> eps(0.0, noise);
    std::vector<double> y(n);
    // The series starts at 500 and rises 0.5 per point, plus a sine of amplitude 120 repeating
    // every `period` points, plus noise. The fixed seed gives each case the same series on every
    // run.
    for (int i = 0; i < n; ++i) y[i] = 500.0 + 0.5 * i + 120.0 * std::sin(2 * kPi * i / period) + eps(rng);
    return y;
}

double mean_abs_error(const std::vector<double>& actual, const std::vector<double>& f) {
    double sum = 0.0;
    for (size_t k = 0; k < actual.size(); ++k) sum += std::fabs(actual[k] - f[k]);
    // Averages over actual.size() points, so f must be at least as long as actual.
    return sum / actual.size();
}

std::vector<double> head(const std::vector<double>& v, size_t n) { return {v.begin(), v.begin() + n}; }
std::vector<double> tail(const std::vector<double>& v, size_t n) { return {v.end() - n, v.end()}; }

bool all_finite(const json& j) {
    // items() walks only the top level, so numbers inside nested objects or arrays are not
    // checked.
    for (const auto& [key, value] : j.items())
        if (value.is_number() && !std::isfinite(value.get<double>())) return false;
    return true;
}

}  // namespace

TEST(AdditiveModel, BeatsNaiveAndSeasonalNaiveOnSeasonalSeriesWithTrend) {
    struct Case {
        const char* code;
        double period;
        int length, horizon;
    };
    for (const Case& c : {Case{"W-Fri", 52.1775, 260, 13}, Case{"M", 12.0, 96, 12}}) {
        SCOPED_TRACE(c.code);
        // The last `horizon` points of the full series are held back as the actuals the forecast
        // is scored against.
        auto full = seasonal_series(c.length + c.horizon, c.period, 25.0, 7);
        auto train = head(full, c.length), actual = tail(full, c.horizon);
        auto f = additive::fit_forecast(train, c.code, c.horizon);
        ASSERT_EQ(f.yhat.size(), static_cast<size_t>(c.horizon));
        std::vector<double> naive(c.horizon, train.back()), seasonal_naive(c.horizon);
        // The lag is the period rounded: 52 for the weekly case and 12 for the monthly one.
        int lag = static_cast<int>(std::lround(c.period));
        // Each step repeats the value one lag earlier. k % lag keeps the index inside the last
        // cycle when the horizon is longer than the lag.
        for (int k = 0; k < c.horizon; ++k) seasonal_naive[k] = train[train.size() - lag + k % lag];
        double model_error = mean_abs_error(actual, f.yhat);
        // The model's mean absolute error must be at least 20% below each baseline's.
        EXPECT_LT(model_error, 0.8 * mean_abs_error(actual, naive));
        EXPECT_LT(model_error, 0.8 * mean_abs_error(actual, seasonal_naive));
    }
}

TEST(AdditiveModel, FollowsLevelShift) {
    std::mt19937 rng(3);
    std::normal_distribution<double> eps(0.0, 3.0);
    std::vector<double> y;
    // The level jumps from 100 to 200 thirty points before the end. Every forecast must lie within
    // 20 of the new level.
    for (int i = 0; i < 200; ++i) y.push_back((i < 170 ? 100.0 : 200.0) + eps(rng));
    auto f = additive::fit_forecast(y, "W-Fri", 13);
    for (double v : f.yhat) EXPECT_NEAR(v, 200.0, 20.0);
}

TEST(AdditiveModel, ReturnedParametersReproduceForecastAfterJsonRoundTrip) {
    auto y = seasonal_series(300, 52.1775, 25.0, 11);
    y[40] = y[41] = NAN;  // missing weeks inside the history
    auto searched = additive::fit_forecast(y, "W-Fri", 13);
    ASSERT_TRUE(searched.params.is_object());
    EXPECT_TRUE(all_finite(searched.params));
    for (double v : searched.yhat) EXPECT_TRUE(std::isfinite(v));

    // Dump and parse pass the mapping through text, as storage would. ordered_json keeps the key
    // order, so the comparison covers order too.
    json stored = json::parse(searched.params.dump());
    EXPECT_EQ(stored, searched.params);
    auto cached = additive::fit_forecast(y, "W-Fri", 13, stored);
    // Given the stored settings, the model must give bit-identical forecasts.
    EXPECT_EQ(cached.yhat, searched.yhat);
    EXPECT_EQ(cached.params, searched.params);
}

TEST(AdditiveModel, PriceRegressorMovesForecast) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> price(50.0, 150.0);
    std::normal_distribution<double> eps(0.0, 5.0);
    std::vector<double> p, y;
    for (int i = 0; i < 120; ++i) {
        p.push_back(price(rng));
        y.push_back(2000.0 - 8.0 * p.back() + eps(rng));
    }
    std::vector<double> cheap(13, 60.0), dear(13, 140.0);
    auto low = additive::fit_forecast(y, "W-Fri", 13, nullptr, &p, &cheap);
    // The high run reuses the settings fitted for the low run, so only the future price differs.
    // The expected first values are 2000 - 8 * 60 = 1520 and 2000 - 8 * 140 = 880.
    auto high = additive::fit_forecast(y, "W-Fri", 13, low.params, &p, &dear);
    EXPECT_NEAR(low.yhat[0], 2000.0 - 8.0 * 60.0, 60.0);
    EXPECT_NEAR(high.yhat[0], 2000.0 - 8.0 * 140.0, 60.0);
}

TEST(AdditiveModel, ShortHistoriesFallBackWithoutFailing) {
    struct Case {
        std::vector<double> y;
        const char* code;
    };
    // Single value, gaps at both ends, too short for a yearly cycle, quarterly, yearly and daily
    // histories. Each must give five finite values from settings that reproduce them.
    std::vector<Case> cases = {
        {{42.0}, "W-Fri"},
        {{NAN, 5.0, 7.0, NAN}, "M"},
        {seasonal_series(20, 52.1775, 5.0, 1), "W-Fri"},  // too short for validation
        {seasonal_series(60, 52.1775, 5.0, 2), "W-Fri"},  // too short for a yearly cycle
        {seasonal_series(6, 4.0, 1.0, 3), "Q"},
        {seasonal_series(30, 1.0, 1.0, 4), "Y"},
        {seasonal_series(400, 365.25, 5.0, 5), "D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " length " + std::to_string(c.y.size()));
        auto f = additive::fit_forecast(c.y, c.code, 5);
        ASSERT_EQ(f.yhat.size(), 5u);
        for (double v : f.yhat) EXPECT_TRUE(std::isfinite(v));
        EXPECT_TRUE(all_finite(f.params));
        EXPECT_EQ(additive::fit_forecast(c.y, c.code, 5, f.params).yhat, f.yhat);
    }
    // A single observation is carried forward flat: three values of 42.
    EXPECT_EQ(additive::fit_forecast({42.0}, "W-Fri", 3).yhat, std::vector<double>(3, 42.0));
    // Horizon 0 gives an empty forecast, not an error.
    EXPECT_TRUE(additive::fit_forecast({1.0, 2.0}, "M", 0).yhat.empty());
}

TEST(AdditiveModel, RejectsUnusableInput) {
    std::vector<double> ok = seasonal_series(50, 12.0, 1.0, 9);
    std::vector<double> short_price(10, 1.0), future(3, 1.0);
    json missing_key = {{"form", "blend"}, {"members", 1}};
    // A "blend" mapping is checked strictly: one without the member's keys, and one whose keys
    // hold window 0 and damping 1.5, are both refused.
    json wrong_value = {{"form", "blend"},
                        {"members", 1},
                        {"m1_window", 0},
                        {"m1_changepoint_prior_scale", 0.1},
                        {"m1_trend_damping", 1.5}};
    // In order: no data, only gaps, an unknown frequency code, a negative horizon, the two faulty
    // mappings, an array, a price list shorter than the history, and a price history without
    // future prices.
    EXPECT_THROW(additive::fit_forecast({}, "W-Fri", 3), std::invalid_argument);
    EXPECT_THROW(additive::fit_forecast({NAN, NAN}, "W-Fri", 3), std::invalid_argument);
    EXPECT_THROW(additive::fit_forecast(ok, "fortnightly", 3), std::invalid_argument);
    EXPECT_THROW(additive::fit_forecast(ok, "M", -1), std::invalid_argument);
    EXPECT_THROW(additive::fit_forecast(ok, "M", 3, missing_key), std::invalid_argument);
    EXPECT_THROW(additive::fit_forecast(ok, "M", 3, wrong_value), std::invalid_argument);
    EXPECT_THROW(additive::fit_forecast(ok, "M", 3, json::array()), std::invalid_argument);
    EXPECT_THROW(additive::fit_forecast(ok, "M", 3, nullptr, &short_price, &future), std::invalid_argument);
    EXPECT_THROW(additive::fit_forecast(ok, "M", 3, nullptr, &ok, nullptr), std::invalid_argument);
}

TEST(AdditiveModel, ShapedSeriesGiveSaneForecasts) {
    for (const auto& c : support::shaped::cases()) {
        const auto searched = additive::fit_forecast(c.y, c.code, c.horizon);
        support::shaped::expect_sane(c, searched.yhat);
        // The settings found for each shaped series must reproduce its forecast; the case name
        // goes into the failure output.
        EXPECT_EQ(additive::fit_forecast(c.y, c.code, c.horizon, searched.params).yhat, searched.yhat) << c.name;
    }
}

// Mappings stored by earlier versions of the model, or of a form it does not know, are no tuned
// result: the model decides afresh, as with no mapping at all.
TEST(AdditiveModel, OlderOrUnknownParameterFormsCountAsUntuned) {
    const auto y = seasonal_series(120, 12.0, 10.0, 13);
    const auto fresh = additive::fit_forecast(y, "M", 12);
    // A "model" form with full member keys, the same without them, an unknown form and an empty
    // object. Unlike the strict "blend" form, each of them must give the same forecast and
    // settings as no mapping at all.
    const std::vector<json> stored = {
        {{"form", "model"},
         {"members", 1},
         {"m1_window", 36},
         {"m1_changepoint_prior_scale", 10.0},
         {"m1_seasonality_prior_scale", 1.0},
         {"m1_seasonality_mode", "multiplicative"},
         {"m1_changepoint_range", 1.0},
         {"m1_trend_damping", 1.0}},
        {{"form", "model"}, {"members", 1}},
        {{"form", "guess"}},
        json::object(),
    };
    for (const auto& params : stored) {
        const auto f = additive::fit_forecast(y, "M", 12, params);
        EXPECT_EQ(f.yhat, fresh.yhat) << params.dump();
        EXPECT_EQ(f.params, fresh.params) << params.dump();
    }
}

// Where the data do not support a trend, none is carried on: a random walk and a series that
// grew steadily and then stopped do not run away from their last level.
TEST(AdditiveModel, NoRunawayTrend) {
    std::mt19937 rng(17);
    std::normal_distribution<double> step(0.0, 5.0);
    std::vector<double> walk = {200.0};
    for (int i = 1; i < 30; ++i) walk.push_back(walk.back() + step(rng));
    std::vector<double> stalled;
    // Grows 30% per step for 14 points, then repeats its last value for six more.
    for (int i = 0; i < 20; ++i) stalled.push_back(i < 14 ? 10.0 * std::pow(1.3, i) : stalled.back());
    for (const auto& [name, y] : {std::pair{"random walk", walk}, std::pair{"stalled growth", stalled}}) {
        // Forecasts may rise above the highest value by at most the span of the history, and may
        // not go below zero.
        const double hi = *std::max_element(y.begin(), y.end()), lo = *std::min_element(y.begin(), y.end());
        for (double v : additive::fit_forecast(y, "Y", 10).yhat) {
            EXPECT_LE(v, hi + (hi - lo)) << name;
            EXPECT_GE(v, 0.0) << name;
        }
    }
}

// The search runs only where five whole horizons can be held out; otherwise the default stands.
TEST(AdditiveModel, SearchesOnlyWhereValidationCanChoose) {
    struct Case {
        const char* code;
        int length, horizon;
        bool searched;
    };
    // Y has exactly 5 * 6 = 30 points and is still not searched; M's 60 points hold three horizons
    // of 18; W-Fri's 300 points hold 23 horizons of 13.
    for (const Case& c : {Case{"Y", 30, 6, false}, Case{"M", 60, 18, false}, Case{"W-Fri", 300, 13, true}}) {
        const auto f = additive::fit_forecast(seasonal_series(c.length, 52.1775, 10.0, 21), c.code, c.horizon);
        // A searched result has at least one member; the default setting has none.
        EXPECT_EQ(f.params["members"].get<int>() > 0, c.searched) << c.code << " " << f.params.dump();
    }
}
