/*
 * Checks the forecast arguments, then forecasts one series with the shared model. It estimates a
 * bias factor from back-tests on the raw values, de-trends the series, and predicts with or
 * without the price covariate. It then re-trends each step, scales it by the factor, clips it at
 * zero and dates it on the periods after the last history row. The model comes from one
 * mutex-guarded static slot, so every call shares a single load.
 */
#include "Models/chronos/adapter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace Models::chronos::adapter {

namespace {

using base::Json;

// The checked and converted arguments; an empty future_price turns the price path off.
struct Arguments {
    int horizon = 0;
    std::string freq;
    int n_bc_windows = 0;
    std::string device;
    std::optional<double> future_price;
};

// The short kind name used in error messages; signed and unsigned integers both read "int".
const char* kind_of(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "int";
        case Json::value_t::number_float:
            return "float";
        case Json::value_t::string:
            return "text";
        case Json::value_t::array:
            return "list";
        case Json::value_t::object:
            return "mapping";
        default:
            return "binary";
    }
}

// For example, a numeric freq raises "freq must be text, got int".
void expect(const char* param, bool ok, const char* expected, const Json& got) {
    if (!ok) throw std::invalid_argument(fmt::format("{} must be {}, got {}", param, expected, kind_of(got)));
}

// A float becomes an integer by truncation toward zero; every other value is left for the kind test.
Json truncated(const char* param, const Json& v) {
    if (!v.is_number_float()) return v;
    const double d = std::trunc(v.get<double>());
    // The ±9.2e18 bound keeps the truncated value inside the int64 range before the cast; 7.9
    // becomes 7 and -2.5 becomes -2.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18)
        throw std::invalid_argument(fmt::format("{}: cannot convert {} to an integer", param, v.get<double>()));
    return Json(static_cast<int64_t>(d));
}

// An integer becomes a float; every other value is left for the kind test.
Json as_float(const Json& v) { return v.is_number_integer() ? Json(v.get<double>()) : v; }

// Out-of-range counts saturate, so 5e9 windows becomes INT_MAX.
int clamp_to_int(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// Conversions first, then the tests in parameter order.
Arguments checked_arguments(const base::ForecastArgs& args) {
    Arguments out;
    // Conversions run before every test, so 8.0 passes as 8, and a NaN n_bc_windows is reported
    // ahead of a bad horizon.
    const Json n_bc_windows = truncated("n_bc_windows", args.n_bc_windows);
    const Json future_price = as_float(args.future_price);

    out.horizon = base::whole_horizon(args.horizon, INT_MAX - 1);
    expect("freq", args.freq.is_string(), "text", args.freq);
    expect("params", args.params.is_object() || args.params.is_null(), "a mapping or null", args.params);
    expect("n_bc_windows", n_bc_windows.is_number_integer(), "an integer", n_bc_windows);
    expect("device", args.device.is_string(), "text", args.device);
    expect("future_price", future_price.is_null() || future_price.is_number_float(), "a number or null", future_price);

    out.freq = args.freq.get<std::string>();
    out.n_bc_windows = clamp_to_int(n_bc_windows.get<int64_t>());
    out.device = args.device.get<std::string>();
    if (!future_price.is_null()) out.future_price = future_price.get<double>();
    return out;
}

frame::Timestamp last_history_date(const frame::Frame& data) {
    // An empty history is rejected here, since rows() - 1 would wrap around.
    if (data.rows() == 0) throw std::invalid_argument("the history has no rows");
    return base::ds_at(data, data.rows() - 1);
}

bool has_value(const std::optional<std::vector<double>>& series) {
    // True only when a series exists and holds at least one non-NaN value to fill from.
    return series && std::any_of(series->begin(), series->end(), [](double v) { return !std::isnan(v); });
}

// Nulls take the nearest earlier value, then leading nulls the nearest later one.
std::vector<double> filled_price(std::vector<double> price) {
    // For example, [NaN, 2, NaN, 5] becomes [NaN, 2, 2, 5] after the forward fill and [2, 2, 2, 5]
    // after the backward fill.
    frame::forward_fill(price);
    frame::backward_fill(price);
    return price;
}

double bias_factor(const std::vector<double>& values, const model::ModelPtr& pipeline, int n_bc_windows,
                   int trend_window, const model::SeasonLengths& seasons) {
    // Zero or negative windows disable the estimate; 1.0 leaves the forecast unscaled.
    if (n_bc_windows <= 0) return 1.0;
    const auto factors =
        model::estimate_bias_factors({{"segment", values}}, pipeline, n_bc_windows, trend_window, seasons);
    const auto it = factors.find("segment");
    // The series goes in under the single key "segment"; a missing key means the back-tests gave
    // no factor, so the forecast stays unscaled.
    return it == factors.end() ? 1.0 : it->second;
}

}  // namespace

int trend_window_for(const std::string& freq) {
    const auto it = _TREND_WINDOWS.find(freq);
    // A code without an exact entry, such as "H", gets 52.
    return it == _TREND_WINDOWS.end() ? 52 : it->second;
}

const model::SeasonLengths& season_lengths_for(const std::string& freq) {
    const auto it = _SEASON_LENGTHS.find(freq);
    return it == _SEASON_LENGTHS.end() ? model::kAnySeasonLength : it->second;
}

model::ModelPtr ChronosAdapter::_get_model(const std::string& device) {
    std::lock_guard<std::mutex> lock(_model_mutex);
    // The device matters only on the first successful load; later calls get the loaded model
    // whatever device they name.
    if (!_model) _model = model::load_model(device);
    return _model;
}

base::ForecastResult ChronosAdapter::fit_and_forecast(const base::ForecastArgs& args) const {
    // The arguments are tested first, so a bad one raises before any model load.
    const Arguments a = checked_arguments(args);
    const model::ModelPtr pipeline = _get_model(a.device);
    const int trend_window = trend_window_for(a.freq);
    const model::SeasonLengths& seasons = season_lengths_for(a.freq);
    const std::vector<double> values = args.data.col("y").to_doubles();
    const frame::Timestamp last_date = last_history_date(args.data);
    const bool use_price = a.future_price && has_value(args.price_series);

    // The factor is taken from the raw values, because the back-test windows run their own
    // de-trending.
    const double bc_factor = bias_factor(values, pipeline, a.n_bc_windows, trend_window, seasons);
    auto [detrended, trend_at_h, recent_mean] = model::detrend_series(values, trend_window, seasons);

    std::vector<double> raw_preds;
    if (use_price) {
        // The single future price is repeated for every forecast period.
        const std::vector<double> future_price_arr(static_cast<size_t>(a.horizon), *a.future_price);
        raw_preds = model::batch_predict_with_price(pipeline, {detrended}, {filled_price(*args.price_series)},
                                                    {future_price_arr}, a.horizon, seasons)
                        .at(0);
    } else {
        raw_preds = model::batch_predict(pipeline, {detrended}, a.horizon, seasons).at(0);
    }

    // The range starts at the last history date, so one extra period is requested and the first is
    // dropped; with horizon 3, the dates are the three periods after it.
    auto future_dates = frame::period_range(last_date, static_cast<size_t>(a.horizon) + 1, a.freq);
    future_dates.erase(future_dates.begin());
    std::vector<double> ys;
    for (size_t h_idx = 0; h_idx < future_dates.size(); ++h_idx) {
        // Forecast period h_idx uses trend step h_idx + 1, so the first period already carries one
        // damped step.
        const double trend_val = trend_at_h(static_cast<int>(h_idx) + 1);
        const double final_pred = model::retrend(raw_preds.at(h_idx), recent_mean, trend_val) * bc_factor;
        // NaN stays NaN so a missing forecast remains visible; a negative value such as -3.2
        // becomes 0.
        ys.push_back(std::isnan(final_pred) ? final_pred : std::max(final_pred, 0.0));
    }
    frame::Frame forecast = frame::make_frame(
        {{"ds", frame::Column::timestamps(std::move(future_dates))}, {"y", frame::Column::floats(std::move(ys))}});
    forecast.set("kpi", frame::Column::ints(std::vector<int64_t>(forecast.rows(), 0)));
    // The adapter fits no hyper-parameters, so it returns an empty mapping.
    return {std::move(forecast), Json::object()};
}

}  // namespace Models::chronos::adapter
