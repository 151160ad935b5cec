// Accuracy benchmark: forecasts every series of each set found in the given folders (the M4 wide
// files Weekly-train-*.csv / Weekly-test-*.csv and the M3 long files M3-Yearly-..., M3-Quarterly-...,
// M3-Monthly-...) with naive, seasonal naive, the tuned model (searched and from cached parameters)
// and the zero-shot model. Per set and model it prints sMAPE, MASE, CPU milliseconds per series and
// the counts of runaway and negative forecasts; the last line is the tuned model's weekly summary.
#include "Models/prophet/additive.hpp"
#include "Models/registry.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace additive = Models::prophet::additive;

namespace {

constexpr double kRunawayFactor = 10.0;  // a forecast above this multiple of the history's maximum

struct Series {
    std::string id;
    std::vector<double> train, test;
};

// One benchmark set: its series, its period code, the season length of seasonal naive and the
// seasonal period of the MASE scale.
struct Set {
    std::string name;
    std::string code;
    int season = 1;
    int mase_period = 1;
    std::vector<Series> series;
};

struct SetKind {
    std::string name, prefix, code;
    int season, mase_period;
    bool wide;
};

const std::vector<SetKind> kKinds = {{"M3-Yearly", "M3-Yearly", "Y", 1, 1, false},
                                     {"M3-Quarterly", "M3-Quarterly", "Q", 4, 4, false},
                                     {"M3-Monthly", "M3-Monthly", "M", 12, 12, false},
                                     {"Weekly", "Weekly", "W-Fri", 52, 1, true}};

using Rows = std::vector<std::pair<std::string, std::vector<double>>>;  // series in file order

std::string unquote(std::string cell) {
    while (!cell.empty() && (cell.back() == '\r' || cell.back() == '\n')) cell.pop_back();
    if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"') cell = cell.substr(1, cell.size() - 2);
    return cell;
}

std::vector<std::string> cells_of(const std::string& line) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, ',');) cells.push_back(unquote(cell));
    return cells;
}

std::optional<double> number(const std::string& cell) {
    try {
        size_t used = 0;
        double v = std::stod(cell, &used);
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
    std::getline(in, line);
    for (int line_no = 2; std::getline(in, line); ++line_no)
        if (!unquote(line).empty()) row(cells_of(line), line_no);
}

double checked_number(const std::string& cell, const fs::path& file, int line_no) {
    auto v = number(cell);
    if (!v) throw std::runtime_error(file.string() + " row " + std::to_string(line_no) + ": not a number");
    return *v;
}

// Wide rows: the series id followed by its values; empty cells pad the end.
Rows read_wide(const fs::path& file) {
    Rows rows;
    for_each_row(file, [&](const std::vector<std::string>& cells, int line_no) {
        std::vector<double> values;
        for (size_t c = 1; c < cells.size(); ++c)
            if (!cells[c].empty()) values.push_back(checked_number(cells[c], file, line_no));
        rows.emplace_back(cells.at(0), std::move(values));
    });
    return rows;
}

// Long rows: unique_id, ds, y, each series' rows together and in time order.
Rows read_long(const fs::path& file) {
    Rows rows;
    for_each_row(file, [&](const std::vector<std::string>& cells, int line_no) {
        if (cells.size() < 3)
            throw std::runtime_error(file.string() + " row " + std::to_string(line_no) + ": expected unique_id,ds,y");
        if (rows.empty() || rows.back().first != cells[0]) rows.emplace_back(cells[0], std::vector<double>{});
        rows.back().second.push_back(checked_number(cells[2], file, line_no));
    });
    return rows;
}

std::optional<fs::path> find_file(const fs::path& folder, const std::string& prefix) {
    for (const auto& e : fs::directory_iterator(folder)) {
        std::string name = e.path().filename().string();
        if (e.is_regular_file() && name.starts_with(prefix) && name.ends_with(".csv")) return e.path();
    }
    return std::nullopt;
}

std::vector<Series> paired(const Rows& train, const Rows& test) {
    std::map<std::string, const std::vector<double>*> by_id;
    for (const auto& [id, values] : test) by_id[id] = &values;
    std::vector<Series> out;
    for (const auto& [id, values] : train) {
        auto t = by_id.find(id);
        if (t == by_id.end()) throw std::runtime_error("series " + id + " has no test rows");
        if (values.empty() || t->second->empty()) throw std::runtime_error("series " + id + " is empty");
        out.push_back({id, values, *t->second});
    }
    return out;
}

std::vector<Set> read_sets(const fs::path& folder) {
    std::vector<Set> sets;
    for (const SetKind& k : kKinds) {
        auto train = find_file(folder, k.prefix + "-train-");
        auto test = find_file(folder, k.prefix + "-test-");
        if (!train || !test) continue;
        auto read = k.wide ? read_wide : read_long;
        sets.push_back({k.name, k.code, k.season, k.mase_period, paired(read(*train), read(*test))});
    }
    return sets;
}

double smape(const std::vector<double>& a, const std::vector<double>& f) {
    double sum = 0.0;
    for (size_t k = 0; k < a.size(); ++k) {
        double denom = std::fabs(a[k]) + std::fabs(f[k]);
        sum += denom > 0 ? 200.0 * std::fabs(a[k] - f[k]) / denom : 0.0;
    }
    return sum / a.size();
}

double mase(const std::vector<double>& train, const std::vector<double>& a, const std::vector<double>& f, int m) {
    double scale = 0.0;
    size_t terms = 0;
    for (size_t i = m; i < train.size(); ++i, ++terms) scale += std::fabs(train[i] - train[i - m]);
    scale /= std::max<size_t>(1, terms);
    double err = 0.0;
    for (size_t k = 0; k < a.size(); ++k) err += std::fabs(a[k] - f[k]);
    return scale > 0 ? err / a.size() / scale : 0.0;
}

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A forecasting method: set, series index and horizon in, forecast out.
struct Method {
    std::string name;
    std::function<std::vector<double>(const Set&, size_t, int)> forecast;
};

std::vector<double> naive(const Set& set, size_t i, int h) {
    return std::vector<double>(h, set.series[i].train.back());
}

std::vector<double> seasonal_naive(const Set& set, size_t i, int h) {
    const auto& y = set.series[i].train;
    std::vector<double> f(h);
    int n = static_cast<int>(y.size());
    for (int k = 0; k < h; ++k) {
        int back = set.season - (k % set.season);
        f[k] = n >= back ? y[n - back] : y.back();
    }
    return f;
}

// Parameters the tuned model chose per series of the current set, for the cached run to reuse.
std::vector<nlohmann::ordered_json> chosen_params;

std::vector<double> tuned(const Set& set, size_t i, int h) {
    auto r = additive::fit_forecast(set.series[i].train, set.code, h);
    chosen_params[i] = r.params;
    return r.yhat;
}

std::vector<double> tuned_cached(const Set& set, size_t i, int h) {
    return additive::fit_forecast(set.series[i].train, set.code, h, chosen_params[i]).yhat;
}

// A history as the system's frames carry it: consecutive period labels and y.
frame::Frame history_frame(const std::vector<double>& y, const std::string& code) {
    std::vector<frame::Timestamp> ds(y.size());
    frame::Date label = frame::period_end(frame::Date::parse("1940-01-01"), code);
    for (size_t k = 0; k < y.size(); ++k, label = frame::next_period_end(label, code))
        ds[k] = frame::Timestamp::from_date(label);
    return frame::make_frame({{"ds", frame::Column::timestamps(std::move(ds))}, {"y", frame::Column::floats(y)}});
}

// A model adapter of the registry, called as the forecasting runs reach it.
Method adapter_method(const std::string& name) {
    return {name, [name](const Set& set, size_t i, int h) {
                const auto& y = set.series[i].train;
                Models::base::ForecastArgs args;
                args.data = history_frame(y, set.code);
                args.end_date = args.data.col("ds").get(y.size() - 1);
                args.horizon = h;
                args.freq = set.code;
                auto [fc, params] = Models::registry::get_adapter(name)->fit_and_forecast(args);
                return fc.col("y").to_doubles();
            }};
}

struct Score {
    double smape = 0, mase = 0, ms = 0;
    int runaway = 0, negative = 0;
};

Score score_one(const Set& set, const Series& s, const std::vector<double>& f) {
    Score sc;
    sc.smape = smape(s.test, f);
    sc.mase = mase(s.train, s.test, f, set.mase_period);
    const double top = *std::max_element(s.train.begin(), s.train.end());
    const bool non_negative = *std::min_element(s.train.begin(), s.train.end()) >= 0.0;
    sc.runaway = std::any_of(f.begin(), f.end(),
                             [&](double v) { return !std::isfinite(v) || v > kRunawayFactor * std::fabs(top); });
    sc.negative = non_negative && std::any_of(f.begin(), f.end(), [](double v) { return v < 0.0; });
    return sc;
}

// Runs one method over all series of a set on `threads` workers; the time is CPU time per series.
Score run(const Method& m, const Set& set, unsigned threads) {
    std::vector<Score> per(set.series.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next++) < set.series.size();) {
            const Series& s = set.series[i];
            double t0 = thread_cpu_ms();
            auto f = m.forecast(set, i, static_cast<int>(s.test.size()));
            double ms = thread_cpu_ms() - t0;
            per[i] = score_one(set, s, f);
            per[i].ms = ms;
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
    Score total;
    const double n = static_cast<double>(set.series.size());
    for (const auto& p : per) {
        total.smape += p.smape / n;
        total.mase += p.mase / n;
        total.ms += p.ms / n;
        total.runaway += p.runaway;
        total.negative += p.negative;
    }
    return total;
}

std::vector<Method> methods() {
    return {{"naive", naive},
            {"seasonal-naive", seasonal_naive},
            {"prophet", tuned},
            {"prophet-cached", tuned_cached},
            adapter_method("chronos")};
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<fs::path> folders;
        for (int a = 1; a < argc; ++a) folders.emplace_back(argv[a]);
        if (folders.empty()) {
            const fs::path shared = fs::path(QUORVANE_ROOT) / ".." / "shared" / "bench";
            folders = {shared / "m3", shared / "m4-weekly"};
        }
        std::vector<Set> sets;
        for (const auto& folder : folders)
            for (auto& set : read_sets(folder)) sets.push_back(std::move(set));
        if (sets.empty()) throw std::runtime_error("no benchmark set found");
        std::stable_sort(sets.begin(), sets.end(),
                         [](const Set& a, const Set& b) { return (a.name == "Weekly") < (b.name == "Weekly"); });
        unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));

        std::optional<Score> weekly_tuned;
        for (const Set& set : sets) {
            std::printf("forecast accuracy: %s, %zu series, period code %s, %u threads\n", set.name.c_str(),
                        set.series.size(), set.code.c_str(), threads);
            chosen_params.assign(set.series.size(), nullptr);
            for (const Method& m : methods()) {
                Score s = run(m, set, threads);
                if (set.name == "Weekly" && m.name == "prophet") weekly_tuned = s;
                std::printf("accuracy %s %s smape=%.3f mase=%.3f ms=%.3f runaway=%d negative=%d\n", set.name.c_str(),
                            m.name.c_str(), s.smape, s.mase, s.ms, s.runaway, s.negative);
            }
        }
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("peak memory: %.1f MB\n", usage.ru_maxrss / 1024.0);
        if (weekly_tuned)
            std::printf("accuracy prophet smape=%.3f mase=%.3f ms=%.3f\n", weekly_tuned->smape, weekly_tuned->mase,
                        weekly_tuned->ms);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "forecast_accuracy: %s\n", e.what());
        return 1;
    }
}
