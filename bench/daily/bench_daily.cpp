// Benchmark of the daily run: the segment worker over 1,000 customer segments of a generated store
// with one worker thread and with four, each on engines sized to its worker count. Takes
// the cluster from the PG* environment variables and creates its own database. Prints the core
// count, the better of two runs per worker count and, last, the speed-up of four workers over one.
//   bench_daily [segments]
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "Models/registry.hpp"
#include "config/log_config.hpp"
#include "db/upload.hpp"
#include "pipelines/dailyrun.hpp"
#include "pipelines/runcore.hpp"
#include "support/pgtest.hpp"

namespace {

namespace dr = pipelines::dailyrun;
using jsonio::Json;

// Sales of every customer of group G1 in Riyadh, three materials, every day but Sunday.
void fill_store(sqlkit::Engine& engine, int segments) {
    sqlkit::exec(
        engine,
        "INSERT INTO transactions (\"Date1\", \"Sales Qty (CAR)\", \"Net Sales Qty (KG)\", \"Customer\", "
        "\"Customer Name\", \"Material Group\", \"Material\", \"Material Description EN\", "
        "\"Sales Office Desc. EN\", \"Division Code\", metadata_version) "
        "SELECT d::date, 10 + extract(isodow FROM d) + c % 7, 2 * (10 + extract(isodow FROM d) + c % 7), "
        "'C' || lpad(c::text, 5, '0'), 'Customer ' || c, 'G1', 'M' || (1 + (c + extract(doy FROM d)::int) % 3), "
        "'Material', 'Riyadh', 'D1', 'historical' "
        "FROM generate_series(1, :n) AS c, generate_series(DATE '2023-10-01', DATE '2024-03-12', "
        "INTERVAL '1 day') AS d WHERE extract(isodow FROM d) <> 7",
        {{"n", int64_t(segments)}});
}

Json bench_schema() {
    return jsonio::parse_text(R"json({
        "TransactionsTable": {"name": "transactions"},
        "Segmentation": {"date_column": "Date1", "target_column": "Sales Qty (CAR)"},
        "SegmentColumn": "Material Group", "SegmentsLimit": null, "WhitelistCustomers": false,
        "IgnoreLocationMaterialGroupSegments": true,
        "LeadTimePerLocation": {"Riyadh": {"Lead Time": 2}}, "expiry": {"2023": 60, "2024": 90},
        "ApproximateDailyUpdate": false, "MaterialDistributionDuration": 1,
        "EndDate": "2024-03-13", "ForecastKG": true, "SalesSubtraction": false, "ForecastModel": "chronos",
        "WeeklyHorizon": {"Running": 13}, "DailyHorizon": {"Running": 14}})json",
                              "bench configuration");
}

struct Timing {
    double seconds;
    int64_t processed;
};

Timing run_with(int workers, const Json& schema, const sqlkit::ConnSettings& db, const frame::Frame& segments,
                const frame::Frame& lists) {
    const sqlkit::PoolOptions pooled{workers, workers, 30, 1800.0, true};
    auto engine = sqlkit::Engine::create(db, pooled);
    auto upload_engine = sqlkit::Engine::create(db, pooled);
    db::upload::clean_forecast(schema, *engine);  // a later run must not find an earlier one's labels
    sqlkit::exec(*engine, "ANALYZE transactions");
    const auto adapter = Models::registry::get_adapter("chronos");
    const dr::DailyContext context{schema,
                                   *engine,
                                   *upload_engine,
                                   lists,
                                   "W-Fri",
                                   schema.at("WeeklyHorizon").at("Running"),
                                   schema.at("DailyHorizon").at("Running"),
                                   "Material Group",
                                   "Customer_MaterialGroup",
                                   "Location_MaterialGroup",
                                   lists,
                                   *adapter,
                                   int64_t(segments.rows())};
    const auto started = std::chrono::steady_clock::now();
    const dr::RunSummary summary = dr::run_segments(
        segments, workers, [&](const dr::SegmentRow& row) { return dr::_process_segment(row, context); },
        config::log_config::get_logger(dr::LOGGER_NAME), dr::wall_clock());
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), summary.processed};
}

}  // namespace

int main(int argc, char** argv) {
    const int segments_wanted = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (std::getenv("BENCH_LOG")) config::log_config::setup_logging();
    const sqlkit::ConnSettings db = pgtest::fresh_store("bench_daily");
    auto engine = sqlkit::Engine::create(db);
    fill_store(*engine, segments_wanted);
    sqlkit::exec(*engine, "ANALYZE transactions");
    const Json schema = bench_schema();

    frame::Frame lists = frame::make_frame(
        {{"Customer", frame::Column(frame::DType::Text)}, {"Material Group", frame::Column(frame::DType::Text)}});
    frame::Frame ignored = lists, blacklist = lists;
    const frame::Frame segments = pipelines::runcore::_load_segments(
        schema, *engine, ignored, blacklist, "Material Group", config::log_config::get_logger(dr::LOGGER_NAME), lists);

    std::cout << fmt::format("daily cores {}", std::thread::hardware_concurrency()) << std::endl;
    // Each worker count runs twice, alternating, and counts its faster run: the first run of a fresh
    // cluster also pays for warming its caches.
    std::map<int, Timing> best;
    for (int round = 0; round < 2; ++round)
        for (int workers : {1, 4}) {
            const Timing t = run_with(workers, schema, db, segments, lists);
            if (!best.count(workers) || t.seconds < best[workers].seconds) best[workers] = t;
        }
    for (const auto& [workers, t] : best)
        std::cout << fmt::format("daily workers {}: {} of {} segments forecast in {:.1f} s, {:.1f} segments/s", workers,
                                 t.processed, segments.rows(), t.seconds, double(segments.rows()) / t.seconds)
                  << std::endl;
    const double one = best[1].seconds, four = best[4].seconds;
    std::cout << fmt::format("daily speedup {:.2f}", one / four) << std::endl;
    return 0;
}
