// Accuracy benchmark: forecasts every series of each set found in the given folders (the M4 wide
// files Weekly-train-*.csv / Weekly-test-*.csv and the M3 long files M3-Yearly-..., M3-Quarterly-...,
// M3-Monthly-...) with naive, seasonal naive, the tuned model (searched and from cached parameters)
// and the zero-shot model. Per set and model it prints sMAPE, MASE (over the series whose history is
// not constant, with the count of those left out), CPU milliseconds per series and the counts of
// runaway and negative forecasts; the last line is the tuned model's weekly summary.
#include "Models/prophet/additive.hpp"
#include "Models/registry.hpp"
#include "bench/accuracy/sets.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace additive = Models::prophet::additive;

namespace {

using accuracy::Set;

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

// Runs one method over all series of a set on `threads` workers; the time is CPU time per series.
accuracy::SetScore run(const Method& m, const Set& set, unsigned threads) {
    std::vector<accuracy::SeriesScore> per(set.series.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next++) < set.series.size();) {
            const accuracy::Series& s = set.series[i];
            double t0 = thread_cpu_ms();
            auto f = m.forecast(set, i, static_cast<int>(s.test.size()));
            double ms = thread_cpu_ms() - t0;
            per[i] = accuracy::score_series(set, s, f);
            per[i].ms = ms;
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
    return accuracy::mean_score(per);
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
            for (auto& set : accuracy::read_sets(folder)) sets.push_back(std::move(set));
        if (sets.empty()) throw std::runtime_error("no benchmark set found");
        std::stable_sort(sets.begin(), sets.end(),
                         [](const Set& a, const Set& b) { return (a.name == "Weekly") < (b.name == "Weekly"); });
        unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));

        std::optional<accuracy::SetScore> weekly_tuned;
        for (const Set& set : sets) {
            std::printf("forecast accuracy: %s, %zu series, period code %s, %u threads\n", set.name.c_str(),
                        set.series.size(), set.code.c_str(), threads);
            chosen_params.assign(set.series.size(), nullptr);
            for (const Method& m : methods()) {
                accuracy::SetScore s = run(m, set, threads);
                if (set.name == "Weekly" && m.name == "prophet") weekly_tuned = s;
                std::printf("accuracy %s %s smape=%.3f mase=%.3f mase-left-out=%zu ms=%.3f runaway=%d negative=%d\n",
                            set.name.c_str(), m.name.c_str(), s.smape, s.mase, s.mase_left_out, s.ms, s.runaway,
                            s.negative);
            }
        }
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("peak memory: %.1f MB\n", usage.ru_maxrss / 1024.0);
        if (weekly_tuned)
            std::printf("accuracy prophet smape=%.3f mase=%.3f mase-left-out=%zu ms=%.3f\n", weekly_tuned->smape,
                        weekly_tuned->mase, weekly_tuned->mase_left_out, weekly_tuned->ms);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "forecast_accuracy: %s\n", e.what());
        return 1;
    }
}
