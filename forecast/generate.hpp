// The forecast generator: forecasts one training series over the horizon with the model named by
// the configuration's "ForecastModel" (through the model registry) and labels the forecast periods
// that follow the end of training. It holds no model of its own and touches no database.
#pragma once

#include "frame/frame.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace forecast::generate {

using Json = nlohmann::ordered_json;

// The forecast (ds, y, kpi, metadata_version: one row per horizon period) and the model's
// hyper-parameters (a mapping holding finite numbers only).
using ForecastResult = std::pair<frame::Frame, Json>;

// The text of metadata_version in every forecast row; the store writer puts its own label there.
inline const std::string FORECAST_VERSION = "Forecast";

// The `n` period labels of `time_agg` that follow `end_of_training` (its date; the first label is
// the period end after that day), at midnight.
std::vector<frame::Timestamp> forecast_dates(const frame::Timestamp& end_of_training, size_t n,
                                             const std::string& time_agg);

// The standard runs' call. `train` holds ds (period labels, ascending, none after the end of
// training) and y; `horizon` is a whole number of periods; `params` the cached mapping or null;
// `price_series` one price per training row (NaN for none) with `future_price` the price of every
// forecast period, used by the models that take a price.
// A training series that ends before the end of training is forecast from its last period on, and
// only the periods after the end of training are kept. A training series without any observed
// value is forecast as 0 in every period, with an empty mapping. With return_params false the
// mapping is empty. Errors: a missing or non-text "ForecastModel", an unknown model (named), a bad
// horizon, period code or price length (std::invalid_argument); model errors pass unchanged.
ForecastResult generate_forecast(const Json& schema, const frame::Frame& train, const frame::Timestamp& end_of_training,
                                 const Json& horizon, const std::string& time_agg, bool return_params = true,
                                 const Json& params = nullptr,
                                 const std::optional<std::vector<double>>& price_series = std::nullopt,
                                 const std::optional<double>& future_price = std::nullopt);

// The daily program's call: the end of training is a calendar date; no price.
ForecastResult generate_forecast(const Json& schema, const frame::Frame& train, const frame::Date& end_date,
                                 const Json& horizon, const std::string& time_agg, bool return_params = true,
                                 const Json& params = nullptr);

}  // namespace forecast::generate
