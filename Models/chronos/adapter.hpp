// The Chronos adapter: forecasts one demand series zero-shot with the shared forecasting model
// (trend removed, model prediction, trend restored, bias factor, clipped at zero).
// It owns the process-wide model slot; it reads no configuration and touches no database.
#pragma once

#include "Models/base.hpp"
#include "Models/chronos/model.hpp"

#include <map>
#include <mutex>
#include <string>

namespace Models::chronos::adapter {

// Trend window, in periods, per period code (exact text); any other code gets 52. A window spans
// at least a year and at least eight periods, enough points for a slope to stand out from noise.
inline const std::map<std::string, int> _TREND_WINDOWS = {{"D", 260}, {"W-Fri", 52}, {"M", 13}, {"Q", 8}, {"Y", 8}};
int trend_window_for(const std::string& freq);

// Season lengths tried per period code (exact text): the year's length in periods, the week for
// daily data, none for yearly data; any other code tries every length the model knows.
inline const std::map<std::string, model::SeasonLengths> _SEASON_LENGTHS = {
    {"D", {7}}, {"W-Fri", {52}}, {"M", {12}}, {"Q", {4}}, {"Y", {}}};
const model::SeasonLengths& season_lengths_for(const std::string& freq);

class ChronosAdapter : public base::ModelAdapter {
  public:
    std::string name() const override { return "chronos"; }
    bool supports_params() const override { return false; }

    // Forecasts `horizon` periods after the last row of args.data. The arguments are converted
    // and tested before anything else (std::invalid_argument naming the parameter); every later
    // failure passes to the caller unchanged.
    base::ForecastResult fit_and_forecast(const base::ForecastArgs& args) const override;

    // The shared model, loaded on first use with `device`; a failed load leaves the slot empty so
    // that a later call loads again.
    static model::ModelPtr _get_model(const std::string& device = "cpu");

  private:
    static inline std::mutex _model_mutex;
    static inline model::ModelPtr _model;
};

}  // namespace Models::chronos::adapter
