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
// With `params` null the hyper-parameters are searched by rolling-origin validation; with the
// mapping a previous call returned, the search is skipped and the same forecast is reproduced.
// `price_hist` (same length as y) and `price_future` (horizon values; shorter is padded with its
// last value) add the price as a regressor; both or neither must be given.
// Short histories fall back to simpler forms: below 8 observations the last value is repeated;
// below two seasonal cycles the seasonality is left out; below the validation minimum the
// default hyper-parameters are used without a search.
// Throws std::invalid_argument for an empty or all-missing history, a negative horizon, an
// unknown period code, mismatched price lengths or a malformed parameter mapping.
Forecast fit_forecast(const std::vector<double>& y, const std::string& time_agg, int horizon,
                      const nlohmann::ordered_json& params = nullptr,
                      const std::vector<double>* price_hist = nullptr,
                      const std::vector<double>* price_future = nullptr);

}  // namespace Models::prophet::additive
