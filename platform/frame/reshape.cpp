/*
 * Reshapes frames between long and wide layouts and derives row shares, column means and
 * zero-filled copies, using only the public Frame and Column operations. melt repeats the id rows
 * once per value column, while pivot_sum sums a long table into one row per key. Cells are read
 * through Column::number, so text and null cells become NaN and sums and means skip them. Every
 * function returns a new frame.
 */
#include "frame/reshape.hpp"

#include <algorithm>
#include <map>

namespace frame {

Frame melt(const Frame& f, const std::vector<std::string>& id_vars, const std::vector<std::string>& value_vars,
           const std::string& var_name, const std::string& value_name) {
    const Frame ids = f.select(id_vars);
    std::vector<size_t> rows;
    std::vector<std::string> vars;
    std::vector<double> values;
    for (const auto& var : value_vars) {
        const Column& c = f.col(var);
        for (size_t r = 0; r < f.rows(); ++r) {
            // For two rows and value_vars {a, b}, rows becomes 0, 1, 0, 1 and vars becomes a, a,
            // b, b.
            rows.push_back(r);
            vars.push_back(var);
            values.push_back(c.number(r));
        }
    }
    Frame out = ids.take(rows);
    // With no id columns, nothing from the taken frame is kept, and the var_name column then sets
    // the row count of a fresh frame.
    if (id_vars.empty()) out = Frame{};
    out.set(var_name, Column::texts(std::move(vars)));
    out.set(value_name, Column::floats(std::move(values)));
    // take kept the source labels, which repeat once per value column.
    out.reset_index();
    return out;
}

Frame pivot_sum(const Frame& f, const std::string& row_key, const std::string& column_key, const std::string& value,
                const std::vector<std::string>& columns) {
    std::map<std::string, size_t> position;
    for (size_t k = 0; k < columns.size(); ++k) position[columns[k]] = k;
    const Column& keys = f.col(row_key);
    const Column& names = f.col(column_key);
    const Column& values = f.col(value);

    Mask keyed(f.rows());
    // Rows with a null row key are left out of both the distinct keys and the sums.
    for (size_t r = 0; r < f.rows(); ++r) keyed[r] = !keys.is_null(r);
    Frame distinct = f.select({row_key}).filter(keyed);
    distinct = distinct.take(distinct_rows(distinct, {row_key})).sort_by({row_key});
    distinct.reset_index();

    std::map<std::string, size_t> row_of;
    const Column& distinct_keys = distinct.col(row_key);
    // Keys are matched by their text form, both here and when summing, so the two lookups agree.
    for (size_t r = 0; r < distinct.rows(); ++r) row_of[to_text(distinct_keys.get(r))] = r;

    // Every cell starts at 0, so a pair without rows stays 0. Example: rows (A, x, 2), (A, x, 3),
    // (B, y, 1) with columns {x, y} give A: 5, 0 and B: 0, 1.
    std::vector<std::vector<double>> sums(columns.size(), std::vector<double>(distinct.rows(), 0.0));
    for (size_t r = 0; r < f.rows(); ++r) {
        if (!keyed[r]) continue;
        std::string name = to_text(names.get(r));
        auto it = position.find(name);
        if (it == position.end())
            throw std::invalid_argument("pivot: '" + name + "' in column '" + column_key +
                                        "' is not one of the expected columns");
        double x = values.number(r);
        if (!std::isnan(x)) sums[it->second][row_of.at(to_text(keys.get(r)))] += x;
    }
    for (size_t k = 0; k < columns.size(); ++k) distinct.set(columns[k], Column::floats(std::move(sums[k])));
    return distinct;
}

Frame row_shares(const Frame& f, const std::vector<std::string>& columns) {
    std::vector<double> totals(f.rows(), 0.0);
    for (const auto& name : columns) {
        const Column& c = f.col(name);
        for (size_t r = 0; r < f.rows(); ++r)
            if (double x = c.number(r); !std::isnan(x)) totals[r] += x;
    }
    Frame out = f;
    for (const auto& name : columns) {
        const Column& c = f.col(name);
        std::vector<double> shares(f.rows());
        for (size_t r = 0; r < f.rows(); ++r) {
            // A null cell or 0/0 gives NaN, which is written as 0. A nonzero cell over a zero
            // total, as with 1 and -1, keeps its infinity. Example: cells 1 and 3 give 0.25 and
            // 0.75.
            double q = c.number(r) / totals[r];
            shares[r] = std::isnan(q) ? 0.0 : q;
        }
        out.set(name, Column::floats(std::move(shares)));
    }
    return out;
}

std::vector<std::optional<double>> column_means(const Frame& f, const std::vector<std::string>& columns) {
    std::vector<std::optional<double>> means;
    for (const auto& name : columns) {
        const Column& c = f.col(name);
        double sum = 0.0;
        size_t count = 0;
        for (size_t r = 0; r < f.rows(); ++r)
            if (double x = c.number(r); !std::isnan(x)) sum += x, ++count;
        means.push_back(count ? std::optional<double>(sum / double(count)) : std::nullopt);
    }
    return means;
}

static Column zero_filled(const Column& c) {
    // Float64 nulls are NaN and become 0.0. Int64 and Text also clear their null flag. Timestamp
    // and Bool fall through unchanged.
    Column out = c;
    for (size_t r = 0; r < c.size(); ++r) {
        if (!c.is_null(r)) continue;
        switch (c.type()) {
            case DType::Float64:
                out.f()[r] = 0.0;
                break;
            case DType::Int64:
                out.i()[r] = 0, out.na()[r] = 0;
                break;
            case DType::Text:
                out.s()[r].assign(1, '0'), out.na()[r] = 0;
                break;
            default:
                break;
        }
    }
    return out;
}

Frame fill_nulls_zero(const Frame& f) {
    Frame out = f;
    for (size_t k = 0; k < f.cols(); ++k) out.col(k) = zero_filled(f.col(k));
    return out;
}

Frame outer_join_zero_fill(const Frame& left, const Frame& right, const std::vector<std::string>& on) {
    // The fill also reaches key cells that were null, and the columns of whichever side had no
    // matching row.
    return fill_nulls_zero(merge(left, right, on, How::Outer));
}

}  // namespace frame
