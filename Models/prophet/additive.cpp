#include "Models/prophet/additive.hpp"

#include "Models/intermittent/intermittent.hpp"
#include "Models/prophet/smoothing.hpp"

#include <Eigen/Dense>

#include "frame/frame.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Models::prophet::additive {
namespace {

using json = nlohmann::ordered_json;
using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr const char* kForm = "blend";  // the current form of the parameter mapping
constexpr int kMinObservations = 8;     // below this the last value is repeated
constexpr int kMaxChangepoints = 30;
constexpr int kPointsPerChangepoint = 2;
constexpr int kIrlsIterations = 10;
constexpr double kTrendPriorScale = 5.0;
constexpr double kRegressorPriorScale = 10.0;
constexpr double kLaplaceFloor = 1e-4;
constexpr double kDefaultChangepointScale = 0.05;
constexpr int kValidationOrigins = 5;
constexpr int kMembers = 5;  // best validated configurations averaged

// Season length tested, fit windows (most recent steps) searched and the history used, per
// period code. A year is 52.18 weeks, so a 52-week season drifts against the calendar by more
// than a week every six years: weekly data are modelled on their last five years only.
struct Calendar {
    int season = 0;
    std::vector<int> windows;
    int history = 0;  // most recent steps modelled, 0 for all
};

Calendar calendar_for(const std::string& code) {
    switch (frame::parse_period(code)) {
        case frame::Period::Week:
            return {52, {104, 156, 260}, 260};
        case frame::Period::Month:
            return {12, {36, 60, 120}};
        case frame::Period::Quarter:
            return {4, {16, 24, 40}};
        case frame::Period::Year:
            return {0, {10, 20, 40}};
        case frame::Period::Day:
            break;
    }
    return {7, {91, 365, 760}};
}

// One configuration of the piecewise-linear trend.
struct Member {
    int window = 0;                                             // most recent steps fitted, 0 for all
    double changepoint_prior_scale = kDefaultChangepointScale;  // Laplace scale of the slope changes
    double trend_damping = 0.9;                                 // factor applied to the slope at each step ahead
};

bool observed(double v) { return std::isfinite(v); }

// The history prepared for every component: from its first observed value on, seasonally
// adjusted when the autocorrelation test finds the calendar's season; `filled` carries the last
// observed value over gaps, `adjusted` keeps them missing.
struct Series {
    size_t start = 0;              // index of the first observed value
    smoothing::Season season;      // position 0 is `start`
    std::vector<double> adjusted;  // whole history, missing before `start` and in gaps
    std::vector<double> filled;    // from `start` on, gaps carried forward
    std::vector<double> price;     // over history and horizon; empty when no price regressor is used
    bool non_negative = true;      // no value of the whole history below zero
};

Series prepare(const std::vector<double>& y, const Calendar& cal, std::vector<double> price) {
    Series s;
    s.start = std::find_if(y.begin(), y.end(), observed) - y.begin();
    for (size_t i = s.start; i < y.size(); ++i) s.filled.push_back(observed(y[i]) ? y[i] : s.filled.back());
    if (smoothing::is_seasonal(s.filled, cal.season)) {
        s.season = smoothing::decompose(s.filled, cal.season);
        for (size_t t = 0; t < s.filled.size(); ++t) s.filled[t] = s.season.remove(s.filled[t], t);
    }
    s.adjusted.assign(y.size(), NAN);
    for (size_t i = s.start; i < y.size(); ++i)
        if (observed(y[i])) s.adjusted[i] = s.season.remove(y[i], i - s.start);
    s.price = std::move(price);
    return s;
}

// Design matrices of one fit: observed rows of the window and the rows of the horizon.
struct Design {
    MatrixXd X;
    VectorXd target;
    MatrixXd future;
    std::vector<double> changepoints;  // in scaled time, window start 0, last point 1
    int n_changepoints = 0;
    int price_col = -1;
    double price_mean = 0.0, price_sd = 1.0;  // standardisation of the price column
    double scale = 1.0;
    double dt = 1.0;  // one step in scaled time
};

// Half the mean squared step of a series: the noise variance the first iteration assumes.
double initial_noise(const VectorXd& v) {
    double diffs = 0.0;
    for (Eigen::Index i = 1; i < v.size(); ++i) diffs += (v(i) - v(i - 1)) * (v(i) - v(i - 1));
    return std::max(0.5 * diffs / std::max<Eigen::Index>(1, v.size() - 1), 1e-10);
}

std::vector<int> observed_positions(const std::vector<double>& y, int start, int end) {
    std::vector<int> rows;
    for (int i = start; i < end; ++i)
        if (observed(y[i])) rows.push_back(i);
    return rows;
}

int window_start(int end, int window) { return window > 0 && end > window ? end - window : 0; }

struct Standardiser {
    double mean = 0.0, sd = 0.0;
};

Standardiser standardise(const std::vector<double>& v, const std::vector<int>& rows) {
    Standardiser s;
    for (int i : rows) s.mean += v[i];
    s.mean /= rows.size();
    for (int i : rows) s.sd += (v[i] - s.mean) * (v[i] - s.mean);
    s.sd = std::sqrt(s.sd / rows.size());
    return s;
}

Design build_design(const Series& s, int end, int window, int h) {
    const std::vector<double>& y = s.adjusted;
    Design d;
    int start = window_start(end, window);
    std::vector<int> rows = observed_positions(y, start, end);
    double denom = std::max(1, end - 1 - start);
    d.dt = 1.0 / denom;
    d.scale = 0.0;
    for (int i : rows) d.scale = std::max(d.scale, std::fabs(y[i]));
    if (!(d.scale > 0.0)) d.scale = 1.0;

    d.n_changepoints = std::clamp(static_cast<int>(rows.size()) / kPointsPerChangepoint, 0, kMaxChangepoints);
    for (int j = 1; j <= d.n_changepoints; ++j)
        d.changepoints.push_back(static_cast<double>(j) / (d.n_changepoints + 1));
    Standardiser price;
    if (!s.price.empty()) {
        price = standardise(s.price, rows);
        if (price.sd > 1e-12 * (std::fabs(price.mean) + 1.0)) d.price_col = 2 + d.n_changepoints;
        d.price_mean = price.mean;
        d.price_sd = price.sd;
    }
    int cols = 2 + d.n_changepoints + (d.price_col >= 0 ? 1 : 0);

    Eigen::RowVectorXd row(cols);
    auto fill_row = [&](int index) -> const Eigen::RowVectorXd& {
        double t = (index - start) * d.dt;
        row(0) = 1.0;
        row(1) = t;
        for (int j = 0; j < d.n_changepoints; ++j) row(2 + j) = std::max(0.0, t - d.changepoints[j]);
        if (d.price_col >= 0) row(d.price_col) = (s.price[index] - d.price_mean) / d.price_sd;
        return row;
    };
    d.X.resize(rows.size(), cols);
    d.target.resize(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        d.X.row(r) = fill_row(rows[r]);
        d.target(r) = y[rows[r]] / d.scale;
    }
    d.future.resize(h, cols);
    for (int k = 0; k < h; ++k) d.future.row(k) = fill_row(end + k);
    return d;
}

// Prior precisions (inverse variances) of the Gaussian coefficients; changepoints are set per iteration.
VectorXd base_precision(const Design& d) {
    VectorXd p = VectorXd::Zero(d.X.cols());
    p(0) = p(1) = 1.0 / (kTrendPriorScale * kTrendPriorScale);
    if (d.price_col >= 0) p(d.price_col) = 1.0 / (kRegressorPriorScale * kRegressorPriorScale);
    return p;
}

// Sufficient statistics of the least-squares problem; the priors only change the diagonal.
struct Normal {
    MatrixXd gram;
    VectorXd rhs;
    double yy = 0.0;
    Eigen::Index rows = 0;
    double initial_noise = 1e-2;
};

Normal normal_of(const Design& d) {
    return {d.X.transpose() * d.X, d.X.transpose() * d.target, d.target.squaredNorm(), d.target.size(),
            initial_noise(d.target)};
}

double noise_variance(const Normal& ne, const VectorXd& beta) {
    double rss = ne.yy - 2.0 * beta.dot(ne.rhs) + beta.dot(ne.gram * beta);
    return std::max(rss / std::max<Eigen::Index>(1, ne.rows), 1e-10);
}

// Maximum a posteriori fit with Gaussian priors, Laplace priors on the changepoint slopes
// (iteratively reweighted) and the noise variance estimated jointly.
VectorXd map_solve(const Normal& ne, const Design& d, double tau) {
    VectorXd precision = base_precision(d);
    VectorXd beta = VectorXd::Constant(ne.rhs.size(), tau);
    double sigma2 = ne.initial_noise;
    for (int it = 0; it < kIrlsIterations; ++it) {
        MatrixXd a = ne.gram;
        a.diagonal() += sigma2 * precision;
        for (int j = 0; j < d.n_changepoints; ++j)
            a(2 + j, 2 + j) += sigma2 / (tau * std::max(std::fabs(beta(2 + j)), kLaplaceFloor));
        beta = a.llt().solve(ne.rhs);
        sigma2 = noise_variance(ne, beta);
    }
    return beta;
}

// The fitted trend and its anchor: the in-sample misfit of the latest observations, smoothed
// exponentially, so that the forecast starts from the recent level rather than the line's.
struct Fitted {
    VectorXd beta;
    double anchor = 0.0;
};

Fitted fit(const Design& d, const Normal& ne, double tau) {
    Fitted f{map_solve(ne, d, tau)};
    const VectorXd residual = d.target - d.X * f.beta;
    f.anchor = smoothing::simple_smoothing(std::vector<double>(residual.begin(), residual.end())).level;
    return f;
}

std::vector<double> predict(const Design& d, const Fitted& f, double damping, int h) {
    const VectorXd& beta = f.beta;
    double slope = beta(1), level = beta(0) + beta(1) + f.anchor;
    for (int j = 0; j < d.n_changepoints; ++j) {
        slope += beta(2 + j);
        level += beta(2 + j) * (1.0 - d.changepoints[j]);
    }
    std::vector<double> out(h);
    double damped_steps = 0.0, phi = 1.0;
    for (int k = 0; k < h; ++k) {
        phi *= damping;
        damped_steps += phi;
        double price = d.price_col >= 0 ? d.future(k, d.price_col) * beta(d.price_col) : 0.0;
        out[k] = (level + slope * d.dt * damped_steps + price) * d.scale;
    }
    return out;
}

double last_observed(const std::vector<double>& y, int end) {
    for (int i = end - 1; i >= 0; --i)
        if (observed(y[i])) return y[i];
    return 0.0;
}

bool too_short(const Series& s, int end, int window) {
    return static_cast<int>(observed_positions(s.adjusted, window_start(end, window), end).size()) < kMinObservations;
}

std::vector<double> forecast_member(const Series& s, int end, const Member& m, int h) {
    if (too_short(s, end, m.window)) return std::vector<double>(h, last_observed(s.adjusted, end));
    Design d = build_design(s, end, m.window, h);
    return predict(d, fit(d, normal_of(d), m.changepoint_prior_scale), m.trend_damping, h);
}

// ---- parameter mapping ----

// "m<i>_", the start of the keys of member i in the stored mapping.
std::string member_prefix(size_t i) {
    std::string prefix = "m";
    prefix += std::to_string(i);
    prefix += '_';
    return prefix;
}

json params_json(const std::vector<Member>& members) {
    json j = {{"form", kForm}, {"members", members.size()}};
    for (size_t i = 0; i < members.size(); ++i) {
        const std::string p = member_prefix(i + 1);
        j[p + "window"] = members[i].window;
        j[p + "changepoint_prior_scale"] = members[i].changepoint_prior_scale;
        j[p + "trend_damping"] = members[i].trend_damping;
    }
    return j;
}

const json& require(const json& params, const std::string& key) {
    if (!params.contains(key)) throw std::invalid_argument("model parameters lack key \"" + key + "\"");
    return params.at(key);
}

double require_number(const json& params, const std::string& key, double lo, double hi) {
    const json& v = require(params, key);
    if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < lo || v.get<double>() > hi)
        throw std::invalid_argument("model parameter \"" + key + "\" must be a number in [" + std::to_string(lo) +
                                    ", " + std::to_string(hi) + "]");
    return v.get<double>();
}

std::vector<Member> members_from(const json& params) {
    int n = static_cast<int>(require_number(params, "members", 0, 100));
    std::vector<Member> members;
    for (int i = 1; i <= n; ++i) {
        const std::string p = member_prefix(size_t(i));
        Member m;
        m.window = static_cast<int>(require_number(params, p + "window", 0, 1e9));
        m.changepoint_prior_scale = require_number(params, p + "changepoint_prior_scale", 1e-9, 1e9);
        m.trend_damping = require_number(params, p + "trend_damping", 0.0, 1.0);
        members.push_back(m);
    }
    return members;
}

// A mapping of the current form; anything else (null, an older form, an unknown one) is untuned.
bool tuned_form(const json& params) {
    if (params.is_null()) return false;
    if (!params.is_object()) throw std::invalid_argument("model parameters must be a JSON object");
    const auto form = params.find("form");
    return form != params.end() && *form == kForm;
}

// ---- search ----

// Trend configurations the search tries; every combination is one candidate.
const std::vector<double> kChangepointScales = {0.01, 0.1, 1.0, 10.0};
const std::vector<double> kDampings = {0.5, 0.8, 0.9, 0.97, 1.0};

struct Candidate {
    Member member;
    double error = 0.0;
};

double mean_abs_error(const std::vector<double>& y, int end, const std::vector<double>& f) {
    double sum = 0.0;
    int n = 0;
    for (size_t k = 0; k < f.size(); ++k)
        if (observed(y[end + k])) {
            sum += std::fabs(y[end + k] - f[k]);
            ++n;
        }
    return n ? sum / n : 0.0;
}

// Adds each candidate's error at one origin; every distinct fit is computed once. Candidates are
// visited in a fixed order.
void score_origin(const Series& s, const Calendar& cal, int end, int h, std::vector<Candidate>& out) {
    size_t next = 0;
    for (int window : cal.windows) {
        const bool fallback = too_short(s, end, window);
        Design d;
        Normal ne;
        if (!fallback) {
            d = build_design(s, end, window, h);
            ne = normal_of(d);
        }
        for (double tau : kChangepointScales) {
            Fitted f;
            if (!fallback) f = fit(d, ne, tau);
            for (double phi : kDampings) {
                auto fc = fallback ? std::vector<double>(h, last_observed(s.adjusted, end)) : predict(d, f, phi, h);
                if (out.size() <= next) out.push_back({{window, tau, phi}, 0.0});
                out[next++].error += mean_abs_error(s.adjusted, end, fc);
            }
        }
    }
}

// The validation origins: the last few horizons, each with enough history before it. The search
// runs only when all of them exist; fewer would pick noise.
std::vector<int> validation_ends(const Series& s, int h) {
    std::vector<int> ends;
    const int n = static_cast<int>(s.adjusted.size());
    for (int o = 1; o <= kValidationOrigins; ++o) {
        int end = n - o * h;
        if (end <= 0 ||
            static_cast<int>(observed_positions(s.adjusted, 0, end).size()) < std::max(3 * h, 2 * kMinObservations))
            return {};
        ends.push_back(end);
    }
    return ends;
}

// Rolling-origin validation: every candidate forecasts the horizon from each origin; the ones
// with the lowest total absolute error are kept and later averaged. No origins, no members.
std::vector<Member> search(const Series& s, const Calendar& cal, int h) {
    std::vector<Candidate> scored;
    for (int end : validation_ends(s, h)) score_origin(s, cal, end, h, scored);
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Candidate& a, const Candidate& b) { return a.error < b.error; });
    std::vector<Member> best;
    for (int i = 0; i < kMembers && i < static_cast<int>(scored.size()); ++i) best.push_back(scored[i].member);
    return best;
}

// The trend forecast: the mean of the validated members, or without them one member over the
// whole history with the damping the exponential-smoothing trend found.
std::vector<double> trend_forecast(const Series& s, const std::vector<Member>& members, double damping, int h) {
    const int n = static_cast<int>(s.adjusted.size());
    if (members.empty()) return forecast_member(s, n, Member{0, kDefaultChangepointScale, damping}, h);
    std::vector<double> mean(h, 0.0);
    for (const auto& m : members) {
        auto f = forecast_member(s, n, m, h);
        for (int k = 0; k < h; ++k) mean[k] += f[k] / members.size();
    }
    return mean;
}

// The price's share of every value over history and horizon, as the trend model over the whole
// history estimates it; empty without a price regressor.
std::vector<double> price_effect(const Series& s, int h) {
    if (s.price.empty()) return {};
    const int n = static_cast<int>(s.adjusted.size());
    Design d = build_design(s, n, 0, h);
    if (d.price_col < 0) return {};
    const double coefficient = fit(d, normal_of(d), kDefaultChangepointScale).beta(d.price_col) * d.scale;
    std::vector<double> effect(s.price.size());
    for (size_t i = 0; i < effect.size(); ++i) effect[i] = (s.price[i] - d.price_mean) / d.price_sd * coefficient;
    return effect;
}

// Trend model, damped-trend smoothing and Theta in equal parts, seasonality put back, and a
// history that never went below zero kept at or above it. The smoothers see the series without
// the price's share and get it back for the horizon; the trend model has the price as a regressor.
std::vector<double> blended_forecast(const Series& s, const std::vector<Member>& members, int h) {
    const std::vector<double> price = price_effect(s, h);
    std::vector<double> x = s.filled;
    if (!price.empty())
        for (size_t t = 0; t < x.size(); ++t) x[t] -= price[s.start + t];
    const smoothing::DampedTrend holt = smoothing::damped_trend(x);
    const std::vector<double> theta = smoothing::theta(x, h);
    const std::vector<double> trend = trend_forecast(s, members, holt.phi, h);
    std::vector<double> out(h);
    for (int k = 0; k < h; ++k) {
        const double smoothed = holt.at(k + 1) + theta[k] + (price.empty() ? 0.0 : 2.0 * price[s.adjusted.size() + k]);
        out[k] = s.season.apply((trend[k] + smoothed) / 3.0, s.filled.size() + k);
        if (s.non_negative) out[k] = std::max(out[k], 0.0);
    }
    return out;
}

std::vector<double> price_path(const std::vector<double>* hist, const std::vector<double>* future, size_t n, int h) {
    if (!hist && !future) return {};
    if (!hist || !future) throw std::invalid_argument("price regressor needs both the history and the future prices");
    if (hist->size() != n)
        throw std::invalid_argument("price history has " + std::to_string(hist->size()) + " values, history has " +
                                    std::to_string(n));
    std::vector<double> path(*hist);
    path.insert(path.end(), future->begin(), future->begin() + std::min<size_t>(future->size(), h));
    // Missing prices carry the last known one forward (the first known one backward at the start).
    double carry = NAN;
    for (double v : path)
        if (observed(v)) {
            carry = v;
            break;
        }
    if (!observed(carry)) return {};
    for (double& v : path) {
        if (observed(v))
            carry = v;
        else
            v = carry;
    }
    path.resize(n + h, path.empty() ? carry : path.back());
    return path;
}

// Where the modelled part of the history starts: the calendar's span, reaching back to the last
// observed value when the span holds none.
size_t modelled_from(const std::vector<double>& y, const Calendar& cal) {
    if (cal.history <= 0 || y.size() <= static_cast<size_t>(cal.history)) return 0;
    size_t first = y.size() - cal.history;
    while (first > 0 && std::none_of(y.begin() + first, y.end(), observed)) --first;
    return first;
}

}  // namespace

Forecast fit_forecast(const std::vector<double>& y, const std::string& time_agg, int horizon,
                      const nlohmann::ordered_json& params, const std::vector<double>* price_hist,
                      const std::vector<double>* price_future) {
    if (horizon < 0) throw std::invalid_argument("forecast horizon must not be negative");
    if (std::none_of(y.begin(), y.end(), observed))
        throw std::invalid_argument("cannot forecast an empty or all-missing history");
    Calendar cal = calendar_for(time_agg);
    const bool tuned = tuned_form(params);
    std::vector<Member> members = tuned ? members_from(params) : std::vector<Member>{};
    std::vector<double> price = price_path(price_hist, price_future, y.size(), horizon);
    const size_t first = modelled_from(y, cal);
    const std::vector<double> modelled(y.begin() + first, y.end());
    if (intermittent::is_intermittent(modelled))
        return {std::vector<double>(horizon, intermittent::expected_demand(modelled)), {{"form", "intermittent"}}};
    if (!price.empty()) price.erase(price.begin(), price.begin() + first);
    Series s = prepare(modelled, cal, std::move(price));
    s.non_negative = std::none_of(y.begin(), y.end(), [](double v) { return v < 0.0; });

    if (static_cast<int>(observed_positions(s.adjusted, 0, s.adjusted.size()).size()) < kMinObservations) {
        const double last = last_observed(y, y.size());
        return {std::vector<double>(horizon, s.non_negative ? std::max(last, 0.0) : last), {{"form", "last_value"}}};
    }
    if (!tuned) members = search(s, cal, std::max(horizon, 1));
    return {blended_forecast(s, members, horizon), params_json(members)};
}

}  // namespace Models::prophet::additive
