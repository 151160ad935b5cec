// The common interface of the model adapters: a name, whether the model has tunable
// hyper-parameters worth storing, and one call that forecasts one series.
// It holds no model and no state; loading and fitting belong to each adapter. It also holds the
// argument checks that the adapters and the forecast generator share.
#pragma once

#include "frame/frame.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Models::base {

using Json = nlohmann::ordered_json;

// The arguments of one forecast, by name. The loosely typed ones are JSON values, as they come
// from the configuration and the parameter store; each adapter converts and tests them on entry.
struct ForecastArgs {
    frame::Frame data;                                // the history: columns ds (period date) and y (quantity)
    frame::Value end_date;                            // end of the training period
    Json horizon;                                     // number of periods to forecast
    Json freq;                                        // period code of data and forecast
    Json params = nullptr;                            // stored hyper-parameters (mapping) or null
    Json n_bc_windows = 8;                            // in-sample windows of the bias estimation
    Json device = "cpu";                              // compute device of the model's first load
    std::optional<std::vector<double>> price_series;  // one value per row of data; NaN is null
    Json future_price = nullptr;                      // the price for every forecast period, or null
};

// The forecast frame (ds, y, kpi) and the adapter's fitted hyper-parameters (a mapping).
using ForecastResult = std::pair<frame::Frame, Json>;

// The checks every forecasting step shares.
// A horizon given as a count of periods: an integer, or a floating-point number without a fraction
// (3.0). Anything else (3.7, NaN, text, null) and a count outside 0..max raise
// std::invalid_argument naming the horizon.
int whole_horizon(const Json& horizon, int max);
// The date-time in column ds of a history row: a timestamp, or a text that frame::Timestamp::parse
// reads. An empty cell or a column of another type raises std::invalid_argument.
frame::Timestamp ds_at(const frame::Frame& history, size_t row);

class ModelAdapter {
  public:
    virtual ~ModelAdapter() = default;
    virtual std::string name() const = 0;
    virtual bool supports_params() const = 0;
    virtual ForecastResult fit_and_forecast(const ForecastArgs& args) const = 0;
};

}  // namespace Models::base
