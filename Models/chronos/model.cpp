// The forecaster is a damped-trend, seasonal simple exponential smoother that fits nothing ahead of
// time: every call estimates what it needs from the series it is given.
//
//  * Seasonality: the season lengths the caller names (by default 52, 12, 7 and 4) are tried once
//    two full seasons exist. A length is taken when the autocorrelation at that lag (of the series
//    less its straight line) is significant (90%), a local peak (within 0.05) and at least 0.5
//    above the autocorrelation at half that lag; the strongest wins. The season is removed by classical decomposition,
//    multiplicative when every value is positive, additive otherwise.
//  * De-trending: a least-squares line over the last `trend_window` finite values, fitted on the
//    seasonally adjusted values when the series has a season. Before the window the line is held
//    flat at its first value, so older history is not bent by a line never fitted there. The slope
//    carried into the forecast is shrunk by its significance against the window's step-to-step
//    noise (a random walk's chance slope is mostly dropped) and damped by 0.9 per step.
//  * Level: simple exponential smoothing of the seasonally adjusted series, with the smoothing
//    constant chosen from a fixed grid by the in-sample one-step squared error.
//  * Price covariate: the covariate is used as given (it already carries its transform). The log of
//    the positive series values is regressed on it by least squares over the pairs aligned by their
//    ends; when the slope's |t| reaches 2 the forecast step is multiplied by
//    exp(slope * (future covariate - mean of the last four past covariate values)), bounded to
//    [1/2, 2]. Otherwise the covariate changes nothing.
//  * Intermittent demand (a series whose periods without demand make its average inter-demand
//    interval reach 1.32): no season and no slope, the line is held flat at the recent mean, and
//    the forecast is the expected demand per period of the shared intermittent-demand method, the
//    same at every step. A seasonal index or a level smoothed through the zeros would follow the
//    last few periods, and a series that ends in a week without demand would be forecast at 0.
//  * Bias factor: back-test windows of trend_window / 4 steps (at least 1) ending at the end of the
//    history, each forecast by the whole chain (de-trend, predict, re-trend, clip). Only when every
//    window (at least three) erred to the same side, the ratio of the actual total to the forecast
//    total, bounded to [0.85, 1.15]; otherwise the series gets no factor.
#include "Models/chronos/model.hpp"

#include "Models/intermittent/intermittent.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>

namespace Models::chronos::model {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTrendDamping = 0.9;
constexpr double kDriftSignificance = 2.0;
constexpr int kPriceReferenceSteps = 4;
constexpr double kSeasonMinSwing = 0.5;
constexpr double kPeakTolerance = 0.05;  // sampling noise allowed against the neighbouring lags

std::atomic<int> g_loads{0};
std::atomic<bool> g_fail_next_load{false};

struct Line {
    double intercept = kNaN;
    double slope = 0.0;
    double drift = 0.0;  // slope carried on into the forecast
    size_t start = 0;    // index where the fitted part begins
    double at(size_t t) const { return intercept + slope * static_cast<double>(std::max(t, start)); }
};

std::vector<size_t> finite_indices(const std::vector<double>& v) {
    std::vector<size_t> idx;
    for (size_t i = 0; i < v.size(); ++i)
        if (std::isfinite(v[i])) idx.push_back(i);
    return idx;
}

// Least squares of y on x; returns slope, intercept and the slope's t statistic (0 when undefined).
struct Fit {
    double slope = 0.0, intercept = 0.0, t = 0.0;
};
Fit least_squares(const std::vector<double>& x, const std::vector<double>& y) {
    const double n = static_cast<double>(x.size());
    Fit fit;
    if (x.empty()) return fit;
    const double mx = std::accumulate(x.begin(), x.end(), 0.0) / n;
    const double my = std::accumulate(y.begin(), y.end(), 0.0) / n;
    double sxx = 0, sxy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sxx += (x[i] - mx) * (x[i] - mx);
        sxy += (x[i] - mx) * (y[i] - my);
    }
    fit.intercept = my;
    if (sxx <= 0) return fit;
    fit.slope = sxy / sxx;
    fit.intercept = my - fit.slope * mx;
    if (x.size() > 2) {
        double sse = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            const double r = y[i] - fit.intercept - fit.slope * x[i];
            sse += r * r;
        }
        const double se = std::sqrt(sse / (n - 2) / sxx);
        fit.t = se > 0 ? fit.slope / se : (fit.slope != 0 ? std::numeric_limits<double>::infinity() : 0);
    }
    return fit;
}

// The series from its first finite value on, with later gaps carried forward.
std::vector<double> clean_series(const std::vector<double>& x) {
    std::vector<double> out;
    for (double v : x) {
        if (std::isfinite(v))
            out.push_back(v);
        else if (!out.empty())
            out.push_back(out.back());
    }
    return out;
}

std::vector<double> autocorrelations(const std::vector<double>& x, int max_lag) {
    const size_t n = x.size();
    const double mean = std::accumulate(x.begin(), x.end(), 0.0) / static_cast<double>(n);
    double denom = 0;
    for (double v : x) denom += (v - mean) * (v - mean);
    std::vector<double> acf(static_cast<size_t>(max_lag) + 1, 0.0);
    if (denom <= 0) return acf;
    acf[0] = 1.0;
    for (int k = 1; k <= max_lag && static_cast<size_t>(k) < n; ++k) {
        double s = 0;
        for (size_t t = static_cast<size_t>(k); t < n; ++t) s += (x[t] - mean) * (x[t - k] - mean);
        acf[static_cast<size_t>(k)] = s / denom;
    }
    return acf;
}

// The series less its least-squares line, so that a trend does not hide the seasonal swing.
std::vector<double> without_line(const std::vector<double>& y) {
    std::vector<double> t(y.size());
    std::iota(t.begin(), t.end(), 0.0);
    const Fit fit = least_squares(t, y);
    std::vector<double> out(y.size());
    for (size_t i = 0; i < y.size(); ++i) out[i] = y[i] - fit.intercept - fit.slope * t[i];
    return out;
}

// The season length to adjust for, or 0 when the series shows none. A length m counts when the
// autocorrelation at lag m is significant, a local peak (within sampling noise), and well above the one at lag m/2
// (where a seasonal series has its trough, while a persistent or trending series only decays).
int detect_season(const std::vector<double>& series, const SeasonLengths& lengths) {
    const std::vector<double> x = without_line(series);
    int best = 0;
    double best_acf = 0;
    const double limit = 1.645 / std::sqrt(static_cast<double>(x.size()));
    for (int m : lengths) {
        if (m < 2) continue;
        if (x.size() < static_cast<size_t>(2 * m) + 1) continue;
        const auto acf = autocorrelations(x, m + 1);
        const bool peak = acf[m] + kPeakTolerance >= std::max(acf[m - 1], acf[m + 1]);
        const bool above_trough = acf[m] - acf[m / 2] >= kSeasonMinSwing;
        if (acf[m] > limit && peak && above_trough && acf[m] > best_acf) {
            best = m;
            best_acf = acf[m];
        }
    }
    return best;
}

struct Seasonal {
    int period = 0;
    bool multiplicative = true;
    std::vector<double> index;  // one per position modulo period
    double apply(double level, size_t t) const {
        if (period == 0) return level;
        const double s = index[t % static_cast<size_t>(period)];
        return multiplicative ? level * s : level + s;
    }
    double remove(double v, size_t t) const {
        if (period == 0) return v;
        const double s = index[t % static_cast<size_t>(period)];
        return multiplicative ? v / s : v - s;
    }
};

// Classical decomposition: seasonal indices from the series against its centred moving average.
Seasonal decompose(const std::vector<double>& x, int m) {
    Seasonal s;
    s.period = m;
    s.multiplicative = std::all_of(x.begin(), x.end(), [](double v) { return v > 0; });
    const size_t n = x.size(), half = static_cast<size_t>(m / 2);
    std::vector<double> sum(static_cast<size_t>(m), 0.0);
    std::vector<int> count(static_cast<size_t>(m), 0);
    for (size_t t = half; t + half < n; ++t) {
        double cma = 0;
        if (m % 2 == 0) {
            for (size_t k = t - half; k <= t + half; ++k) cma += x[k];
            cma = (cma - 0.5 * x[t - half] - 0.5 * x[t + half]) / m;
        } else {
            for (size_t k = t - half; k <= t + half; ++k) cma += x[k];
            cma /= m;
        }
        const double r = s.multiplicative ? x[t] / cma : x[t] - cma;
        sum[t % static_cast<size_t>(m)] += r;
        ++count[t % static_cast<size_t>(m)];
    }
    s.index.resize(static_cast<size_t>(m));
    for (size_t j = 0; j < s.index.size(); ++j)
        s.index[j] = count[j] ? sum[j] / count[j] : (s.multiplicative ? 1.0 : 0.0);
    const double mean = std::accumulate(s.index.begin(), s.index.end(), 0.0) / m;
    for (double& v : s.index) v = s.multiplicative ? v / mean : v - mean;
    return s;
}

// The slope carried into the forecast: the fitted slope shrunk toward 0 by how little it stands
// out against the step-to-step noise of the window, so a random walk's chance slope is mostly
// dropped while a steady trend keeps nearly all of its slope.
double shrunk_drift(double slope, const std::vector<double>& y) {
    if (y.size() < 3 || slope == 0.0) return 0.0;
    std::vector<double> diffs;
    for (size_t i = 1; i < y.size(); ++i) diffs.push_back(y[i] - y[i - 1]);
    const double mean = std::accumulate(diffs.begin(), diffs.end(), 0.0) / diffs.size();
    double ss = 0;
    for (double d : diffs) ss += (d - mean) * (d - mean);
    const double se = std::sqrt(ss / (diffs.size() - 1) / diffs.size());
    const double ratio = kDriftSignificance * se / std::fabs(slope);
    return slope * std::max(0.0, 1.0 - ratio * ratio);
}

// The season of the series from its first finite value on (none when it shows no season).
Seasonal season_of(const std::vector<double>& values, const SeasonLengths& lengths) {
    const auto x = clean_series(values);
    const int m = detect_season(x, lengths);
    return m > 0 ? decompose(x, m) : Seasonal{};
}

// The line fitted on the last `window` finite values, seasonally adjusted when the series shows a
// season; a window of fewer than three values gives a flat line at their mean.
Line fit_trend(const std::vector<double>& values, int window, const SeasonLengths& lengths, double* recent_mean) {
    auto idx = finite_indices(values);
    const size_t take = std::min(idx.size(), static_cast<size_t>(std::max(window, 1)));
    Line line;
    *recent_mean = kNaN;
    if (take == 0) return line;
    const Seasonal seasonal = season_of(values, lengths);
    std::vector<double> x, y, raw;
    for (size_t k = idx.size() - take; k < idx.size(); ++k) {
        x.push_back(static_cast<double>(idx[k]));
        y.push_back(seasonal.remove(values[idx[k]], idx[k] - idx[0]));
        raw.push_back(values[idx[k]]);
    }
    *recent_mean = std::accumulate(raw.begin(), raw.end(), 0.0) / static_cast<double>(raw.size());
    line.start = idx[idx.size() - take];
    if (intermittent::is_intermittent(values)) {
        line.intercept = *recent_mean;
        return line;
    }
    if (take < 3) {
        line.intercept = std::accumulate(y.begin(), y.end(), 0.0) / static_cast<double>(y.size());
        return line;
    }
    const Fit fit = least_squares(x, y);
    line.intercept = fit.intercept;
    line.slope = fit.slope;
    line.drift = shrunk_drift(fit.slope, y);
    return line;
}

// Final level of simple exponential smoothing with the grid constant of least one-step error.
double smoothed_level(const Model& model, const std::vector<double>& d) {
    double best_sse = std::numeric_limits<double>::infinity(), best_level = d.back();
    for (double alpha : model.alpha_grid) {
        double level = d[0], sse = 0;
        for (size_t t = 1; t < d.size(); ++t) {
            const double e = d[t] - level;
            sse += e * e;
            level += alpha * e;
        }
        if (sse < best_sse) {
            best_sse = sse;
            best_level = level;
        }
    }
    return best_level;
}

// Whether a series handed to the prediction is an intermittent history. The de-trending leaves such
// a history as it is, its empty periods exact zeros; a de-trended smooth series can dip to or
// below zero as often, but its values are differences of fitted numbers and not exactly 0.
bool intermittent_history(const std::vector<double>& x) {
    return intermittent::is_intermittent(x) && std::any_of(x.begin(), x.end(), [](double v) { return v == 0.0; });
}

std::vector<double> forecast_one(const Model& model, const std::vector<double>& series, int horizon,
                                 const SeasonLengths& lengths) {
    const size_t h = static_cast<size_t>(std::max(horizon, 0));
    const auto x = clean_series(series);
    if (x.empty()) return std::vector<double>(h, kNaN);
    if (intermittent_history(x)) return std::vector<double>(h, intermittent::expected_demand(x));
    const int m = detect_season(x, lengths);
    Seasonal seasonal;
    if (m > 0) seasonal = decompose(x, m);
    std::vector<double> d(x.size());
    for (size_t t = 0; t < x.size(); ++t) d[t] = seasonal.remove(x[t], t);
    const double level = smoothed_level(model, d);
    std::vector<double> out(h);
    for (size_t k = 0; k < h; ++k) out[k] = seasonal.apply(level, x.size() + k);
    return out;
}

// exp(slope) per unit of covariate, or nothing usable (slope 0) when the fit is weak.
double price_slope(const Model& model, const std::vector<double>& series, const std::vector<double>& past,
                   double* reference) {
    const size_t pairs = std::min(series.size(), past.size());
    std::vector<double> x, y, recent;
    for (size_t k = 0; k < pairs; ++k) {
        const double p = past[past.size() - 1 - k];
        const double v = series[series.size() - 1 - k];
        if (std::isfinite(p) && static_cast<int>(recent.size()) < kPriceReferenceSteps) recent.push_back(p);
        if (std::isfinite(p) && std::isfinite(v) && v > 0) {
            x.push_back(p);
            y.push_back(std::log(v));
        }
    }
    *reference = recent.empty() ? kNaN : std::accumulate(recent.begin(), recent.end(), 0.0) / recent.size();
    if (static_cast<int>(x.size()) < model.price_min_pairs) return 0.0;
    const Fit fit = least_squares(x, y);
    return std::fabs(fit.t) >= model.price_min_t ? fit.slope : 0.0;
}

void check_model(const ModelPtr& model) {
    if (!model) throw std::invalid_argument("the forecasting model is not loaded");
}

// The back-test windows of one series: per window, the actual and the forecast total.
std::vector<std::pair<double, double>> window_totals(const Model& model, const std::vector<double>& values,
                                                     int n_windows, int trend_window, const SeasonLengths& lengths) {
    const size_t step = static_cast<size_t>(std::max(1, trend_window / 4));
    std::vector<std::pair<double, double>> totals;
    for (int w = 1; w <= n_windows && static_cast<size_t>(w) * step < values.size(); ++w) {
        const size_t cut = values.size() - static_cast<size_t>(w) * step;
        const std::vector<double> train(values.begin(), values.begin() + cut);
        if (static_cast<int>(finite_indices(train).size()) < model.bias_min_train) break;
        auto [detrended, trend_at_h, recent_mean] = detrend_series(train, trend_window, lengths);
        const auto raw = forecast_one(model, detrended, static_cast<int>(step), lengths);
        double actual_sum = 0, forecast_sum = 0;
        for (size_t k = 0; k < step; ++k) {
            const double pred = std::max(retrend(raw[k], recent_mean, trend_at_h(static_cast<int>(k) + 1)), 0.0);
            const double actual = values[cut + k];
            if (!std::isfinite(pred) || !std::isfinite(actual)) continue;
            actual_sum += actual;
            forecast_sum += pred;
        }
        if (forecast_sum > 0) totals.emplace_back(actual_sum, forecast_sum);
    }
    return totals;
}

// A factor only when every window erred to the same side (at least the minimum number of
// windows); otherwise the misses look like noise and the series gets no factor.
std::optional<double> bias_factor(const Model& model, const std::vector<std::pair<double, double>>& totals) {
    if (static_cast<int>(totals.size()) < model.bias_min_windows) return std::nullopt;
    int over = 0, under = 0;
    double actual = 0, forecast = 0;
    for (const auto& [a, f] : totals) {
        over += a > f;
        under += a < f;
        actual += a;
        forecast += f;
    }
    const int n = static_cast<int>(totals.size());
    if (over != n && under != n) return std::nullopt;
    return std::clamp(actual / forecast, model.bias_low, model.bias_high);
}

}  // namespace

ModelPtr load_model(const std::string& device) {
    if (g_fail_next_load.exchange(false)) throw std::runtime_error("model load failed");
    auto model = std::make_shared<Model>();
    model->device = device;
    for (int i = 1; i <= 50; ++i) model->alpha_grid.push_back(i / 50.0);
    ++g_loads;
    return model;
}

std::tuple<std::vector<double>, std::function<double(int)>, double> detrend_series(
    const std::vector<double>& values, int trend_window, const SeasonLengths& season_lengths) {
    double recent_mean = kNaN;
    const Line line = fit_trend(values, trend_window, season_lengths, &recent_mean);
    std::vector<double> detrended(values.size());
    for (size_t t = 0; t < values.size(); ++t) detrended[t] = values[t] - line.at(t) + recent_mean;
    const double end = values.empty() ? kNaN : line.at(values.size() - 1);
    const double slope = line.drift;
    auto trend_at_h = [end, slope](int h) {
        double damped = 0, factor = 1;
        for (int k = 1; k <= h; ++k) {
            factor *= kTrendDamping;
            damped += factor;
        }
        return end + slope * damped;
    };
    return {std::move(detrended), std::function<double(int)>(trend_at_h), recent_mean};
}

double retrend(double raw, double recent_mean, double trend_val) { return raw - recent_mean + trend_val; }

std::vector<std::vector<double>> batch_predict(const ModelPtr& model, const std::vector<std::vector<double>>& series,
                                               int prediction_length, const SeasonLengths& season_lengths) {
    check_model(model);
    std::vector<std::vector<double>> out;
    out.reserve(series.size());
    for (const auto& s : series) out.push_back(forecast_one(*model, s, prediction_length, season_lengths));
    return out;
}

std::vector<std::vector<double>> batch_predict_with_price(const ModelPtr& model,
                                                          const std::vector<std::vector<double>>& series,
                                                          const std::vector<std::vector<double>>& past_prices,
                                                          const std::vector<std::vector<double>>& future_prices,
                                                          int prediction_length, const SeasonLengths& season_lengths) {
    check_model(model);
    if (past_prices.size() != series.size() || future_prices.size() != series.size())
        throw std::invalid_argument(
            "batch_predict_with_price: one past and one future price "
            "series are needed per series");
    auto out = batch_predict(model, series, prediction_length, season_lengths);
    for (size_t i = 0; i < series.size(); ++i) {
        double reference = kNaN;
        const double slope = price_slope(*model, series[i], past_prices[i], &reference);
        if (slope == 0.0) continue;
        const auto& future = future_prices[i];
        for (size_t k = 0; k < out[i].size() && k < future.size(); ++k) {
            if (!std::isfinite(future[k])) continue;
            const double effect =
                std::clamp(slope * (future[k] - reference), -model->price_max_log_effect, model->price_max_log_effect);
            out[i][k] *= std::exp(effect);
        }
    }
    return out;
}

std::map<std::string, double> estimate_bias_factors(const std::map<std::string, std::vector<double>>& series,
                                                    const ModelPtr& model, int n_windows, int trend_window,
                                                    const SeasonLengths& season_lengths) {
    check_model(model);
    std::map<std::string, double> factors;
    for (const auto& [name, values] : series)
        if (auto f = bias_factor(*model, window_totals(*model, values, n_windows, trend_window, season_lengths)))
            factors[name] = *f;
    return factors;
}

int load_count() { return g_loads.load(); }

void fail_next_load() { g_fail_next_load = true; }

}  // namespace Models::chronos::model
