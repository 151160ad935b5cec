#include "Models/prophet/additive.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Models::prophet::additive {
namespace {

using json = nlohmann::ordered_json;
using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double kPi = 3.14159265358979323846;
constexpr int kMinObservations = 8;      // below this the last value is repeated
constexpr int kMaxChangepoints = 30;
constexpr int kPointsPerChangepoint = 2;
constexpr int kIrlsIterations = 10;
constexpr double kTrendPriorScale = 5.0;
constexpr double kRegressorPriorScale = 10.0;
constexpr double kLaplaceFloor = 1e-4;
constexpr double kMaxLogValue = 13.8;   // log-scale forecasts stay below a million times the largest value
constexpr int kValidationOrigins = 5;
constexpr int kMembers = 5;              // best validated configurations averaged

// Seasonal components and search ranges of one period code.
struct Calendar {
    std::vector<std::pair<double, int>> seasons;  // period in steps, Fourier order
    std::vector<int> windows;                     // fit windows (most recent steps) searched
};

Calendar calendar_for(const std::string& code) {
    if (!code.empty() && (code[0] == 'W' || code[0] == 'w')) return {{{52.1775, 4}}, {104, 156, 260}};
    if (code == "M" || code == "MS" || code == "ME") return {{{12.0, 4}}, {36, 60, 120}};
    if (code == "Q" || code == "QS" || code == "QE") return {{{4.0, 1}}, {16, 24, 40}};
    if (code == "Y" || code == "YS" || code == "YE" || code == "A") return {{}, {10, 20, 40}};
    if (code == "D") return {{{365.25, 6}, {7.0, 3}}, {91, 365, 760}};
    throw std::invalid_argument("unknown period code \"" + code + "\" (expected W-..., M, Q, Y or D)");
}

// One fitted configuration of the model; the defaults serve histories too short to validate.
struct Member {
    int window = 0;                        // most recent steps fitted, 0 for all
    double changepoint_prior_scale = 0.1;  // Laplace scale of the slope changes
    double seasonality_prior_scale = 1.0;  // Gaussian scale of the Fourier coefficients
    std::string seasonality_mode = "additive";
    double changepoint_range = 1.0;        // share of the window, from its start, holding changepoints
    double trend_damping = 0.8;            // factor applied to the slope at each step ahead
};

// History and, when a price is given, the price over history and horizon in one run.
struct Series {
    const std::vector<double>& y;
    std::vector<double> price;  // empty when no price regressor is used
};

// Design matrices of one fit: observed rows of the window and the rows of the horizon.
struct Design {
    MatrixXd X;
    VectorXd target;
    MatrixXd future;
    std::vector<double> changepoints;  // in scaled time, window start 0, last point 1
    int n_changepoints = 0;
    int season_col = 0;
    int n_season = 0;
    int price_col = -1;
    double scale = 1.0;
    double dt = 1.0;  // one step in scaled time
    VectorXd log_target;  // logarithm of the target; empty unless every value is positive
};

// Half the mean squared step of a series: the noise variance the first iteration assumes.
double initial_noise(const VectorXd& v) {
    double diffs = 0.0;
    for (Eigen::Index i = 1; i < v.size(); ++i) diffs += (v(i) - v(i - 1)) * (v(i) - v(i - 1));
    return std::max(0.5 * diffs / std::max<Eigen::Index>(1, v.size() - 1), 1e-10);
}

bool observed(double v) { return std::isfinite(v); }

std::vector<int> observed_positions(const std::vector<double>& y, int start, int end) {
    std::vector<int> rows;
    for (int i = start; i < end; ++i)
        if (observed(y[i])) rows.push_back(i);
    return rows;
}

int window_start(int end, int window) { return window > 0 && end > window ? end - window : 0; }

void fill_fourier(Eigen::RowVectorXd& row, int col, int index,
                  const std::vector<std::pair<double, int>>& seasons) {
    for (const auto& [period, order] : seasons)
        for (int k = 1; k <= order; ++k) {
            double angle = 2.0 * kPi * k * index / period;
            row(col++) = std::sin(angle);
            row(col++) = std::cos(angle);
        }
}

// Seasons with at least two full cycles in the window; shorter ones cannot be told from noise.
std::vector<std::pair<double, int>> fitted_seasons(const Calendar& cal, int span) {
    std::vector<std::pair<double, int>> kept;
    for (const auto& s : cal.seasons)
        if (span >= 2.0 * s.first) kept.push_back(s);
    return kept;
}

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

Design build_design(const Series& s, const Calendar& cal, int end, int window, double cp_range, int h) {
    Design d;
    int start = window_start(end, window);
    std::vector<int> rows = observed_positions(s.y, start, end);
    double denom = std::max(1, end - 1 - start);
    d.dt = 1.0 / denom;
    d.scale = 0.0;
    for (int i : rows) d.scale = std::max(d.scale, std::fabs(s.y[i]));
    if (!(d.scale > 0.0)) d.scale = 1.0;

    d.n_changepoints = std::clamp(static_cast<int>(rows.size() * cp_range) / kPointsPerChangepoint, 0, kMaxChangepoints);
    for (int j = 1; j <= d.n_changepoints; ++j) d.changepoints.push_back(cp_range * j / (d.n_changepoints + 1));
    auto seasons = fitted_seasons(cal, end - start);
    d.season_col = 2 + d.n_changepoints;
    for (const auto& season : seasons) d.n_season += 2 * season.second;
    Standardiser price;
    if (!s.price.empty()) {
        price = standardise(s.price, rows);
        if (price.sd > 1e-12 * (std::fabs(price.mean) + 1.0)) d.price_col = d.season_col + d.n_season;
    }
    int cols = d.season_col + d.n_season + (d.price_col >= 0 ? 1 : 0);

    Eigen::RowVectorXd row(cols);
    auto fill_row = [&](int index) -> const Eigen::RowVectorXd& {
        double t = (index - start) * d.dt;
        row(0) = 1.0;
        row(1) = t;
        for (int j = 0; j < d.n_changepoints; ++j) row(2 + j) = std::max(0.0, t - d.changepoints[j]);
        fill_fourier(row, d.season_col, index, seasons);
        if (d.price_col >= 0) row(d.price_col) = (s.price[index] - price.mean) / price.sd;
        return row;
    };
    d.X.resize(rows.size(), cols);
    d.target.resize(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        d.X.row(r) = fill_row(rows[r]);
        d.target(r) = s.y[rows[r]] / d.scale;
    }
    if (d.target.size() > 0 && d.target.minCoeff() > 0.0) d.log_target = d.target.array().log();
    d.future.resize(h, cols);
    for (int k = 0; k < h; ++k) d.future.row(k) = fill_row(end + k);
    return d;
}

// Prior precisions (inverse variances) of the Gaussian coefficients; changepoints are set per iteration.
VectorXd base_precision(const Design& d, const Member& m) {
    VectorXd p = VectorXd::Zero(d.X.cols());
    p(0) = p(1) = 1.0 / (kTrendPriorScale * kTrendPriorScale);
    for (int j = 0; j < d.n_season; ++j)
        p(d.season_col + j) = 1.0 / (m.seasonality_prior_scale * m.seasonality_prior_scale);
    if (d.price_col >= 0) p(d.price_col) = 1.0 / (kRegressorPriorScale * kRegressorPriorScale);
    return p;
}

// Sufficient statistics of a least-squares problem; the priors only change the diagonal.
struct Normal {
    MatrixXd gram;
    VectorXd rhs;
    double yy = 0.0;
    Eigen::Index rows = 0;
    double initial_noise = 1e-2;
};

Normal normal_of(const MatrixXd& X, const VectorXd& target) {
    return {X.transpose() * X, X.transpose() * target, target.squaredNorm(), target.size(), initial_noise(target)};
}

// The same problem on the logarithmic scale shares the Gram matrix.
Normal log_normal_of(const Design& d, const Normal& level) {
    if (d.log_target.size() == 0) return {};
    return {level.gram, d.X.transpose() * d.log_target, d.log_target.squaredNorm(), d.log_target.size(),
            initial_noise(d.log_target)};
}

// Multiplicative seasonality is fitted on the logarithmic scale, where trend and seasonal factor add;
// a series with values at or below zero keeps the additive form.
bool fitted_on_log_scale(const Design& d, const Member& m) {
    return m.seasonality_mode == "multiplicative" && d.log_target.size() > 0;
}

double noise_variance(const Normal& ne, const VectorXd& beta) {
    double rss = ne.yy - 2.0 * beta.dot(ne.rhs) + beta.dot(ne.gram * beta);
    return std::max(rss / std::max<Eigen::Index>(1, ne.rows), 1e-10);
}

// Maximum a posteriori fit with Gaussian priors, Laplace priors on the changepoint slopes
// (iteratively reweighted) and the noise variance estimated jointly.
void map_solve(const Normal& ne, const Design& d, const Member& m, VectorXd& beta) {
    VectorXd precision = base_precision(d, m);
    double tau = m.changepoint_prior_scale;
    if (beta.size() != ne.rhs.size()) beta = VectorXd::Constant(ne.rhs.size(), tau);
    double sigma2 = ne.initial_noise;
    for (int it = 0; it < kIrlsIterations; ++it) {
        MatrixXd a = ne.gram;
        a.diagonal() += sigma2 * precision;
        for (int j = 0; j < d.n_changepoints; ++j)
            a(2 + j, 2 + j) += sigma2 / (tau * std::max(std::fabs(beta(2 + j)), kLaplaceFloor));
        beta = a.llt().solve(ne.rhs);
        sigma2 = noise_variance(ne, beta);
    }
}

VectorXd fit(const Design& d, const Normal& level, const Normal& logged, const Member& m) {
    VectorXd beta;
    map_solve(fitted_on_log_scale(d, m) ? logged : level, d, m, beta);
    return beta;
}

std::vector<double> predict(const Design& d, const VectorXd& beta, const Member& m, int h) {
    double slope = beta(1), level = beta(0) + beta(1);
    for (int j = 0; j < d.n_changepoints; ++j) {
        slope += beta(2 + j);
        level += beta(2 + j) * (1.0 - d.changepoints[j]);
    }
    std::vector<double> out(h);
    double damped_steps = 0.0, phi = 1.0;
    for (int k = 0; k < h; ++k) {
        phi *= m.trend_damping;
        damped_steps += phi;
        double trend = level + slope * d.dt * damped_steps;
        double season = d.n_season ? d.future.row(k).segment(d.season_col, d.n_season).dot(beta.segment(d.season_col, d.n_season)) : 0.0;
        double price = d.price_col >= 0 ? d.future(k, d.price_col) * beta(d.price_col) : 0.0;
        double value = trend + season + price;
        out[k] = (fitted_on_log_scale(d, m) ? std::exp(std::min(value, kMaxLogValue)) : value) * d.scale;
    }
    return out;
}

double last_observed(const std::vector<double>& y, int end) {
    for (int i = end - 1; i >= 0; --i)
        if (observed(y[i])) return y[i];
    return 0.0;
}

std::vector<double> forecast_member(const Series& s, const Calendar& cal, int end, const Member& m, int h) {
    int start = window_start(end, m.window);
    if (static_cast<int>(observed_positions(s.y, start, end).size()) < kMinObservations)
        return std::vector<double>(h, last_observed(s.y, end));
    Design d = build_design(s, cal, end, m.window, m.changepoint_range, h);
    Normal level = normal_of(d.X, d.target);
    return predict(d, fit(d, level, log_normal_of(d, level), m), m, h);
}

// ---- parameter mapping ----

json member_json(const Member& m, int index) {
    std::string p = "m" + std::to_string(index) + "_";
    json j;
    j[p + "window"] = m.window;
    j[p + "changepoint_prior_scale"] = m.changepoint_prior_scale;
    j[p + "seasonality_prior_scale"] = m.seasonality_prior_scale;
    j[p + "seasonality_mode"] = m.seasonality_mode;
    j[p + "changepoint_range"] = m.changepoint_range;
    j[p + "trend_damping"] = m.trend_damping;
    return j;
}

json params_json(const std::vector<Member>& members) {
    json j = {{"form", "model"}, {"members", members.size()}};
    for (size_t i = 0; i < members.size(); ++i) j.update(member_json(members[i], i + 1));
    return j;
}

const json& require(const json& params, const std::string& key) {
    if (!params.contains(key)) throw std::invalid_argument("model parameters lack key \"" + key + "\"");
    return params.at(key);
}

double require_number(const json& params, const std::string& key, double lo, double hi) {
    const json& v = require(params, key);
    if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < lo || v.get<double>() > hi)
        throw std::invalid_argument("model parameter \"" + key + "\" must be a number in [" +
                                    std::to_string(lo) + ", " + std::to_string(hi) + "]");
    return v.get<double>();
}

Member member_from(const json& params, int index) {
    std::string p = "m" + std::to_string(index) + "_";
    Member m;
    m.window = static_cast<int>(require_number(params, p + "window", 0, 1e9));
    m.changepoint_prior_scale = require_number(params, p + "changepoint_prior_scale", 1e-9, 1e9);
    m.seasonality_prior_scale = require_number(params, p + "seasonality_prior_scale", 1e-9, 1e9);
    m.changepoint_range = require_number(params, p + "changepoint_range", 0.01, 1.0);
    m.trend_damping = require_number(params, p + "trend_damping", 0.0, 1.0);
    const json& mode = require(params, p + "seasonality_mode");
    if (!mode.is_string() || (mode != "additive" && mode != "multiplicative"))
        throw std::invalid_argument("model parameter \"" + p + "seasonality_mode\" must be \"additive\" or \"multiplicative\"");
    m.seasonality_mode = mode.get<std::string>();
    return m;
}

std::vector<Member> members_from(const json& params) {
    if (!params.is_object()) throw std::invalid_argument("model parameters must be a JSON object");
    int n = static_cast<int>(require_number(params, "members", 1, 100));
    std::vector<Member> members;
    for (int i = 1; i <= n; ++i) members.push_back(member_from(params, i));
    return members;
}

// ---- search ----

// Values the search tries; every combination is one candidate configuration.
struct Grid {
    std::vector<double> changepoint_ranges = {1.0};
    std::vector<double> changepoint_prior_scales = {0.01, 0.1, 1.0, 10.0};
    std::vector<double> seasonality_prior_scales = {1.0};
    std::vector<std::string> seasonality_modes = {"additive", "multiplicative"};
    std::vector<double> trend_dampings = {0.0, 0.5, 0.8, 0.9, 0.97, 1.0};
    int origins = kValidationOrigins;
    int members = kMembers;
};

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

// Adds each candidate's error at one origin; the loops share designs and normal equations so
// that every distinct fit is computed once. Candidates are visited in a fixed order.
void score_origin(const Series& s, const Calendar& cal, const Grid& g, int end, int h, std::vector<Candidate>& out) {
    size_t next = 0;
    for (int window : cal.windows)
        for (double cp_range : g.changepoint_ranges) {
            Member base{window};
            base.changepoint_range = cp_range;
            bool fallback = static_cast<int>(observed_positions(s.y, window_start(end, window), end).size()) < kMinObservations;
            Design d;
            Normal level, logged;
            if (!fallback) {
                d = build_design(s, cal, end, window, cp_range, h);
                level = normal_of(d.X, d.target);
                logged = log_normal_of(d, level);
            }
            for (double tau : g.changepoint_prior_scales)
                for (double sigma : g.seasonality_prior_scales)
                    for (const auto& mode : g.seasonality_modes) {
                        Member m = base;
                        m.changepoint_prior_scale = tau;
                        m.seasonality_prior_scale = sigma;
                        m.seasonality_mode = mode;
                        VectorXd beta;
                        if (!fallback) beta = fit(d, level, logged, m);
                        for (double phi : g.trend_dampings) {
                            m.trend_damping = phi;
                            auto f = fallback ? std::vector<double>(h, last_observed(s.y, end)) : predict(d, beta, m, h);
                            if (out.size() <= next) out.push_back({m, 0.0});
                            out[next++].error += mean_abs_error(s.y, end, f);
                        }
                    }
        }
}

// Rolling-origin validation: every candidate forecasts the horizon from the last few origins;
// the ones with the lowest total absolute error are kept and later averaged.
std::vector<Member> search(const Series& s, const Calendar& cal, int h, const Grid& g = Grid{}) {
    int n = static_cast<int>(s.y.size());
    std::vector<Candidate> scored;
    for (int o = 1; o <= g.origins; ++o) {
        int end = n - o * h;
        if (static_cast<int>(observed_positions(s.y, 0, end).size()) < std::max(3 * h, 2 * kMinObservations)) break;
        score_origin(s, cal, g, end, h, scored);
    }
    if (scored.empty()) return {Member{cal.windows.back()}};
    std::stable_sort(scored.begin(), scored.end(), [](const Candidate& a, const Candidate& b) { return a.error < b.error; });
    std::vector<Member> best;
    for (int i = 0; i < g.members && i < static_cast<int>(scored.size()); ++i) best.push_back(scored[i].member);
    return best;
}

std::vector<double> combine(const Series& s, const Calendar& cal, const std::vector<Member>& members, int h) {
    std::vector<double> mean(h, 0.0);
    int n = static_cast<int>(s.y.size());
    for (const auto& m : members) {
        auto f = forecast_member(s, cal, n, m, h);
        for (int k = 0; k < h; ++k) mean[k] += f[k] / members.size();
    }
    return mean;
}

std::vector<double> price_path(const std::vector<double>* hist, const std::vector<double>* future, size_t n, int h) {
    if (!hist && !future) return {};
    if (!hist || !future) throw std::invalid_argument("price regressor needs both the history and the future prices");
    if (hist->size() != n)
        throw std::invalid_argument("price history has " + std::to_string(hist->size()) + " values, history has " + std::to_string(n));
    std::vector<double> path(*hist);
    path.insert(path.end(), future->begin(), future->begin() + std::min<size_t>(future->size(), h));
    // Missing prices carry the last known one forward (the first known one backward at the start).
    double carry = NAN;
    for (double v : path)
        if (observed(v)) { carry = v; break; }
    if (!observed(carry)) return {};
    for (double& v : path) {
        if (observed(v)) carry = v; else v = carry;
    }
    path.resize(n + h, path.empty() ? carry : path.back());
    return path;
}

}  // namespace

Forecast fit_forecast(const std::vector<double>& y, const std::string& time_agg, int horizon,
                      const nlohmann::ordered_json& params, const std::vector<double>* price_hist,
                      const std::vector<double>* price_future) {
    if (horizon < 0) throw std::invalid_argument("forecast horizon must not be negative");
    if (std::none_of(y.begin(), y.end(), observed))
        throw std::invalid_argument("cannot forecast an empty or all-missing history");
    Calendar cal = calendar_for(time_agg);
    Series s{y, price_path(price_hist, price_future, y.size(), horizon)};
    int n_obs = static_cast<int>(observed_positions(y, 0, y.size()).size());

    json chosen;
    if (!params.is_null()) {
        chosen = params;
        const json& form = require(chosen, "form");
        if (form != "last_value" && form != "model")
            throw std::invalid_argument("model parameter \"form\" must be \"last_value\" or \"model\"");
    } else if (n_obs < kMinObservations) {
        chosen = {{"form", "last_value"}};
    } else {
        chosen = params_json(search(s, cal, std::max(horizon, 1)));
    }
    if (chosen["form"] == "last_value")
        return {std::vector<double>(horizon, last_observed(y, y.size())), chosen};
    return {combine(s, cal, members_from(chosen), horizon), chosen};
}

}  // namespace Models::prophet::additive
