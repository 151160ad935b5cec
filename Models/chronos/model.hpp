// The zero-shot forecasting model behind the Chronos adapter: loading, de-trending, bias factors,
// batch prediction with and without a price covariate, and re-trending.
// It keeps no per-series state and knows nothing of frames, dates, databases or configuration.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace Models::chronos::model {

// The loaded model: fixed settings and the precomputed smoothing grid. Immutable after loading,
// so one object serves any number of threads at once.
struct Model {
    std::string device;
    std::vector<double> alpha_grid;                    // candidate level-smoothing constants, ascending
    int bias_min_train = 8;                            // fewest finite values a bias window trains on
    int bias_min_windows = 3;                          // fewest back-test windows behind a bias factor
    double bias_low = 0.85, bias_high = 1.15;          // bounds of a bias factor
    int price_min_pairs = 8;                           // fewest aligned (value, price) pairs for an elasticity
    double price_min_t = 2.0;                          // |t| an elasticity needs before it is used
    double price_max_log_effect = 0.6931471805599453;  // |log| bound of the price multiplier (x2)
};
using ModelPtr = std::shared_ptr<const Model>;

// Season lengths a call tries, in steps; the default serves a series of unknown frequency.
using SeasonLengths = std::vector<int>;
inline const SeasonLengths kAnySeasonLength = {52, 12, 7, 4};

// Builds the model for `device` ("cpu", "cuda" or "mps"; the stand-in computes on the CPU whatever
// is named). Throws std::runtime_error when the load fails.
ModelPtr load_model(const std::string& device);

// For each named series, the factor that makes the model's in-sample window forecasts match the
// actual totals, bounded; a series with no usable window is left out of the result (meaning 1.0).
std::map<std::string, double> estimate_bias_factors(const std::map<std::string, std::vector<double>>& series,
                                                    const ModelPtr& model, int n_windows, int trend_window,
                                                    const SeasonLengths& season_lengths = kAnySeasonLength);

// Removes the least-squares line fitted on the last `trend_window` finite values. Returns the
// de-trended values (re-centred on the recent mean), the damped trend at forecast step h >= 1, and
// the recent mean.
std::tuple<std::vector<double>, std::function<double(int)>, double> detrend_series(
    const std::vector<double>& values, int trend_window, const SeasonLengths& season_lengths = kAnySeasonLength);

// Point forecasts of `prediction_length` steps for each series, in input order.
std::vector<std::vector<double>> batch_predict(const ModelPtr& model, const std::vector<std::vector<double>>& series,
                                               int prediction_length,
                                               const SeasonLengths& season_lengths = kAnySeasonLength);

// As batch_predict, with a past price covariate per series (aligned with the series by their
// ends) and the covariate values of the forecast steps.
std::vector<std::vector<double>> batch_predict_with_price(const ModelPtr& model,
                                                          const std::vector<std::vector<double>>& series,
                                                          const std::vector<std::vector<double>>& past_prices,
                                                          const std::vector<std::vector<double>>& future_prices,
                                                          int prediction_length,
                                                          const SeasonLengths& season_lengths = kAnySeasonLength);

// Puts the trend back on one prediction of a de-trended series.
double retrend(double raw, double recent_mean, double trend_val);

// Test hooks: how many loads have succeeded in this process, and a switch that makes the next
// load fail once.
int load_count();
void fail_next_load();

}  // namespace Models::chronos::model
