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
#include "bench/support/generated.hpp"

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
        const erpsim::Scale scale = benchsupport::two_years(argc > 2 ? std::stoi(argv[2]) : 200);
        auto [erp, store, config] = benchsupport::generate("bench_rerun", scale);
        config["EndDate"] = "2024-06-28";
        config["SegmentsLimit"] = segments;
        config["clear_old_run"] = false;
        config["ForecastModel"] = "chronos";
        const fs::path root = runroot::make_root("bench_rerun", config);
        fs::current_path(root);
        benchsupport::copy_sales(scale.last_day);
        auto engine = sqlkit::Engine::create(store);
        sqlkit::exec(*engine, "ANALYZE transactions");

        const std::vector<std::pair<std::string, std::function<void()>>> programs = {
            {"weekly", [] { pipelines::runcore::run_standard_pipeline(pipelines::runcore::WEEKLY); }},
            {"daily", [&] { pipelines::dailyrun::run_diurnalrun(benchsupport::root_config); }}};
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
