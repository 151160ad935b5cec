// Benchmark of the weekly standard run: synthetic ERP data copied by ledgerpull, then the weekly run
// over the first N customer segments, once with each model, on one thread. Reports segments per
// second and where the time goes: in PostgreSQL (the store's active statement time), in the model
// (the adapter's forecast calls) and in our own code (the rest of the wall time), and the floor of the
// zero-shot run: the segments per second that its model time, one query reading every segment's
// history and one COPY of every row it wrote would allow together; and the share of each run's wall
// time that its start-up check of what the segments will read took, as the run logs it ("weekly
// check-share F": the larger of the two runs' shares). Takes the cluster from the PG* environment
// variables and creates its own databases and repository root.
//   bench_weekly [segments customers]
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "Models/registry.hpp"
#include "config/enginehub.hpp"
#include "db/upload.hpp"
#include "pipelines/ledgersync.hpp"
#include "pipelines/runcore.hpp"
#include "bench/support/generated.hpp"

namespace {

using jsonio::Json;
namespace fs = std::filesystem;

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A model adapter that forwards to another and adds up the time spent in it.
class TimedAdapter : public Models::base::ModelAdapter {
  public:
    explicit TimedAdapter(Models::registry::AdapterPtr inner) : inner_(std::move(inner)) {}
    std::string name() const override { return inner_->name(); }
    bool supports_params() const override { return inner_->supports_params(); }
    Models::base::ForecastResult fit_and_forecast(const Models::base::ForecastArgs& args) const override {
        const auto started = std::chrono::steady_clock::now();
        auto result = inner_->fit_and_forecast(args);
        seconds += seconds_since(started);
        return result;
    }
    mutable double seconds = 0;

  private:
    Models::registry::AdapterPtr inner_;
};

// Milliseconds the store's sessions spent executing statements, as the server counts them.
double active_ms(const sqlkit::ConnSettings& store) {
    pqxx::connection c(sqlkit::conninfo(store));
    pqxx::nontransaction tx(c);
    return tx.exec1("SELECT active_time FROM pg_stat_database WHERE datname = current_database()")[0].as<double>();
}

// Statement statistics of the store when the cluster preloads pg_stat_statements (scripts/bench.sh
// starts it so); false otherwise.
bool reset_statement_stats(const sqlkit::ConnSettings& store) {
    try {
        pqxx::connection c(sqlkit::conninfo(store));
        pqxx::nontransaction tx(c);
        tx.exec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
        tx.exec("SELECT pg_stat_statements_reset()");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The statements that took most of the server's time, each with its share of the wall time.
void print_top_statements(const sqlkit::ConnSettings& store, double wall_s) {
    pqxx::connection c(sqlkit::conninfo(store));
    pqxx::nontransaction tx(c);
    const auto rows = tx.exec(
        "SELECT total_exec_time, calls, left(regexp_replace(query, '\\s+', ' ', 'g'), 90) FROM pg_stat_statements "
        "WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database()) "
        "ORDER BY total_exec_time DESC LIMIT 6");
    for (const auto& row : rows)
        std::cout << fmt::format("  {:4.1f}% {:6} calls  {}\n", row[0].as<double>() / 10.0 / wall_s,
                                 row[1].as<int64_t>(), row[2].c_str());
}

// Seconds of the store's own floor for the run's data: every customer segment's history read in one
// query, and every row the weekly labels hold written again in one COPY into a copy of the table
// (its indexes included).
std::pair<double, double> store_floor(const sqlkit::ConnSettings& store) {
    auto engine = sqlkit::Engine::create(store);
    auto started = std::chrono::steady_clock::now();
    const frame::Frame history =
        sqlkit::read_frame(*engine,
                           "SELECT \"Customer\", \"Material Group\", \"Date1\", SUM(\"Sales Qty (CAR)\") AS car, "
                           "SUM(\"Net Sales Qty (KG)\") AS kg FROM transactions WHERE metadata_version = 'historical' "
                           "AND \"Customer\" IS NOT NULL GROUP BY 1, 2, 3");
    const double read_s = seconds_since(started);
    const frame::Frame rows =
        sqlkit::read_frame(*engine, "SELECT * FROM transactions WHERE metadata_version LIKE 'Weekly\\_%'");
    sqlkit::exec(*engine, "DROP TABLE IF EXISTS floor_copy");
    sqlkit::exec(*engine, "CREATE TABLE floor_copy (LIKE transactions INCLUDING ALL)");
    std::vector<std::string> columns = db::upload::_FORECAST_COLUMNS;
    columns.push_back("metadata_version");
    started = std::chrono::steady_clock::now();
    sqlkit::append_frame(*engine, "floor_copy", rows, columns);
    const double write_s = seconds_since(started);
    sqlkit::exec(*engine, "DROP TABLE floor_copy");
    std::cout << fmt::format("weekly floor parts: {} history rows read in {:.2f} s, {} rows written in {:.2f} s\n",
                             history.rows(), read_s, rows.rows(), write_s);
    return {read_s, write_s};
}

// The seconds of the last start-up check that the log records ("Finished checking what the segments will
// read in S seconds: ...").
double last_check_seconds(const std::string& path) {
    const std::string finished = "Finished checking what the segments will read in ";
    std::ifstream in(path);
    double seconds = 0;
    for (std::string line; std::getline(in, line);)
        if (const size_t at = line.find(finished); at != std::string::npos)
            seconds = std::stod(line.substr(at + finished.size()));
    return seconds;
}

int64_t count_lines(const std::string& path, const std::string& text) {
    std::ifstream in(path);
    int64_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const int64_t segments = argc > 1 ? std::stoll(argv[1]) : 1000;
        const erpsim::Scale scale = benchsupport::two_years(argc > 2 ? std::stoi(argv[2]) : 200);
        auto [erp, store, config] = benchsupport::generate("bench_weekly", scale);
        config["EndDate"] = "2024-06-28";
        config["SegmentsLimit"] = segments;
        config["clear_old_run"] = true;

        const fs::path root = runroot::make_root("bench_weekly", config);
        const auto write_config = [&] { runroot::write_config(root, config); };
        fs::current_path(root);

        auto started = std::chrono::steady_clock::now();
        benchsupport::copy_sales(scale.last_day);
        std::cout << fmt::format("ledgerpull: {:.1f} s\n", seconds_since(started));

        double chronos_rate = 0, floor_rate = 0, check_share = 0;
        for (const std::string model : {"prophet", "chronos"}) {
            auto timed = std::make_shared<TimedAdapter>(Models::registry::get_adapter(model));
            Models::registry::register_adapter("timed_" + model, Models::registry::AdapterPtr(timed));
            config["ForecastModel"] = "timed_" + model;
            write_config();
            sqlkit::exec(*sqlkit::Engine::create(store), "TRUNCATE model_parameters");
            const std::string log = (root / "logs/quorvane.log").string();
            const int64_t done_before = count_lines(log, "Successfully processed segment");
            const int64_t progress_before = count_lines(log, "Progress: ");
            const bool statement_stats = reset_statement_stats(store);
            const double db_before = active_ms(store);
            started = std::chrono::steady_clock::now();
            pipelines::runcore::run_standard_pipeline(pipelines::runcore::WEEKLY);
            const double wall = seconds_since(started);
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // closed sessions report their time
            const double db = (active_ms(store) - db_before) / 1000.0;
            const int64_t forecast = count_lines(log, "Successfully processed segment") - done_before;
            const int64_t processed = count_lines(log, "Progress: ") - progress_before;
            const double rate = double(processed) / wall;
            std::cout << fmt::format(
                "weekly {}: {} segments ({} forecast) in {:.1f} s, {:.1f} segments/s; PostgreSQL {:.0f}%, model "
                "{:.0f}%, own code {:.0f}%\n",
                model, processed, forecast, wall, rate, 100 * db / wall, 100 * timed->seconds / wall,
                100 * (wall - db - timed->seconds) / wall);
            const double check_s = last_check_seconds(log);
            check_share = std::max(check_share, check_s / wall);
            std::cout << fmt::format("weekly {}: start-up check {:.2f} s, {:.2f}% of the run\n", model, check_s,
                                     100 * check_s / wall);
            if (statement_stats) print_top_statements(store, wall);
            if (model == "chronos") {
                chronos_rate = rate;
                const auto [read_s, write_s] = store_floor(store);
                floor_rate = double(processed) / (read_s + timed->seconds + write_s);
            }
        }
        fs::current_path(pgtest::repo_path(""));
        fs::remove_all(root);
        std::cout << fmt::format("weekly floor {:.1f}\n", floor_rate);
        std::cout << fmt::format("weekly check-share {:.4f}\n", check_share);
        std::cout << fmt::format("weekly segments-per-second {:.1f}\n", chronos_rate);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_weekly: " << e.what() << "\n";
        return 1;
    }
}
