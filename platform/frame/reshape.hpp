// Reshaping helpers over frames: long-to-wide and wide-to-long layouts, row-wise shares, column
// means, null filling and the zero-filled outer join. Builds only on frame.hpp and leaves its
// operations untouched.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "frame/frame.hpp"

namespace frame {

// Unpivots value_vars into rows: for each value column in the given order, and within it for each
// row in order, one row holding the id columns, var_name (the value column's name, text) and
// value_name (its cell, Float64). Other columns are dropped; row labels are renumbered.
Frame melt(const Frame& f, const std::vector<std::string>& id_vars, const std::vector<std::string>& value_vars,
           const std::string& var_name, const std::string& value_name);

// Sums value per (row_key, column_key) and lays the sums out wide: one row per distinct row_key
// (ascending, null keys left out), the row_key column followed by one Float64 column per entry of
// columns, in that order; a pair without rows is 0. A column_key outside columns is an error
// naming it.
Frame pivot_sum(const Frame& f, const std::string& row_key, const std::string& column_key, const std::string& value,
                const std::vector<std::string>& columns);

// Divides each of columns by the row's total over them (nulls skipped); a quotient that is not
// a number (0/0, or a null cell) becomes 0. Other columns are kept as they are.
Frame row_shares(const Frame& f, const std::vector<std::string>& columns);

// Mean of each column over its non-null cells; nullopt when it has none.
std::vector<std::optional<double>> column_means(const Frame& f, const std::vector<std::string>& columns);

// Replaces every null cell by zero: 0 in numeric columns, the text "0" in text columns.
// Timestamp columns have no zero and keep their nulls.
Frame fill_nulls_zero(const Frame& f);

// Full outer join on equal keys (merge with How::Outer, so sorted by the keys and renumbered)
// followed by fill_nulls_zero.
Frame outer_join_zero_fill(const Frame& left, const Frame& right, const std::vector<std::string>& on);

}  // namespace frame
