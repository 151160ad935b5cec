// Accuracy benchmark: forecasts every series of an M4-format folder (one *train*.csv, one *test*.csv)
// with naive, seasonal naive and the tuned additive model, and prints sMAPE, MASE, CPU milliseconds
// per series, ratios to naive and peak memory; the last line is the summary of the tuned model.
#include "Models/prophet/additive.hpp"
#include "Models/registry.hpp"

#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace additive = Models::prophet::additive;

namespace {

constexpr int kHorizon = 13;
constexpr int kSeasonLength = 52;

struct Series {
    std::string id;
    std::vector<double> train, test;
};

// A forecasting method: history and horizon in, forecast out.
struct Method {
    std::string name;
    std::function<std::vector<double>(const Series&, int)> forecast;
};

std::string unquote(std::string cell) {
    while (!cell.empty() && (cell.back() == '\r' || cell.back() == '\n')) cell.pop_back();
    if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"') cell = cell.substr(1, cell.size() - 2);
    return cell;
}

// Rows of id followed by values; empty cells pad the end. A first row that is not numeric is a header.
std::map<std::string, std::vector<double>> read_rows(const fs::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot open " + file.string());
    std::map<std::string, std::vector<double>> rows;
    std::string line;
    for (int line_no = 1; std::getline(in, line); ++line_no) {
        std::stringstream ss(line);
        std::string cell, id;
        std::getline(ss, id, ',');
        id = unquote(id);
        std::vector<double> values;
        bool numeric = true;
        while (std::getline(ss, cell, ',')) {
            cell = unquote(cell);
            if (cell.empty()) continue;
            try {
                size_t used = 0;
                values.push_back(std::stod(cell, &used));
                if (used != cell.size()) numeric = false;
            } catch (const std::exception&) {
                numeric = false;
            }
        }
        if (!numeric && line_no == 1) continue;
        if (!numeric) throw std::runtime_error(file.string() + " row " + std::to_string(line_no) + ": not a number");
        if (!id.empty()) rows[id] = std::move(values);
    }
    return rows;
}

fs::path find_file(const fs::path& folder, const std::string& part) {
    for (const auto& e : fs::directory_iterator(folder)) {
        std::string name = e.path().filename().string();
        if (e.is_regular_file() && name.find(part) != std::string::npos && name.ends_with(".csv")) return e.path();
    }
    throw std::runtime_error("no *" + part + "*.csv in " + folder.string());
}

std::vector<Series> read_folder(const fs::path& folder) {
    auto train = read_rows(find_file(folder, "train"));
    auto test = read_rows(find_file(folder, "test"));
    std::vector<Series> out;
    for (auto& [id, values] : train) {
        auto t = test.find(id);
        if (t == test.end()) throw std::runtime_error("series " + id + " has no test row");
        if (values.empty() || t->second.size() < kHorizon) throw std::runtime_error("series " + id + " is too short");
        t->second.resize(kHorizon);
        out.push_back({id, std::move(values), std::move(t->second)});
    }
    return out;
}

double smape(const std::vector<double>& a, const std::vector<double>& f) {
    double sum = 0.0;
    for (size_t k = 0; k < a.size(); ++k) {
        double denom = std::fabs(a[k]) + std::fabs(f[k]);
        sum += denom > 0 ? 200.0 * std::fabs(a[k] - f[k]) / denom : 0.0;
    }
    return sum / a.size();
}

double mase(const std::vector<double>& train, const std::vector<double>& a, const std::vector<double>& f) {
    double scale = 0.0;
    for (size_t i = 1; i < train.size(); ++i) scale += std::fabs(train[i] - train[i - 1]);
    scale /= std::max<size_t>(1, train.size() - 1);
    double err = 0.0;
    for (size_t k = 0; k < a.size(); ++k) err += std::fabs(a[k] - f[k]);
    return scale > 0 ? err / a.size() / scale : 0.0;
}

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

std::vector<double> naive(const Series& s, int h) { return std::vector<double>(h, s.train.back()); }

std::vector<double> seasonal_naive(const Series& s, int h) {
    std::vector<double> f(h);
    int n = static_cast<int>(s.train.size());
    for (int k = 0; k < h; ++k) {
        int back = kSeasonLength - (k % kSeasonLength);
        f[k] = n >= back ? s.train[n - back] : s.train.back();
    }
    return f;
}

// Parameters the tuned model chose per series, so that the cached run can reuse them.
std::vector<nlohmann::ordered_json> chosen_params;
std::map<std::string, size_t> series_index;

std::vector<double> tuned(const Series& s, int h) {
    auto r = additive::fit_forecast(s.train, "W-Fri", h);
    chosen_params[series_index.at(s.id)] = r.params;
    return r.yhat;
}

std::vector<double> tuned_cached(const Series& s, int h) {
    return additive::fit_forecast(s.train, "W-Fri", h, chosen_params[series_index.at(s.id)]).yhat;
}

// A weekly history as the system's frames carry it: Fridays up to an arbitrary end, and y.
frame::Frame weekly_frame(const std::vector<double>& y) {
    const frame::Date end = frame::Date::parse("2019-12-27");
    std::vector<frame::Timestamp> ds(y.size());
    for (size_t k = 0; k < y.size(); ++k)
        ds[k] = frame::Timestamp::from_date(end.add_days(-7 * int(y.size() - 1 - k)));
    return frame::make_frame({{"ds", frame::Column::timestamps(std::move(ds))}, {"y", frame::Column::floats(y)}});
}

// A model adapter of the registry, called as the forecasting runs reach it.
Method adapter_method(const std::string& name) {
    return {name, [name](const Series& s, int h) {
                Models::base::ForecastArgs args;
                args.data = weekly_frame(s.train);
                args.end_date = args.data.col("ds").get(s.train.size() - 1);
                args.horizon = h;
                args.freq = "W-Fri";
                auto [fc, params] = Models::registry::get_adapter(name)->fit_and_forecast(args);
                return fc.col("y").to_doubles();
            }};
}

// Further models of the comparison: the zero-shot adapter.
std::vector<Method> adapter_methods() { return {adapter_method("chronos")}; }

struct Score {
    double smape = 0, mase = 0, ms = 0;
};

// Runs one method over all series on `threads` workers; the time is CPU time per series.
Score run(const Method& m, const std::vector<Series>& all, unsigned threads) {
    std::vector<Score> per(all.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next++) < all.size();) {
            double t0 = thread_cpu_ms();
            auto f = m.forecast(all[i], kHorizon);
            per[i].ms = thread_cpu_ms() - t0;
            per[i].smape = smape(all[i].test, f);
            per[i].mase = mase(all[i].train, all[i].test, f);
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
    Score total;
    for (const auto& p : per) {
        total.smape += p.smape / all.size();
        total.mase += p.mase / all.size();
        total.ms += p.ms / all.size();
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path(QUORVANE_ROOT) / ".." / "shared" / "bench" / "m4-weekly";
        std::vector<Series> all = read_folder(folder);
        chosen_params.assign(all.size(), nullptr);
        for (size_t i = 0; i < all.size(); ++i) series_index[all[i].id] = i;
        unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));

        std::vector<Method> methods = {{"naive", naive}, {"seasonal-naive", seasonal_naive}, {"prophet", tuned},
                                       {"prophet-cached", tuned_cached}};
        for (auto& m : adapter_methods()) methods.push_back(std::move(m));

        std::printf("forecast accuracy: %zu series from %s, horizon %d, %u threads\n", all.size(),
                    folder.string().c_str(), kHorizon, threads);
        std::printf("%-16s %8s %8s %11s %12s %11s\n", "method", "sMAPE", "MASE", "ms/series", "sMAPE/naive", "MASE/naive");
        std::map<std::string, Score> scores;
        for (const auto& m : methods) {
            Score s = run(m, all, threads);
            scores[m.name] = s;
            const Score& base = scores.at("naive");
            std::printf("%-16s %8.3f %8.3f %11.3f %12.3f %11.3f\n", m.name.c_str(), s.smape, s.mase, s.ms,
                        s.smape / base.smape, s.mase / base.mase);
        }
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("peak memory: %.1f MB\n", usage.ru_maxrss / 1024.0);
        const Score& p = scores.at("prophet");
        std::printf("accuracy prophet smape=%.3f mase=%.3f ms=%.3f\n", p.smape, p.mase, p.ms);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "forecast_accuracy: %s\n", e.what());
        return 1;
    }
}
