/*
 * Reads paired train and test CSV files for each of four fixed set kinds into Set values, and
 * scores forecasts against them. read_sets finds each kind's train and test files by name prefix
 * and parses both with the wide or long reader the kind selects. It rejects repeated ids in either
 * file and pairs train series with test series by id, keeping the train file's order. Kinds
 * without both files are skipped. score_series computes sMAPE, an optional MASE and
 * runaway/negative flags for one forecast, and mean_score averages those scores over a set; a
 * forecast is read at every index of the test vector, so it needs at least that many values.
 */
#include "bench/accuracy/sets.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace accuracy {

namespace fs = std::filesystem;

namespace {

constexpr double kRunawayFactor = 10.0;  // a forecast above this multiple of the history's maximum

// One entry per set the reader looks for: name and code are copied into the Set, prefix selects
// the two files, season and mase_period pass through unchanged, and wide picks read_wide over
// read_long.
struct SetKind {
    std::string name, prefix, code;
    int season, mase_period;
    bool wide;
};

// Kinds are tried in this order, so read_sets returns the sets it finds in this order; Weekly
// keeps a season of 52 for seasonal naive but a MASE period of 1.
const std::vector<SetKind> kKinds = {{"M3-Yearly", "M3-Yearly", "Y", 1, 1, false},
                                     {"M3-Quarterly", "M3-Quarterly", "Q", 4, 4, false},
                                     {"M3-Monthly", "M3-Monthly", "M", 12, 12, false},
                                     {"Weekly", "Weekly", "W-Fri", 52, 1, true}};

using Rows = std::vector<std::pair<std::string, std::vector<double>>>;  // series in file order

// Trailing CR/LF is stripped before the quote check, so the last cell of a CRLF line still loses
// its quotes; only one outer pair is removed, and a lone quote (size 1) is kept.
std::string unquote(std::string cell) {
    while (!cell.empty() && (cell.back() == '\r' || cell.back() == '\n')) cell.pop_back();
    if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"') cell = cell.substr(1, cell.size() - 2);
    return cell;
}

std::vector<std::string> cells_of(const std::string& line) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    // Splits on every comma, quoted or not; getline yields no final empty cell for a line ending
    // in a comma.
    for (std::string cell; std::getline(ss, cell, ',');) cells.push_back(unquote(cell));
    return cells;
}

std::optional<double> number(const std::string& cell) {
    try {
        size_t used = 0;
        double v = std::stod(cell, &used);
        // A cell counts only if stod consumed all of it, so "12abc" or "1 " is rejected; an empty
        // cell or an out-of-range value makes stod throw and also gives nullopt.
        if (used == cell.size()) return v;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Calls `row` with the cells of every line after the header.
void for_each_row(const fs::path& file, const std::function<void(const std::vector<std::string>&, int)>& row) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot open " + file.string());
    std::string line;
    // Discards the header; numbering then starts at 2 so errors name the file's own line numbers,
    // and skipped blank lines are still counted.
    std::getline(in, line);
    for (int line_no = 2; std::getline(in, line); ++line_no)
        if (!unquote(line).empty()) row(cells_of(line), line_no);
}

double checked_number(const std::string& cell, const fs::path& file, int line_no) {
    auto v = number(cell);
    if (!v) throw std::runtime_error(file.string() + " row " + std::to_string(line_no) + ": not a number");
    return *v;
}

// Each series once: a repeated id would pair one series' history with another's test rows.
void require_unique_ids(const Rows& rows, const fs::path& file) {
    // insert reports false for an id already seen, so the first repeat throws.
    std::set<std::string> seen;
    for (const auto& [id, values] : rows)
        if (!seen.insert(id).second)
            throw std::runtime_error(file.string() + ": series id '" + id + "' appears more than once");
}

// Wide rows: the series id followed by its values; empty cells pad the end.
Rows read_wide(const fs::path& file) {
    Rows rows;
    for_each_row(file, [&](const std::vector<std::string>& cells, int line_no) {
        std::vector<double> values;
        // Column 0 is the id; empty cells are dropped wherever they occur in the row, and a row
        // with only an id becomes an empty series that paired rejects.
        for (size_t c = 1; c < cells.size(); ++c)
            if (!cells[c].empty()) values.push_back(checked_number(cells[c], file, line_no));
        rows.emplace_back(cells.at(0), std::move(values));
    });
    require_unique_ids(rows, file);
    return rows;
}

// Long rows: unique_id, ds, y, each series' rows together and in time order.
Rows read_long(const fs::path& file) {
    Rows rows;
    for_each_row(file, [&](const std::vector<std::string>& cells, int line_no) {
        if (cells.size() < 3)
            throw std::runtime_error(file.string() + " row " + std::to_string(line_no) + ": expected unique_id,ds,y");
        // A new series starts whenever the id differs from the previous row's, so a series whose
        // rows are split apart becomes two entries and require_unique_ids rejects the file; the ds
        // column is never read, and values keep file order.
        if (rows.empty() || rows.back().first != cells[0]) rows.emplace_back(cells[0], std::vector<double>{});
        rows.back().second.push_back(checked_number(cells[2], file, line_no));
    });
    require_unique_ids(rows, file);
    return rows;
}

// Returns the first match in directory iteration order, which is unspecified; directory_iterator
// throws filesystem_error if the folder cannot be opened.
std::optional<fs::path> find_file(const fs::path& folder, const std::string& prefix) {
    for (const auto& e : fs::directory_iterator(folder)) {
        std::string name = e.path().filename().string();
        if (e.is_regular_file() && name.starts_with(prefix) && name.ends_with(".csv")) return e.path();
    }
    return std::nullopt;
}

std::vector<Series> paired(const Rows& train, const Rows& test) {
    std::map<std::string, const std::vector<double>*> by_id;
    // Test ids with no train series are ignored; the pointers stay valid because `test` outlives
    // this call and is not modified.
    for (const auto& [id, values] : test) by_id[id] = &values;
    std::vector<Series> out;
    for (const auto& [id, values] : train) {
        auto t = by_id.find(id);
        if (t == by_id.end()) throw std::runtime_error("series " + id + " has no test rows");
        // An empty history would leave score_series dereferencing max_element of an empty range,
        // and an empty test would divide by zero in smape and mase.
        if (values.empty() || t->second->empty()) throw std::runtime_error("series " + id + " is empty");
        out.push_back({id, values, *t->second});
    }
    return out;
}

}  // namespace

std::vector<Set> read_sets(const fs::path& folder) {
    std::vector<Set> sets;
    for (const SetKind& k : kKinds) {
        auto train = find_file(folder, k.prefix + "-train-");
        auto test = find_file(folder, k.prefix + "-test-");
        // A kind with only one of its two files is skipped without an error.
        if (!train || !test) continue;
        auto read = k.wide ? read_wide : read_long;
        const Rows train_rows = read(*train), test_rows = read(*test);
        sets.push_back({k.name, k.code, k.season, k.mase_period, paired(train_rows, test_rows)});
    }
    return sets;
}

// Each term is 200·|a−f|/(|a|+|f|), from 0 to 200; for example a=100, f=80 gives 200·20/180 ≈
// 22.2. A step where both are zero adds 0 but still counts in the mean.
double smape(const std::vector<double>& a, const std::vector<double>& f) {
    double sum = 0.0;
    for (size_t k = 0; k < a.size(); ++k) {
        double denom = std::fabs(a[k]) + std::fabs(f[k]);
        sum += denom > 0 ? 200.0 * std::fabs(a[k] - f[k]) / denom : 0.0;
    }
    return sum / a.size();
}

std::optional<double> mase(const std::vector<double>& train, const std::vector<double>& a,
                           const std::vector<double>& f, int m) {
    double scale = 0.0;
    size_t terms = 0;
    // Scale is the mean absolute m-step difference of the history: train {10,12,15,11} with m=1
    // gives (2+3+4)/3 = 3. With m or fewer values there are no terms, max(1, …) keeps the division
    // defined, and the zero sum gives nullopt.
    for (size_t i = m; i < train.size(); ++i, ++terms) scale += std::fabs(train[i] - train[i - m]);
    scale /= std::max<size_t>(1, terms);
    if (scale == 0.0) return std::nullopt;
    double err = 0.0;
    for (size_t k = 0; k < a.size(); ++k) err += std::fabs(a[k] - f[k]);
    // Mean absolute error over the horizon divided by the scale: errors {3,6} with scale 3 give
    // 4.5/3 = 1.5.
    return err / a.size() / scale;
}

SeriesScore score_series(const Set& set, const Series& s, const std::vector<double>& f) {
    SeriesScore sc;
    sc.smape = smape(s.test, f);
    sc.mase = mase(s.train, s.test, f, set.mase_period);
    // Both extrema need a non-empty history, which paired guarantees.
    const double top = *std::max_element(s.train.begin(), s.train.end());
    const bool non_negative = *std::min_element(s.train.begin(), s.train.end()) >= 0.0;
    // The threshold uses |top|, so a history whose maximum is −5 flags any forecast above 50; NaN
    // and infinities are always flagged.
    sc.runaway = std::any_of(f.begin(), f.end(),
                             [&](double v) { return !std::isfinite(v) || v > kRunawayFactor * std::fabs(top); });
    // Flagged only when every history value is at or above zero.
    sc.negative = non_negative && std::any_of(f.begin(), f.end(), [](double v) { return v < 0.0; });
    return sc;
}

// ms is averaged like smape; score_series leaves it at 0.
SetScore mean_score(const std::vector<SeriesScore>& per) {
    SetScore total;
    for (const auto& p : per) {
        total.smape += p.smape;
        total.ms += p.ms;
        if (p.mase)
            total.mase += *p.mase;
        else
            ++total.mase_left_out;
        // Each bool adds 0 or 1, so runaway and negative become counts.
        total.runaway += p.runaway;
        total.negative += p.negative;
    }
    // Only series with a MASE are averaged; if none has one, mase stays 0 rather than NaN, and an
    // empty input leaves every field at zero.
    const size_t scaled = per.size() - total.mase_left_out;
    if (!per.empty()) {
        total.smape /= double(per.size());
        total.ms /= double(per.size());
    }
    if (scaled > 0) total.mase /= double(scaled);
    return total;
}

}  // namespace accuracy
