// Classical building blocks of the tuned model: the autocorrelation test for seasonality, classical
// decomposition, and exponential-smoothing forecasts (simple, damped trend, Theta).
// Works on complete, equally spaced series (no missing values); it knows nothing of periods codes or parameters.
#pragma once

#include <cstddef>
#include <vector>

namespace Models::prophet::smoothing {

// True when the autocorrelation at lag `period` exceeds its 90% limit, with the variance of the
// lags below it taken into account. Needs at least three full cycles; shorter series and periods
// below 2 are never seasonal.
bool is_seasonal(const std::vector<double>& x, int period);

// Seasonal indices of classical decomposition against the centred moving average, one per
// position modulo `period` (position 0 is the series' first value). Multiplicative (mean 1) when
// every value is positive, additive (mean 0) otherwise.
struct Season {
    int period = 0;  // 0: no season
    bool multiplicative = true;
    std::vector<double> index;
    double remove(double v, std::size_t t) const;
    double apply(double v, std::size_t t) const;
};
Season decompose(const std::vector<double>& x, int period);

// Simple exponential smoothing with the smoothing constant of least one-step squared error:
// the final level and the constant.
struct Level {
    double level = 0.0;
    double alpha = 1.0;
};
Level simple_smoothing(const std::vector<double>& x);

// Additive damped trend (Holt's method with damping) with smoothing constants and damping factor
// of least one-step squared error; the damping keeps the trend from running on.
struct DampedTrend {
    double level = 0.0, slope = 0.0, phi = 0.9;
    double at(int step) const;  // forecast `step` >= 1 periods ahead
};
DampedTrend damped_trend(const std::vector<double>& x);

// The Theta method: simple exponential smoothing plus half the slope of the least-squares line.
std::vector<double> theta(const std::vector<double>& x, int horizon);

}  // namespace Models::prophet::smoothing
