/*
 * Implements the two shared argument checks. The first turns a JSON horizon into a bounded period
 * count. The second reads the date of one history row from column ds, whether it is stored as a
 * timestamp or as text.
 */
#include "Models/base.hpp"

#include <cmath>
#include <stdexcept>

namespace Models::base {

int whole_horizon(const Json& horizon, int max) {
    // A whole number is an integer, or a finite float equal to its truncation: 3.0 passes, while
    // 3.7, NaN and text do not.
    const bool whole =
        horizon.is_number_integer() || (horizon.is_number_float() && std::isfinite(horizon.get<double>()) &&
                                        std::trunc(horizon.get<double>()) == horizon.get<double>());
    if (!whole) throw std::invalid_argument("horizon must be a whole number of periods, got " + horizon.dump());
    const double h = horizon.get<double>();
    if (h < 0 || h > max)
        throw std::invalid_argument("horizon must be between 0 and " + std::to_string(max) + ", got " + horizon.dump());
    // The range test above has already kept h within 0..max, so the cast keeps its value.
    return static_cast<int>(h);
}

frame::Timestamp ds_at(const frame::Frame& history, size_t row) {
    const frame::Column& ds = history.col("ds");
    if (ds.type() != frame::DType::Timestamp && ds.type() != frame::DType::Text)
        throw std::invalid_argument(std::string("ds must hold dates, got ") + frame::dtype_name(ds.type()));
    if (ds.is_null(row)) throw std::invalid_argument("ds is empty in history row " + std::to_string(row));
    if (ds.type() == frame::DType::Timestamp) return ds.ts(row);
    return frame::Timestamp::parse(ds.text(row));
}

}  // namespace Models::base
