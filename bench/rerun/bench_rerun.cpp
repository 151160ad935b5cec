// Benchmark of reruns: synthetic ERP data copied by ledgerpull, then the weekly and the daily run over
// the first N customer segments, and both again on the unchanged store. Prints per run its seconds and
// the rows it wrote, and last the second round's time over the first's. Takes the cluster from the PG*
// environment variables and creates its own databases and repository root.
//   bench_rerun [segments customers]
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>

#include <fmt/format.h>

#include "config/enginehub.hpp"
#include "pipelines/dailyrun.hpp"
#include "pipelines/ledgersync.hpp"
#include "pipelines/runcore.hpp"
#include "support/runroot.hpp"
#include "tools/erpsim/erpsim.hpp"

namespace {

using jsonio::Json;
namespace fs = std::filesystem;

// Seconds the run took and the rows it stored (every row whose insertion time is not before its start).
struct Outcome {
    double seconds;
    int64_t rows;
};

Outcome timed(sqlkit::Engine& store, const std::function<void()>& run) {
    const std::string since = sqlkit::read_frame(store, "SELECT localtimestamp::text AS t").col("t").text(0);
    const auto started = std::chrono::steady_clock::now();
    run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const int64_t rows = sqlkit::read_frame(store,
                                            "SELECT COUNT(*) AS n FROM transactions WHERE metadata_timestamp >= "
                                            "CAST(:since AS timestamp) AND metadata_version <> 'historical'",
                                            {{"since", since}})
                             .col("n")
                             .i()[0];
    return {seconds, rows};
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const int64_t segments = argc > 1 ? std::stoll(argv[1]) : 1000;
        erpsim::Scale scale;
        scale.customers = argc > 2 ? std::stoi(argv[2]) : 200;
        scale.materials = 60;
        scale.material_groups = 10;
        scale.sales_offices = 4;
        scale.years = 2.0;
        scale.last_day = "2024-06-30";
        scale.seed = 3;
        const auto erp = pgtest::fresh_database("bench_rerun_erp");
        const auto store = pgtest::fresh_store("bench_rerun_store");
        pgtest::run_sql_file(store, "sql/model_parameters.sql");
        pqxx::connection erp_conn(sqlkit::conninfo(erp));
        erpsim::generate(erp_conn, scale);

        Json config = runroot::aimed_config(store, erp);
        config["LeadTimePerLocation"] = runroot::erp_lead_times(erp_conn);
        config["EndDate"] = "2024-06-28";
        config["SegmentsLimit"] = segments;
        config["IgnoreLocationMaterialGroupSegments"] = true;
        config["clear_old_run"] = false;
        config["ForecastModel"] = "chronos";
        const fs::path root = runroot::make_root("bench_rerun", config);
        fs::current_path(root);
        const auto make_config = [] { return config::enginehub::DBConfig("./config/schema-base.json"); };
        pipelines::ledgersync::run_ledgerpull(make_config, frame::Timestamp::parse("2024-06-30 23:00:00"));
        auto engine = sqlkit::Engine::create(store);
        sqlkit::exec(*engine, "ANALYZE transactions");

        const std::vector<std::pair<std::string, std::function<void()>>> programs = {
            {"weekly", [] { pipelines::runcore::run_standard_pipeline(pipelines::runcore::WEEKLY); }},
            {"daily", [&] { pipelines::dailyrun::run_diurnalrun(make_config); }}};
        double rounds[2] = {0, 0};
        std::vector<std::string> lines;
        for (int round = 0; round < 2; ++round)
            for (const auto& [name, run] : programs) {
                const Outcome o = timed(*engine, run);
                rounds[round] += o.seconds;
                lines.push_back(fmt::format("rerun {} {}: {:.1f} s, {} rows written", name,
                                            round == 0 ? "first" : "again", o.seconds, o.rows));
            }
        fs::current_path(pgtest::repo_path(""));
        fs::remove_all(root);
        for (const auto& line : lines) std::cout << line << "\n";
        std::cout << fmt::format("rerun ratio {:.2f}\n", rounds[1] / rounds[0]);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_rerun: " << e.what() << "\n";
        return 1;
    }
}
