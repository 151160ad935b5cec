// Weekly training frames for the generator tests: a seasonal series with trend and noise, and
// frames built from plain values ending on a given Friday.
#pragma once

#include "frame/frame.hpp"

#include <cmath>
#include <random>
#include <vector>

namespace gentest {

constexpr double kPi = 3.14159265358979323846;

// Level 400, trend 1.2 a week, a yearly cycle of amplitude 150 and Gaussian noise.
inline std::vector<double> seasonal_weeks(int n, double noise, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> eps(0.0, noise);
    std::vector<double> y(n);
    for (int i = 0; i < n; ++i) y[i] = 400.0 + 1.2 * i + 150.0 * std::sin(2 * kPi * i / 52.1775) + eps(rng);
    return y;
}

// Weekly rows of `y`, the last dated on `last_friday`.
inline frame::Frame weeks_ending(const std::vector<double>& y, frame::Date last_friday) {
    std::vector<frame::Timestamp> ds;
    for (size_t i = 0; i < y.size(); ++i)
        ds.push_back(frame::Timestamp::from_date(last_friday.add_days(-7 * int(y.size() - 1 - i))));
    return frame::make_frame({{"ds", frame::Column::timestamps(ds)}, {"y", frame::Column::floats(y)}});
}

}  // namespace gentest
