/*
 * Turns one training series into a labelled forecast through the adapter that the model registry
 * returns for the configured ForecastModel. generate_forecast checks the model name, horizon,
 * period code and price length, and short-circuits a series with no observed value to zeros.
 * Otherwise it asks the adapter for the gap periods between the series' last period and the end of
 * training, plus the horizon. It keeps only the values after the gap, under the labels from
 * forecast_dates. The returned hyper-parameters are checked to be a finite mapping. The Date
 * overload forwards without prices.
 */
#include "forecast/generate.hpp"

#include "Models/registry.hpp"
#include "jsonio/jsonio.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace forecast::generate {

namespace {

// Rejects a schema that is not an object, lacks ForecastModel, or holds a non-text value there;
// the bad value is printed in the message.
std::string model_name(const Json& schema) {
    if (!schema.is_object() || !schema.contains("ForecastModel"))
        throw std::invalid_argument("missing configuration key 'ForecastModel'");
    const Json& name = schema.at("ForecastModel");
    if (!name.is_string())
        throw std::invalid_argument("configuration key 'ForecastModel' must be a model name, got " + name.dump());
    return name.get<std::string>();
}

void check_period_code(const std::string& time_agg) {
    if (!frame::is_period_code(time_agg))
        throw std::invalid_argument("time_agg '" + time_agg + "' is not a period code (W-Fri, M, Q, Y or D)");
}

// An empty frame counts as unobserved before the columns are checked, so an empty frame without ds
// and y is accepted. Any other frame needs at least one non-NaN y.
bool has_observation(const frame::Frame& train) {
    if (train.rows() == 0) return false;
    if (!train.has("ds") || !train.has("y"))
        throw std::invalid_argument("the training series must have the columns ds and y");
    const std::vector<double> y = train.col("y").to_doubles();
    return std::any_of(y.begin(), y.end(), [](double v) { return !std::isnan(v); });
}

// Takes the last row as the newest, which relies on ds being ascending, and moves its date to the
// end of its period.
frame::Date last_training_label(const frame::Frame& train, const std::string& time_agg) {
    return frame::period_end(Models::base::ds_at(train, train.rows() - 1).date(), time_agg);
}

// Periods between the last training period and the first forecast period: the model forecasts
// them too, and they are dropped.
size_t gap_periods(frame::Date last_label, frame::Date first_label, const std::string& time_agg) {
    // A last training label on or after the first forecast label means the series reaches into the
    // forecast window.
    if (!(last_label < first_label))
        throw std::invalid_argument("the training series reaches " + last_label.str() + ", past the end of training");
    // Counts the period ends strictly between the two labels. With W-Fri, a last label of
    // 2024-05-03 and a first label of 2024-05-24, the ends 05-10 and 05-17 give a gap of 2.
    size_t gap = 0;
    for (frame::Date d = frame::next_period_end(last_label, time_agg); d < first_label;
         d = frame::next_period_end(d, time_agg))
        ++gap;
    return gap;
}

// Null becomes an empty mapping. Any other value must be an object whose values are all finite,
// and the first bad path is named in the error.
Json checked_params(const Json& params, const std::string& model) {
    if (params.is_null()) return Json::object();
    if (!params.is_object())
        throw std::runtime_error("forecast model '" + model + "' returned hyper-parameters that are not a mapping");
    if (auto where = jsonio::first_non_finite(params))
        throw std::runtime_error("forecast model '" + model + "' returned a hyper-parameter that is not finite at " +
                                 *where);
    return params;
}

// Every row gets kpi 0 and the FORECAST_VERSION text. ds and y must have the same length for the
// frame to be built.
frame::Frame forecast_frame(std::vector<frame::Timestamp> ds, std::vector<double> y) {
    frame::Frame f = frame::make_frame(
        {{"ds", frame::Column::timestamps(std::move(ds))}, {"y", frame::Column::floats(std::move(y))}});
    f.set("kpi", frame::Column::ints(std::vector<int64_t>(f.rows(), 0)));
    f.set("metadata_version", frame::Column::constant(FORECAST_VERSION, f.rows()));
    return f;
}

}  // namespace

std::vector<frame::Timestamp> forecast_dates(const frame::Timestamp& end_of_training, size_t n,
                                             const std::string& time_agg) {
    check_period_code(time_agg);
    // Counting starts the day after the end of training, so a period ending on that day is not
    // repeated; for example, an end of 2024-05-03, a Friday, with W-Fri gives 2024-05-10 first.
    return frame::period_range(frame::Timestamp::from_date(end_of_training.date().add_days(1)), n, time_agg);
}

ForecastResult generate_forecast(const Json& schema, const frame::Frame& train, const frame::Timestamp& end_of_training,
                                 const Json& horizon, const std::string& time_agg, bool return_params,
                                 const Json& params, const std::optional<std::vector<double>>& price_series,
                                 const std::optional<double>& future_price) {
    const std::string model = model_name(schema);
    const Models::registry::AdapterPtr adapter = Models::registry::get_adapter(model);
    const size_t h = static_cast<size_t>(Models::base::whole_horizon(horizon, INT_MAX / 2));
    std::vector<frame::Timestamp> dates = forecast_dates(end_of_training, h, time_agg);
    // Prices are checked before the empty-series shortcut, so a wrong length fails even when the
    // series has no observation.
    if (price_series && price_series->size() != train.rows())
        throw std::invalid_argument("price_series has " + std::to_string(price_series->size()) +
                                    " values, the training series has " + std::to_string(train.rows()) + " rows");
    // The labels already exist, so an unobserved series yields h zero rows with an empty mapping,
    // and the model is never called.
    if (!has_observation(train)) return {forecast_frame(std::move(dates), std::vector<double>(h, 0.0)), Json::object()};

    // Computed the same way as forecast_dates' first label, so after the gap is dropped the values
    // line up with dates[0].
    const frame::Date first_label = frame::period_end(end_of_training.date().add_days(1), time_agg);
    const size_t gap = gap_periods(last_training_label(train, time_agg), first_label, time_agg);

    Models::base::ForecastArgs args;
    args.data = train;
    args.end_date = end_of_training;
    // The model continues from the series' last period, so it must also forecast the gap periods
    // before the first kept one.
    args.horizon = gap + h;
    args.freq = time_agg;
    args.params = params;
    args.price_series = price_series;
    args.future_price = future_price ? Json(*future_price) : Json(nullptr);
    auto [raw, raw_params] = adapter->fit_and_forecast(args);

    // A wrong row count would shift the dropped gap against the labels, so it fails instead of
    // being cut to length.
    if (raw.rows() != gap + h)
        throw std::runtime_error("forecast model '" + model + "' returned " + std::to_string(raw.rows()) +
                                 " periods, " + std::to_string(gap + h) + " were asked for");
    const std::vector<double> y = raw.col("y").to_doubles();
    // The first gap values cover periods up to the end of training and are dropped; the rest match
    // dates one to one.
    frame::Frame forecast = forecast_frame(std::move(dates), {y.begin() + static_cast<std::ptrdiff_t>(gap), y.end()});
    // Parameters are checked even when return_params is false, so a non-finite parameter fails the
    // call either way.
    Json new_params = checked_params(raw_params, model);
    return {std::move(forecast), return_params ? std::move(new_params) : Json::object()};
}

// Midnight of end_date serves as the end of training, and no prices are passed.
ForecastResult generate_forecast(const Json& schema, const frame::Frame& train, const frame::Date& end_date,
                                 const Json& horizon, const std::string& time_agg, bool return_params,
                                 const Json& params) {
    return generate_forecast(schema, train, frame::Timestamp::from_date(end_date), horizon, time_agg, return_params,
                             params);
}

}  // namespace forecast::generate
