// Numeric core of the tuned forecasting model: seasonality test and decomposition, a damped
// piecewise-linear trend with sparse changepoints and an optional price regressor, blended with
// exponential smoothing; rolling-origin tuning of the trend. Works on plain vectors only; it knows
// nothing of frames, databases or model adapters.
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
// `time_agg` is the period code: "W-Fri", "M", "Q", "Y" or "D" (frame::parse_period).
//
// Model: the history from its first observed value on (weekly data: the last 260 weeks, as a
// 52-week season drifts against the calendar year) is tested for its season (52 weekly, 12 monthly,
// 4 quarterly, 7 daily, none yearly): the autocorrelation at that lag must pass its 90% limit, with
// three full seasons at least. A season found is removed by classical decomposition (multiplicative
// when every value is positive, additive otherwise) and put back on the forecast. The adjusted
// series is forecast three ways, averaged in equal parts:
//  * a piecewise-linear trend whose slope may change at evenly spaced changepoints (Laplace prior),
//    fitted by maximum a posteriori with the standardised price as a regressor, moved onto the
//    recent level by the exponentially smoothed misfit of the latest observations, its slope damped
//    ahead by trend_damping per step;
//  * Holt's damped trend and the Theta method, both on the series less the price's share, which is
//    added back for the horizon.
// A history with no value below zero gets no forecast below zero. Nothing grows exponentially.
//
// With `params` null, or a mapping of another form (an older one, an unknown one, an empty one),
// the trend's settings are searched: every candidate (fit window, changepoint scale, damping)
// forecasts the horizon from each of the last five origins and the five with the least absolute
// error are averaged. The search runs only when all five origins have at least max(3 horizons, 16)
// observations before them; otherwise one trend over the whole history, damped as Holt's trend
// found, serves. `params` returns the choice as a flat mapping of finite numbers and strings
// ("form": "blend", "members", "m1_window", "m1_changepoint_prior_scale", "m1_trend_damping", ...;
// "members" 0 for the default). Handed that mapping back, the search is skipped and the same
// forecast is reproduced.
// `price_hist` (same length as y) and `price_future` (horizon values; shorter is padded with its
// last value) add the price as a regressor; both or neither must be given; missing prices carry the
// last known one forward.
// Below 8 observations the last value is repeated ("form": "last_value").
// Throws std::invalid_argument for an empty or all-missing history, a negative horizon, an
// unknown period code, mismatched price lengths or a malformed mapping of the current form.
Forecast fit_forecast(const std::vector<double>& y, const std::string& time_agg, int horizon,
                      const nlohmann::ordered_json& params = nullptr, const std::vector<double>* price_hist = nullptr,
                      const std::vector<double>* price_future = nullptr);

}  // namespace Models::prophet::additive
