/*
 * Validates the adapter arguments, places the history rows on a gap-free period grid and hands the
 * gridded demand (and, when usable, the gridded price) to additive::fit_forecast. fit_and_forecast
 * drives the path: argument checks, period_grid, on_grid for each column, the fit, then forecast
 * labels stepped period by period from the last grid label. Nothing is kept between calls.
 */
#include "Models/prophet/adapter.hpp"

#include "Models/prophet/additive.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <stdexcept>

namespace Models::prophet::adapter {

namespace {

using base::Json;

std::string checked_freq(const Json& freq) {
    if (!freq.is_string() || !frame::is_period_code(freq.get<std::string>()))
        throw std::invalid_argument("freq must be a period code (W-Fri, M, Q, Y or D), got " + freq.dump());
    return freq.get<std::string>();
}

// The history on its period grid: one slot per period from the first label to the last, each row
// in the slot of its label; `slot_of_row` maps the rows onto the grid.
struct Grid {
    std::vector<frame::Date> labels;
    std::vector<size_t> slot_of_row;
};

Grid period_grid(const frame::Frame& history, const std::string& freq) {
    Grid g;
    std::vector<frame::Date> row_labels;
    for (size_t r = 0; r < history.rows(); ++r) {
        row_labels.push_back(frame::period_end(base::ds_at(history, r).date(), freq));
        // Labels must rise strictly, so two rows in one period, or rows out of order, are rejected
        // here rather than silently overwriting one grid slot.
        if (r > 0 && !(row_labels[r - 1] < row_labels[r]))
            throw std::invalid_argument("history row " + std::to_string(r) + " (" + row_labels[r].str() +
                                        ") is not in a later period than the row before it");
    }
    std::map<int32_t, size_t> slot;
    // Every period end from the first label to the last gets a slot. For example, monthly rows
    // labelled January and March give slots January, February and March, with slot_of_row {0, 2}.
    for (frame::Date d = row_labels.front(); d <= row_labels.back(); d = frame::next_period_end(d, freq)) {
        slot[d.days] = g.labels.size();
        g.labels.push_back(d);
    }
    for (const frame::Date& d : row_labels) g.slot_of_row.push_back(slot.at(d.days));
    return g;
}

std::vector<double> on_grid(const std::vector<double>& values, const Grid& g) {
    std::vector<double> out(g.labels.size(), frame::NaN);
    // Slots without a row stay NaN, so a missing period reaches the model as missing, never as
    // zero; `values` must have one entry per history row.
    for (size_t r = 0; r < values.size(); ++r) out[g.slot_of_row[r]] = values[r];
    return out;
}

// Cached parameters that carry no tuned configuration leave the choice to the model.
Json usable_params(const Json& params) {
    if (params.is_null()) return nullptr;
    if (!params.is_object()) throw std::invalid_argument("params must be a mapping or null, got " + params.dump());
    if (params.empty()) return nullptr;
    const auto form = params.find("form");
    // The last-value fallback is not a tuned result, so it is dropped and the model searches again
    // once the history is long enough.
    if (form != params.end() && *form == "last_value") return nullptr;
    return params;
}

std::optional<double> checked_future_price(const Json& future_price) {
    if (future_price.is_null()) return std::nullopt;
    if (!future_price.is_number())
        throw std::invalid_argument("future_price must be a number or null, got " + future_price.dump());
    return future_price.get<double>();
}

}  // namespace

base::ForecastResult ProphetAdapter::fit_and_forecast(const base::ForecastArgs& args) const {
    const int horizon = base::whole_horizon(args.horizon, INT_MAX);
    const std::string freq = checked_freq(args.freq);
    const Json params = usable_params(args.params);
    const std::optional<double> future_price = checked_future_price(args.future_price);
    // This check must come before period_grid, which reads the first and last row labels.
    if (args.data.rows() == 0) throw std::invalid_argument("the history has no rows");
    if (args.price_series && args.price_series->size() != args.data.rows())
        throw std::invalid_argument("price_series has " + std::to_string(args.price_series->size()) +
                                    " values, the history has " + std::to_string(args.data.rows()) + " rows");

    const Grid grid = period_grid(args.data, freq);
    const std::vector<double> y = on_grid(args.data.col("y").to_doubles(), grid);

    std::vector<double> price_hist, price_future;
    // An all-NaN price_series, or no future_price, turns the regressor off entirely rather than
    // passing an empty covariate.
    const bool use_price =
        future_price && args.price_series &&
        std::any_of(args.price_series->begin(), args.price_series->end(), [](double v) { return !std::isnan(v); });
    if (use_price) {
        price_hist = on_grid(*args.price_series, grid);
        // The single future price is repeated over every forecast step.
        price_future.assign(static_cast<size_t>(horizon), *future_price);
    }
    additive::Forecast fc = additive::fit_forecast(y, freq, horizon, params, use_price ? &price_hist : nullptr,
                                                   use_price ? &price_future : nullptr);

    std::vector<frame::Timestamp> ds;
    // One label per forecast value, each the next period end after the previous one; a zero
    // horizon yields an empty frame.
    for (frame::Date d = grid.labels.back(); ds.size() < fc.yhat.size();) {
        d = frame::next_period_end(d, freq);
        ds.push_back(frame::Timestamp::from_date(d));
    }
    frame::Frame forecast = frame::make_frame(
        {{"ds", frame::Column::timestamps(std::move(ds))}, {"y", frame::Column::floats(std::move(fc.yhat))}});
    forecast.set("kpi", frame::Column::ints(std::vector<int64_t>(forecast.rows(), 0)));
    return {std::move(forecast), std::move(fc.params)};
}

}  // namespace Models::prophet::adapter
