// The "prophet" model adapter: forecasts one demand series with the tuned additive model, the
// price as an extra regressor when given, and cached hyper-parameters in place of the search.
// It places the history on its period grid and labels the forecast; the model itself is not its own.
#pragma once

#include "Models/base.hpp"

#include <string>

namespace Models::prophet::adapter {

class ProphetAdapter : public base::ModelAdapter {
  public:
    std::string name() const override { return "prophet"; }
    bool supports_params() const override { return true; }

    // Forecasts `horizon` periods after the period of the last row of args.data, labelled at
    // midnight (the Friday for weekly codes, the last day of month, quarter or year, the day for
    // "D"). Rows are placed on the period grid from the first to the last label; a missing period
    // counts as missing, not as zero. The price is a regressor only when future_price is a
    // number and price_series holds a value. An empty mapping, the last-value fallback or a mapping
    // of an older form handed in as params is not a tuned result: the model decides afresh (and
    // keeps the fallback while the history is still short). Bad arguments throw std::invalid_argument naming the
    // argument.
    base::ForecastResult fit_and_forecast(const base::ForecastArgs& args) const override;
};

}  // namespace Models::prophet::adapter
