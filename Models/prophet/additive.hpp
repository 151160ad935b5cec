// Numeric core of the tuned additive forecasting model: piecewise-linear trend with sparse
// changepoints, Fourier seasonality, an optional price regressor, MAP fit and rolling-origin tuning.
// Works on plain vectors only; it knows nothing of frames, databases or model adapters.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace Models::prophet::additive {

struct Forecast {
    std::vector<double> yhat;       // one value per horizon step
    nlohmann::ordered_json params;  // chosen hyper-parameters: finite numbers and strings only
};

// Forecasts `horizon` steps after the equally spaced history `y` (NaN marks a missing value).
// `time_agg` is the period code: "W-Fri" (any "W..." code), "M", "Q", "Y" or "D".
//
// Model: over the most recent `window` steps, a piecewise-linear trend whose slope may change at
// evenly spaced changepoints (Laplace prior, scale changepoint_prior_scale), yearly Fourier terms
// (order 4 weekly, 4 monthly, 1 quarterly, 6 daily plus a weekly cycle of order 3; none yearly;
// Gaussian prior, scale seasonality_prior_scale) and the standardised price as a regressor.
// The "multiplicative" seasonality mode fits the same terms to the logarithm of a positive series,
// so trend and seasonal factor multiply; a series with values at or below zero stays additive.
// Coefficients and noise variance are fitted jointly by maximum a posteriori (reweighted ridge
// steps for the Laplace prior). Ahead of the history the slope is damped by trend_damping per step.
//
// With `params` null the search scores every candidate configuration by rolling-origin validation
// (the horizon forecast from each of the last five origins, mean absolute error) and averages the
// forecasts of the five best; `params` returns them as a flat mapping of finite numbers and strings
// ("form", "members", "m1_window", "m1_changepoint_prior_scale", ...). Handed that mapping back,
// the search is skipped and the same forecast is reproduced.
// `price_hist` (same length as y) and `price_future` (horizon values; shorter is padded with its
// last value) add the price as a regressor; both or neither must be given; missing prices carry the
// last known one forward.
// Short histories fall back to simpler forms: below 8 observations the last value is repeated
// ("form": "last_value"); windows shorter than two cycles leave that seasonality out; a history
// with fewer than max(3 horizons, 16) observations before its last horizon is not validated and
// uses one default configuration; origins further back that lack that much history are skipped.
// Throws std::invalid_argument for an empty or all-missing history, a negative horizon, an
// unknown period code, mismatched price lengths or a malformed parameter mapping.
Forecast fit_forecast(const std::vector<double>& y, const std::string& time_agg, int horizon,
                      const nlohmann::ordered_json& params = nullptr,
                      const std::vector<double>* price_hist = nullptr,
                      const std::vector<double>* price_future = nullptr);

}  // namespace Models::prophet::additive
