// Benchmark of the weekly forecasts of sparse customer demand: synthetic ERP data at the default
// scale of scripts/run.sh, copied by ledgerpull, then the weekly run over every customer segment with
// each model, trained up to 13 weeks before the data's last complete week. The forecasts the run
// stored are scored against those held-back weeks (a week without a stored row counts as 0):
//  * unforecast-share: of the segments with sales in at least half of their last 13 training weeks,
//    the share that got no stored forecast at all (the planner sees nothing for them);
//  * mase / rmsse: the mean absolute and the root mean squared error over the held-back weeks, scaled
//    by the in-sample one-step naive error of the training weeks from the first sale on (the RMSSE
//    of the M5 competition), averaged over the segments with a non-zero scale.
// Beside each model, the same figures of a baseline computed here: the mean of the last 13 training
// weeks, repeated.
// Takes the cluster from the PG* environment variables and creates its own databases and root.
//   bench_sparse [customers]
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "config/enginehub.hpp"
#include "config/log_config.hpp"
#include "db/transactions.hpp"
#include "forecast/demand.hpp"
#include "pipelines/ledgersync.hpp"
#include "pipelines/runcore.hpp"
#include "bench/support/generated.hpp"

namespace {

using jsonio::Json;
using frame::Date;
using frame::Timestamp;
namespace fs = std::filesystem;
namespace tx = db::transactions;
namespace rc = pipelines::runcore;

constexpr int kHeldBack = 13;               // weeks scored, the weekly running horizon
const std::string kLastDay = "2024-06-30";  // a Sunday: the last complete week ends on 2024-06-28
const std::string kEndDate = "2024-04-05";  // the run trains up to the week before, ending 2024-03-29
const Date kSplit = Date::ymd(2024, 3, 29);

using SegmentKey = std::pair<std::string, std::string>;  // customer, material group
using Weekly = std::map<int32_t, double>;                // period label (days) -> cartons

struct Scores {
    int segments = 0, active = 0, active_unforecast = 0, scored = 0;
    double mase = 0, rmsse = 0;
    void add_error(const std::vector<double>& actual, const std::vector<double>& forecast,
                   const std::vector<double>& train) {
        auto first = std::find_if(train.begin(), train.end(), [](double v) { return v != 0; });
        double abs_scale = 0, sq_scale = 0;
        int steps = 0;
        for (auto it = first; it != train.end() && std::next(it) != train.end(); ++it, ++steps) {
            abs_scale += std::fabs(*std::next(it) - *it);
            sq_scale += (*std::next(it) - *it) * (*std::next(it) - *it);
        }
        if (steps == 0 || abs_scale == 0) return;
        double abs_error = 0, sq_error = 0;
        for (size_t k = 0; k < actual.size(); ++k) {
            abs_error += std::fabs(actual[k] - forecast[k]);
            sq_error += (actual[k] - forecast[k]) * (actual[k] - forecast[k]);
        }
        const double n = double(actual.size());
        mase += (abs_error / n) / (abs_scale / steps);
        rmsse += std::sqrt((sq_error / n) / (sq_scale / steps));
        ++scored;
    }
    double unforecast_share() const { return active ? double(active_unforecast) / active : 0.0; }
    std::string line(const std::string& name) const {
        return fmt::format("sparse {} mase {:.3f} rmsse {:.3f}", name, scored ? mase / scored : NAN,
                           scored ? rmsse / scored : NAN);
    }
};

// The weekly demand of every customer segment of the run, as the run reads it.
std::map<SegmentKey, Weekly> segment_demand(const Json& schema, sqlkit::Engine& engine) {
    const auto logger = config::log_config::get_logger("bench_sparse");
    frame::Frame ignored = rc::read_segment_list(rc::WEEKLY.ignored_segments_file, logger);
    frame::Frame blacklist = rc::read_segment_list(rc::BLACKLIST_FILE, logger);
    const frame::Frame segments =
        rc::_load_segments(schema, engine, ignored, blacklist, tx::MATERIAL_GROUP, logger, std::nullopt);
    std::map<SegmentKey, Weekly> out;
    for (size_t i = 0; i < segments.rows(); ++i) {
        const rc::SegmentRow row = rc::segment_row(segments, i, tx::MATERIAL_GROUP);
        if (!row.customer || !row.segment || row.sales_office) continue;
        const db::queries::FilterDict filter = {{tx::CUSTOMER, *row.customer}, {tx::MATERIAL_GROUP, *row.segment}};
        const frame::Frame demand = forecast::demand::get_historical_demand(
            schema, engine, filter, Timestamp::parse("2000-01-01 00:00:00"), std::nullopt, tx::CARTONS);
        Weekly& weeks = out[{*row.customer, *row.segment}];
        for (size_t r = 0; r < demand.rows(); ++r)
            weeks[demand.col("ds").ts(r).date().days] = demand.col("y").number(r);
    }
    return out;
}

// The cartons of the run's stored forecasts per customer segment and week.
std::map<SegmentKey, Weekly> stored_forecasts(const Json& schema, sqlkit::Engine& engine) {
    const std::string sql = fmt::format(
        "SELECT {c}, {g}, {d}::date AS week, sum({q}) AS cartons FROM {t} WHERE {v} = :label "
        "GROUP BY 1, 2, 3",
        fmt::arg("c", sqlkit::quote_ident(tx::CUSTOMER)), fmt::arg("g", sqlkit::quote_ident(tx::MATERIAL_GROUP)),
        fmt::arg("d", sqlkit::quote_ident(tx::DATE)), fmt::arg("q", sqlkit::quote_ident(tx::CARTONS)),
        fmt::arg("t", tx::table_name(schema)), fmt::arg("v", sqlkit::quote_ident(tx::VERSION)));
    const std::string label = rc::version_label(rc::WEEKLY.name, "Running", rc::customer_version(tx::MATERIAL_GROUP));
    std::map<SegmentKey, Weekly> out;
    for (const auto& row : sqlkit::exec(engine, sql, {{"label", frame::Value(label)}}))
        out[{row[0].c_str(), row[1].c_str()}][Date::parse(row[2].c_str()).days] = row[3].as<double>();
    return out;
}

double at(const Weekly& weeks, Date d) {
    const auto it = weeks.find(d.days);
    return it == weeks.end() ? 0.0 : it->second;
}

// The training weeks (from the segment's first week to the split) and the held-back weeks.
std::pair<std::vector<double>, std::vector<double>> split(const Weekly& weeks) {
    std::vector<double> train, test;
    if (weeks.empty()) return {train, test};
    for (Date d{weeks.begin()->first}; d <= kSplit; d = frame::next_period_end(d, tx::WEEKLY_CODE))
        train.push_back(at(weeks, d));
    for (Date d = frame::next_period_end(kSplit, tx::WEEKLY_CODE); int(test.size()) < kHeldBack;
         d = frame::next_period_end(d, tx::WEEKLY_CODE))
        test.push_back(at(weeks, d));
    return {train, test};
}

std::vector<double> last(const std::vector<double>& v, size_t n) {
    return std::vector<double>(v.end() - std::min(n, v.size()), v.end());
}

void score(const std::map<SegmentKey, Weekly>& demand, const std::map<SegmentKey, Weekly>& forecasts, Scores& model,
           Scores& baseline) {
    for (const auto& [key, weeks] : demand) {
        const auto [train, test] = split(weeks);
        if (train.size() < 2) continue;
        const auto recent = last(train, kHeldBack);
        const int selling = int(std::count_if(recent.begin(), recent.end(), [](double v) { return v > 0; }));
        const auto stored = forecasts.find(key);
        std::vector<double> forecast;
        for (Date d = frame::next_period_end(kSplit, tx::WEEKLY_CODE); int(forecast.size()) < kHeldBack;
             d = frame::next_period_end(d, tx::WEEKLY_CODE))
            forecast.push_back(stored == forecasts.end() ? 0.0 : at(stored->second, d));
        double mean = 0;
        for (double v : recent) mean += v / double(recent.size());
        for (Scores* s : {&model, &baseline}) {
            ++s->segments;
            if (2 * selling >= kHeldBack) ++s->active;
        }
        if (2 * selling >= kHeldBack && stored == forecasts.end()) ++model.active_unforecast;
        if (2 * selling >= kHeldBack && !(mean > 0)) ++baseline.active_unforecast;
        model.add_error(test, forecast, train);
        baseline.add_error(test, std::vector<double>(test.size(), std::max(mean, 0.0)), train);
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // The default scale of scripts/run.sh.
        erpsim::Scale scale;
        scale.customers = argc > 1 ? std::stoi(argv[1]) : 200;
        scale.materials = 80;
        scale.material_groups = 12;
        scale.sales_offices = 10;
        scale.years = 3.0;
        scale.last_day = kLastDay;
        scale.seed = 42;
        auto [erp, store, config] = benchsupport::generate("bench_sparse", scale);
        config["EndDate"] = kEndDate;
        config["clear_old_run"] = true;
        const fs::path root = runroot::make_root("bench_sparse", config);
        fs::current_path(root);
        benchsupport::copy_sales(kLastDay);
        const auto engine = sqlkit::Engine::create(store);
        const std::map<SegmentKey, Weekly> demand = segment_demand(config, *engine);

        std::vector<std::string> closing;
        for (const std::string model : {"prophet", "chronos"}) {
            config["ForecastModel"] = model;
            runroot::write_config(root, config);
            sqlkit::exec(*engine, "TRUNCATE model_parameters");
            sqlkit::exec(*engine,
                         fmt::format("DELETE FROM {} WHERE {} <> :label", tx::table_name(config),
                                     sqlkit::quote_ident(tx::VERSION)),
                         {{"label", frame::Value(tx::HISTORICAL)}});
            rc::run_standard_pipeline(rc::WEEKLY);
            Scores scores, baseline;
            score(demand, stored_forecasts(config, *engine), scores, baseline);
            std::cout << fmt::format(
                "sparse {}: {} customer segments, {} with sales in at least half of their last {} training weeks, "
                "{} of these without a stored forecast\n",
                model, scores.segments, scores.active, kHeldBack, scores.active_unforecast);
            std::cout << fmt::format(
                "sparse {}: scaled errors over {} segments; baseline (mean of the last {} "
                "weeks) unforecast-share {:.3f}, {}\n",
                model, scores.scored, kHeldBack, baseline.unforecast_share(), baseline.line("baseline").substr(7));
            closing.push_back(fmt::format("sparse {} unforecast-share {:.3f}", model, scores.unforecast_share()));
            closing.push_back(scores.line(model));
        }
        fs::current_path(pgtest::repo_path(""));
        fs::remove_all(root);
        for (const auto& line : closing) std::cout << line << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_sparse: " << e.what() << "\n";
        return 1;
    }
}
