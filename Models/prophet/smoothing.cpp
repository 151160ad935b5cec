/*
 * Implements the seasonality test, classical decomposition and three exponential-smoothing
 * forecasts over complete series. is_seasonal and decompose rest on the helpers for
 * autocorrelation and the centred moving average. simple_smoothing feeds theta, which adds half
 * the least-squares slope. Both smoothing fits choose their constants by exhaustive grid search on
 * one-step squared error. Every function expects a non-empty series, as mean and back() read at
 * least one value.
 */
#include "Models/prophet/smoothing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace Models::prophet::smoothing {
namespace {

constexpr double kCritical90 = 1.645;  // one-sided 95% quantile of the normal: the 90% two-sided limit
constexpr int kSlopeStart = 4;         // differences that set the first slope of the damped trend

double mean(const std::vector<double>& x) { return std::accumulate(x.begin(), x.end(), 0.0) / x.size(); }

// Each lag is divided by the total sum of squares about the mean, not by a per-lag count. acf[0]
// stays 0, and lags longer than the series stay 0.
std::vector<double> autocorrelations(const std::vector<double>& x, int max_lag) {
    const double m = mean(x);
    double denom = 0.0;
    for (double v : x) denom += (v - m) * (v - m);
    std::vector<double> acf(max_lag + 1, 0.0);
    // The negated test also catches a NaN denominator; a constant series returns all zeros.
    if (!(denom > 0.0)) return acf;
    for (int k = 1; k <= max_lag; ++k) {
        double s = 0.0;
        for (size_t t = k; t < x.size(); ++t) s += (x[t] - m) * (x[t - k] - m);
        acf[k] = s / denom;
    }
    return acf;
}

// Centred moving average of one cycle at position t (a 2 x period average for even periods).
double centred_average(const std::vector<double>& x, size_t t, int period) {
    // Needs t >= half and t + half < size. For period 12 at t = 6 it sums x[0..12], 13 values,
    // takes off half of x[0] and x[12], and divides by 12. An odd period 7 sums x[t-3..t+3] whole.
    const size_t half = period / 2;
    double sum = 0.0;
    for (size_t k = t - half; k <= t + half; ++k) sum += x[k];
    if (period % 2 == 0) sum -= 0.5 * (x[t - half] + x[t + half]);
    return sum / period;
}

struct Fit {
    double slope = 0.0, intercept = 0.0;
};

Fit least_squares_line(const std::vector<double>& x) {
    // Time runs 0..n-1, centred at tm. For n = 1, sxx is 0, so the slope is 0 and the intercept is
    // the value.
    const double n = static_cast<double>(x.size()), tm = (n - 1.0) / 2.0, ym = mean(x);
    double sxx = 0.0, sxy = 0.0;
    for (size_t t = 0; t < x.size(); ++t) {
        sxx += (t - tm) * (t - tm);
        sxy += (t - tm) * (x[t] - ym);
    }
    Fit f;
    f.slope = sxx > 0.0 ? sxy / sxx : 0.0;
    f.intercept = ym - f.slope * tm;
    return f;
}

}  // namespace

bool is_seasonal(const std::vector<double>& x, int period) {
    if (period < 2 || x.size() < static_cast<size_t>(3 * period)) return false;
    const auto acf = autocorrelations(x, period);
    double lower = 1.0;
    // The variance of the lag's estimate is 1 + 2·Σacf² over the lower lags. Example: 36 values,
    // period 12, lower lags all 0: the limit is 1.645·sqrt(1/36) ≈ 0.274.
    for (int k = 1; k < period; ++k) lower += 2.0 * acf[k] * acf[k];
    return std::fabs(acf[period]) > kCritical90 * std::sqrt(lower / x.size());
}

double Season::remove(double v, size_t t) const {
    if (period == 0) return v;
    // t counts from the first value of the decomposed series, so the forecast's steps must
    // continue that count.
    const double s = index[t % period];
    return multiplicative ? v / s : v - s;
}

double Season::apply(double v, size_t t) const {
    if (period == 0) return v;
    const double s = index[t % period];
    return multiplicative ? v * s : v + s;
}

Season decompose(const std::vector<double>& x, int period) {
    Season s;
    s.period = period;
    s.multiplicative = std::all_of(x.begin(), x.end(), [](double v) { return v > 0.0; });
    std::vector<double> sum(period, 0.0);
    std::vector<int> count(period, 0);
    const size_t half = period / 2;
    // Positions within half a cycle of either end get no ratio. A position left with no count
    // falls back to the neutral index, 1 or 0.
    for (size_t t = half; t + half < x.size(); ++t) {
        const double cma = centred_average(x, t, period);
        sum[t % period] += s.multiplicative ? x[t] / cma : x[t] - cma;
        ++count[t % period];
    }
    s.index.resize(period);
    for (int j = 0; j < period; ++j) s.index[j] = count[j] ? sum[j] / count[j] : (s.multiplicative ? 1.0 : 0.0);
    const double m = mean(s.index);
    for (double& v : s.index) v = s.multiplicative ? v / m : v - m;
    return s;
}

Level simple_smoothing(const std::vector<double>& x) {
    Level best{x.back(), 1.0};
    double best_sse = std::numeric_limits<double>::infinity();
    // Alpha runs 0.02..1.00 in 50 steps. The strict < keeps the smallest alpha on ties, so a
    // constant series gets 0.02.
    for (int i = 1; i <= 50; ++i) {
        const double alpha = i / 50.0;
        double level = x[0], sse = 0.0;
        for (size_t t = 1; t < x.size(); ++t) {
            const double e = x[t] - level;
            sse += e * e;
            level += alpha * e;
        }
        if (sse < best_sse) {
            best_sse = sse;
            best = {level, alpha};
        }
    }
    return best;
}

double DampedTrend::at(int step) const {
    double damped = 0.0, factor = 1.0;
    // Sums phi + phi² + … + phi^step; a step below 1 returns the level. For phi 0.9 and step 2:
    // 0.9 + 0.81 = 1.71.
    for (int k = 1; k <= step; ++k) damped += (factor *= phi);
    return level + slope * damped;
}

DampedTrend damped_trend(const std::vector<double>& x) {
    static const double alphas[] = {0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0};
    static const double beta_shares[] = {0.01, 0.1, 0.3, 0.6};  // beta as a share of alpha
    static const double phis[] = {0.8, 0.85, 0.9, 0.95, 0.98};
    // With 10 values the first slope is (x[4] - x[0]) / 4; a single value gives 0.
    const size_t first = std::min<size_t>(kSlopeStart, x.size() - 1);
    const double slope0 = first > 0 ? (x[first] - x[0]) / first : 0.0;
    DampedTrend best{x.back(), 0.0, phis[0]};
    double best_sse = std::numeric_limits<double>::infinity();
    // 11 × 4 × 5 = 220 combinations; ties keep the earliest.
    for (double alpha : alphas)
        for (double share : beta_shares)
            for (double phi : phis) {
                const double beta = alpha * share;
                double level = x[0], slope = slope0, sse = 0.0;
                for (size_t t = 1; t < x.size(); ++t) {
                    const double e = x[t] - (level + phi * slope);
                    sse += e * e;
                    level += phi * slope + alpha * e;
                    slope = phi * slope + beta * e;
                }
                if (sse < best_sse) {
                    best_sse = sse;
                    best = {level, slope, phi};
                }
            }
    return best;
}

std::vector<double> theta(const std::vector<double>& x, int horizon) {
    const Level ses = simple_smoothing(x);
    const double drift = 0.5 * least_squares_line(x).slope;
    // start = (1 - (1-alpha)^n) / alpha. For alpha 1 it is 1, so step 1 is level + drift.
    const double start = 1.0 / ses.alpha - std::pow(1.0 - ses.alpha, static_cast<double>(x.size())) / ses.alpha;
    std::vector<double> f(horizon);
    for (int h = 1; h <= horizon; ++h) f[h - 1] = ses.level + drift * ((h - 1) + start);
    return f;
}

}  // namespace Models::prophet::smoothing
