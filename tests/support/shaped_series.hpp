// Shaped histories that every forecasting model must survive, and the properties its forecast of
// each must keep: finite, never below zero, within a sane band around the history and, where the
// history ends on a clear level, starting near its last observation.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace support::shaped {

struct Case {
    std::string name;
    std::string code;  // period code
    std::vector<double> y;
    int horizon;
    bool anchored;  // the forecast must start near the last observation
};

inline std::vector<double> join(std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline std::vector<double> line(int n, double from, double step) {
    std::vector<double> y(n);
    for (int i = 0; i < n; ++i) y[i] = from + step * i;
    return y;
}

// Mostly zero weeks with an occasional order.
inline std::vector<double> intermittent(int n) {
    std::vector<double> y(n, 0.0);
    for (int i = 3; i < n; i += 7 + i % 5) y[i] = 4.0 + i % 9;
    return y;
}

inline std::vector<Case> cases() {
    return {
        {"flat", "W-Fri", std::vector<double>(60, 25.0), 13, true},
        {"zeros", "M", std::vector<double>(40, 0.0), 12, true},
        {"single value", "Q", {42.0}, 4, true},
        {"steep decline", "M", join(std::vector<double>(24, 500.0), line(12, 460.0, -40.0)), 12, true},
        {"level shift", "W-Fri", join(std::vector<double>(150, 100.0), std::vector<double>(10, 300.0)), 13, true},
        {"short yearly", "Y", {120.0, 135.0, 128.0, 140.0}, 5, true},
        {"intermittent weekly", "W-Fri", intermittent(160), 13, false},
    };
}

inline void expect_sane(const Case& c, const std::vector<double>& f) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(f.size(), static_cast<size_t>(c.horizon));
    const double lo = *std::min_element(c.y.begin(), c.y.end()), hi = *std::max_element(c.y.begin(), c.y.end());
    const double range = hi - lo, slack = 1e-6 * std::max(1.0, std::fabs(hi));
    for (double v : f) {
        ASSERT_TRUE(std::isfinite(v));
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, hi + range + slack);
    }
    if (c.anchored) {
        EXPECT_NEAR(f.front(), c.y.back(), 0.2 * range + slack) << "the forecast leaves the last observations";
    }
}

}  // namespace support::shaped
