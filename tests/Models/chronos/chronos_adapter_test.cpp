// The Chronos adapter: forecast dates, trend windows, bias factor, price handling and clipping.
#include "Models/chronos/adapter.hpp"

#include "support/shaped_series.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using frame::Timestamp;
using Models::base::ForecastArgs;
using Models::base::Json;
using Models::chronos::adapter::ChronosAdapter;

// Rows keep the order given, which the date test uses to put a later date ahead of the last row.
frame::Frame history(const std::vector<Timestamp>& ds, const std::vector<double>& y) {
    return frame::make_frame({{"ds", frame::Column::timestamps(ds)}, {"y", frame::Column::floats(y)}});
}

// A weekly history of the values, ending on Friday 2024-06-28.
ForecastArgs weekly(const std::vector<double>& y, int horizon = 13) {
    std::vector<Timestamp> ds;
    for (size_t i = 0; i < y.size(); ++i)
        ds.push_back(Timestamp::ymd(2024, 6, 28).add_days(-7.0 * double(y.size() - 1 - i)));
    ForecastArgs args;
    args.data = history(ds, y);
    args.horizon = horizon;
    args.freq = "W-Fri";
    return args;
}

std::vector<double> forecast_y(const ForecastArgs& args) {
    // Keeps only the forecast frame's "y" column and drops the returned parameters.
    return ChronosAdapter().fit_and_forecast(args).first.col("y").to_doubles();
}

// Value i is start·(1+rate)^i; growth(3, 50, 0.01) gives 50, 50.5, 51.005, and a rate of 0 gives a
// flat series.
std::vector<double> growth(int n, double start, double rate) {
    std::vector<double> y;
    for (int i = 0; i < n; ++i) y.push_back(start * std::pow(1 + rate, i));
    return y;
}

TEST(ChronosAdapter, ForecastDatesFollowTheLastRowAndKeepItsTimeOfDay) {
    struct Case {
        const char* freq;
        Timestamp last;
        Timestamp first, second;
    };
    // A last row off the period anchor rolls forward while its clock time stays; from Wednesday
    // 2024-03-06 the first W-Fri step is expected on 03-15, not the nearer Friday 03-08, and from
    // 2024-01-15 the first "M" step is the leap-day month end 02-29.
    const std::vector<Case> cases = {
        {"W-Fri", Timestamp::ymd(2024, 3, 1, 10, 30), Timestamp::ymd(2024, 3, 8, 10, 30),
         Timestamp::ymd(2024, 3, 15, 10, 30)},
        {"W-Fri", Timestamp::ymd(2024, 3, 6, 10, 30), Timestamp::ymd(2024, 3, 15, 10, 30),
         Timestamp::ymd(2024, 3, 22, 10, 30)},
        {"W-FRI", Timestamp::ymd(2024, 3, 1), Timestamp::ymd(2024, 3, 8), Timestamp::ymd(2024, 3, 15)},
        {"M", Timestamp::ymd(2024, 1, 31), Timestamp::ymd(2024, 2, 29), Timestamp::ymd(2024, 3, 31)},
        {"M", Timestamp::ymd(2024, 1, 15, 6), Timestamp::ymd(2024, 2, 29, 6), Timestamp::ymd(2024, 3, 31, 6)},
        {"Q", Timestamp::ymd(2024, 3, 31), Timestamp::ymd(2024, 6, 30), Timestamp::ymd(2024, 9, 30)},
        {"Q", Timestamp::ymd(2024, 2, 10, 23, 59), Timestamp::ymd(2024, 6, 30, 23, 59),
         Timestamp::ymd(2024, 9, 30, 23, 59)},
        {"Y", Timestamp::ymd(2023, 12, 31), Timestamp::ymd(2024, 12, 31), Timestamp::ymd(2025, 12, 31)},
        {"Y", Timestamp::ymd(2023, 6, 1, 12), Timestamp::ymd(2024, 12, 31, 12), Timestamp::ymd(2025, 12, 31, 12)},
        {"D", Timestamp::ymd(2024, 2, 28, 8, 15), Timestamp::ymd(2024, 2, 29, 8, 15),
         Timestamp::ymd(2024, 3, 1, 8, 15)},
    };
    for (const auto& c : cases) {
        ForecastArgs args;
        // the last row, not the latest date, starts the forecast
        args.data = history({c.last.add_days(400), c.last.add_days(-1), c.last}, {5, 6, 7});
        args.horizon = 2;
        args.freq = c.freq;
        const auto f = ChronosAdapter().fit_and_forecast(args).first;
        // ASSERT_EQ ends the whole test on a wrong row count, so ts(1) is not read from a short
        // frame.
        ASSERT_EQ(f.rows(), 2u) << c.freq;
        EXPECT_EQ(f.col("ds").ts(0), c.first) << c.freq << " from " << c.last.str();
        EXPECT_EQ(f.col("ds").ts(1), c.second) << c.freq << " from " << c.last.str();
    }
}

TEST(ChronosAdapter, TrendWindowPerPeriodCode) {
    using Models::chronos::adapter::trend_window_for;
    // "W-FRI" is expected to match "W-Fri", while "A" and lowercase "m" are expected to get 52
    // like the weekly codes.
    const std::vector<std::pair<std::string, int>> cases = {{"D", 260}, {"W-Fri", 52}, {"M", 13}, {"Q", 8},
                                                            {"Y", 8},   {"W-FRI", 52}, {"A", 52}, {"m", 52}};
    for (const auto& [code, window] : cases) EXPECT_EQ(trend_window_for(code), window) << code;
}

TEST(ChronosAdapter, ResultShapeAndBiasCorrectionTowardsTheContinuation) {
    // Steady growth: the damped trend falls short in every back-test window, so the bias factor
    // lifts the forecast, and brings it closer to the series' own continuation.
    const auto full = growth(133, 50, 0.01);
    // The first 120 values train; the next 13 match the default horizon of 13 and serve as the
    // true continuation.
    const std::vector<double> y(full.begin(), full.begin() + 120), future(full.begin() + 120, full.end());
    ForecastArgs args = weekly(y);
    // An unrecognised params key must be accepted, and the returned params object must be empty.
    args.params = Json{{"ignored", 1}};
    const auto [f, params] = ChronosAdapter().fit_and_forecast(args);
    EXPECT_EQ(f.names(), (std::vector<std::string>{"ds", "y", "kpi"}));
    EXPECT_EQ(f.col("kpi").type(), frame::DType::Int64);
    EXPECT_EQ(f.col("kpi").i(), std::vector<int64_t>(13, 0));
    EXPECT_TRUE(params.is_object() && params.empty());

    // Zero back-test windows give the uncorrected forecast that the corrected one is compared
    // against.
    args.n_bc_windows = 0;
    const auto unbiased = forecast_y(args);
    double corrected_error = 0, plain_error = 0;
    for (size_t h = 0; h < 13; ++h) {
        EXPECT_GT(f.col("y").f()[h], unbiased[h]) << h;
        EXPECT_LE(f.col("y").f()[h], unbiased[h] * 1.15 + 1e-9) << h;  // the factor is bounded
        // Absolute errors are summed over all 13 steps, so correction may lose on single steps but
        // must win overall.
        corrected_error += std::fabs(f.col("y").f()[h] - future[h]);
        plain_error += std::fabs(unbiased[h] - future[h]);
    }
    EXPECT_LT(corrected_error, plain_error);
}

TEST(ChronosAdapter, ClipsAtZeroAndKeepsNaN) {
    std::vector<double> falling;
    // The values fall from 400 to 10 by 10 a week; over 20 steps the forecast must start above
    // zero and end clipped at exactly +0, not −0.
    for (int i = 0; i < 40; ++i) falling.push_back(400 - 10.0 * i);
    ForecastArgs args = weekly(falling, 20);
    args.n_bc_windows = 0;
    const auto y = forecast_y(args);
    EXPECT_GT(y.front(), 0.0);
    EXPECT_EQ(y.back(), 0.0);
    EXPECT_FALSE(std::signbit(y.back()));

    const double nan = std::nan("");
    // An all-NaN history must give an all-NaN forecast rather than an error.
    for (const auto& v : forecast_y(weekly({nan, nan, nan}, 3))) EXPECT_TRUE(std::isnan(v));
}

TEST(ChronosAdapter, NumericArgumentsAreConverted) {
    ForecastArgs args = weekly(growth(30, 10, 0.0));
    args.horizon = 3.0;
    // Only the row count is checked: the double horizon 3.0 must yield three rows.
    args.n_bc_windows = 0.9;  // truncated to 0
    args.price_series = std::vector<double>(30, 1.0);
    args.future_price = 5;
    EXPECT_EQ(ChronosAdapter().fit_and_forecast(args).first.rows(), 3u);
}

TEST(ChronosAdapter, PriceCovariateIsFilledAndUsedOnlyWithBothParts) {
    // demand falls with the (log) price: log y = 6 - 1.5 * price
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 0.05);
    std::vector<double> price, y;
    for (int i = 0; i < 80; ++i) {
        // The price stays between −0.2 and 0.4, averaging about 0.1, so the future price 0.5 lies
        // above all of its history.
        price.push_back(0.2 * std::sin(i * 0.7) + 0.1 * (i % 3));
        y.push_back(std::exp(6 - 1.5 * price.back() + noise(rng)));
    }
    ForecastArgs plain = weekly(y, 4);
    plain.n_bc_windows = 0;
    const auto base = forecast_y(plain);

    ForecastArgs priced = plain;
    priced.price_series = price;
    priced.future_price = 0.5;  // dearer than the history: less demand
    const auto with_price = forecast_y(priced);
    // At an average price of 0.1, the generating relation gives about exp(−1.5·0.4) ≈ 0.55 of the
    // base demand; the test asks only for below 0.8.
    EXPECT_LT(with_price[0], base[0] * 0.8);

    // nulls: later ones take the earlier value, leading ones the first later value
    const double nan = std::nan("");
    ForecastArgs holes = priced, filled = priced;
    auto& p = *holes.price_series;
    p[0] = p[1] = nan;
    p[40] = nan;
    p[79] = nan;
    auto& q = *filled.price_series;
    // The filled copy writes the expected fill by hand: index 0 and 1 take index 2, index 40 takes
    // 39, and index 79 takes 78; equal forecasts prove the rule.
    q[0] = q[1] = q[2];
    q[40] = q[39];
    q[79] = q[78];
    EXPECT_EQ(forecast_y(holes), forecast_y(filled));

    struct Case {
        const char* what;
        std::optional<std::vector<double>> series;
        Json future;
    };
    // Each case drops or empties one part; the forecast must then equal the price-free base
    // exactly.
    const std::vector<Case> plain_cases = {
        {"no future price", price, nullptr},
        {"no price series", std::nullopt, 0.5},
        {"all null", std::vector<double>(80, nan), 0.5},
        {"empty", std::vector<double>{}, 0.5},
    };
    for (const auto& c : plain_cases) {
        ForecastArgs args = plain;
        args.price_series = c.series;
        args.future_price = c.future;
        EXPECT_EQ(forecast_y(args), base) << c.what;
    }
}

// Weekly series with yearly seasonality, growth and noise: the adapter must beat the last value.
TEST(ChronosAdapter, BeatsNaiveOnSeasonalSeriesWithTrend) {
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0, 1);
    double model_error = 0, naive_error = 0;
    // Five series differ only in seasonal phase s; each trains on 156 weeks (three years) and
    // tests on the next 13.
    for (int s = 0; s < 5; ++s) {
        std::vector<double> y;
        for (int t = 0; t < 156 + 13; ++t)
            y.push_back((200 + 0.8 * t) * (1 + 0.25 * std::sin(2 * M_PI * t / 52.0 + s)) + 8 * noise(rng));
        const std::vector<double> train(y.begin(), y.end() - 13), test(y.end() - 13, y.end());
        const auto f = forecast_y(weekly(train));
        for (size_t h = 0; h < 13; ++h) {
            model_error += std::fabs(f[h] - test[h]);
            // The naive forecast repeats the last training value at every step.
            naive_error += std::fabs(train.back() - test[h]);
        }
    }
    // Errors are summed over all 65 steps; the model must cut the naive error by at least 30%.
    EXPECT_LT(model_error, 0.7 * naive_error);
}

// A history of the values on consecutive periods of `code`.
ForecastArgs on_periods(const std::vector<double>& y, const std::string& code, int horizon) {
    std::vector<Timestamp> ds;
    // The first label is the end of the period containing 2015-01-01; each later label is the next
    // period end.
    frame::Date label = frame::period_end(frame::Date::parse("2015-01-01"), code);
    for (size_t i = 0; i < y.size(); ++i, label = frame::next_period_end(label, code))
        ds.push_back(Timestamp::from_date(label));
    ForecastArgs args;
    args.data = history(ds, y);
    args.horizon = horizon;
    args.freq = code;
    return args;
}

TEST(ChronosAdapter, ShapedSeriesGiveSaneForecasts) {
    // Each shaped case carries its own values, period code and horizon.
    for (const auto& c : support::shaped::cases())
        support::shaped::expect_sane(c, forecast_y(on_periods(c.y, c.code, c.horizon)));
}

// A twelve-step cycle is a season of monthly data only: quarterly or yearly data do not repeat it.
TEST(ChronosAdapter, SeasonLengthsFollowThePeriodCode) {
    std::vector<double> y;
    // Sixty months of a 12-step wave with amplitude 30 give a peak-to-trough swing of 60.
    for (int t = 0; t < 60; ++t) y.push_back(100 + 30 * std::sin(2 * M_PI * t / 12.0));
    // Peak-to-trough range of a forecast.
    auto swing = [](const std::vector<double>& f) {
        return *std::max_element(f.begin(), f.end()) - *std::min_element(f.begin(), f.end());
    };
    // Monthly data must keep more than 40 of the 60 swing, while quarterly and yearly forecasts
    // must stay within 10.
    EXPECT_GT(swing(forecast_y(on_periods(y, "M", 12))), 40.0);
    for (const char* code : {"Q", "Y"}) EXPECT_LT(swing(forecast_y(on_periods(y, code, 12))), 10.0) << code;
}

}  // namespace
