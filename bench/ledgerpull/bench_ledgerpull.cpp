// Benchmark of a first ledgerpull into an empty store against psql copying the same query's output
// into the same table (\copy (SELECT ...) TO a file, then \copy ... FROM it). Takes the cluster from
// the PG* environment variables and creates its own databases.
//   bench_ledgerpull [customers materials years]
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>

#include <fmt/format.h>

#include "config/enginehub.hpp"
#include "tools/erpsim/erpsim.hpp"
#include "support/pgtest.hpp"
#include "pipelines/ledgersync.hpp"
#include "db/upload.hpp"
#include "pipelines/salesquery.hpp"

namespace {

namespace sq = pipelines::salesquery;
using jsonio::Json;

// The bench keeps the columns the store writer writes for demand rows.
const std::vector<std::string>& kKept = db::upload::_DEMAND_COLUMNS;

// Measures wall-clock seconds from t to now on the monotonic clock, so a change of the system
// clock during a run cannot skew the timings.
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Builds the connection settings as the JSON object that DBConfig is given below, once for the ERP
// and twice for the store.
Json settings_json(const sqlkit::ConnSettings& s) {
    return Json{{"username", s.username},
                {"password", s.password},
                {"host", s.host},
                {"port", s.port},
                {"database", s.database}};
}

// Joins the names with ", ", each passed through quote_ident. An empty list gives an empty string.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + sqlkit::quote_ident(n);
    return out;
}

// The ledgerpull query as one psql line: comments dropped, bounds written as literals.
std::string psql_query(const std::string& lower, const std::string& upper) {
    // Appends the upper bound ahead of the fixed filters and orders the rows by COPA.BUDAT
    // ascending.
    std::string sql = sq::source_query("AND \"SD1\".COPA.BUDAT <= :upper_bound\n" + sq::FIXED_FILTERS,
                                       "ORDER BY \"SD1\".COPA.BUDAT ASC");
    // Comments must be stripped before newlines become spaces at the loop below. Otherwise a "--"
    // comment would swallow the rest of the one-line query.
    sql = std::regex_replace(sql, std::regex("--[^\n]*"), "");
    // Every occurrence of each bound becomes a quoted literal. For example, with lower
    // "2018-01-01", :lower_bound turns into '2018-01-01'.
    sql = std::regex_replace(sql, std::regex(":lower_bound"), "'" + lower + "'");
    sql = std::regex_replace(sql, std::regex(":upper_bound"), "'" + upper + "'");
    // psql ends a backslash command at the end of its line, so the whole query must sit on one
    // line inside \copy (...).
    for (char& c : sql)
        if (c == '\n') c = ' ';
    return sql;
}

// Loads the kept fields of the exported 48-column rows into the table, labelled as ledgerpull labels them.
std::string psql_load(const std::string& file) {
    // Walks the query's output columns in order, keeping those in kKept. k + 1 is the 1-based
    // field number cut expects. For example, kept columns at positions 0 and 3 give fields "1,4".
    // Since cut emits fields in file order, the column list follows file order, not kKept order.
    std::vector<std::string> in_file_order;
    std::string fields;
    const auto& all = sq::output_columns();
    for (size_t k = 0; k < all.size(); ++k) {
        if (std::find(kKept.begin(), kKept.end(), all[k]) == kKept.end()) continue;
        in_file_order.push_back(all[k]);
        fields += (fields.empty() ? "" : ",") + std::to_string(k + 1);
    }
    // \copy TO writes tab-separated text, so cut -f picks the kept fields. sed then appends a tab
    // and "historical" to every line, which fills metadata_version.
    return "\\copy transactions (" + quoted_list(in_file_order) + ", metadata_version) FROM PROGRAM 'cut -f " + fields +
           " " + file + " | sed \"s/$/\\thistorical/\"'";
}

double run_psql(const std::string& database, const std::string& command) {
    // The command goes to a file run with -f, so the long one-line query needs no shell escaping.
    // -X skips psqlrc and ON_ERROR_STOP makes any error give a non-zero status. Timing starts only
    // after the file is written.
    const std::string file = (std::filesystem::temp_directory_path() / "bench_ledgerpull_cmd.sql").string();
    std::ofstream(file) << command << "\n";
    const auto t = std::chrono::steady_clock::now();
    const std::string shell = "psql -X -q -v ON_ERROR_STOP=1 -d " + database + " -f " + file + " >/dev/null";
    // On failure, throws with the first 80 characters of the command.
    if (std::system(shell.c_str()) != 0) throw std::runtime_error("psql failed: " + command.substr(0, 80));
    return seconds_since(t);
}

// Counts the rows over a fresh connection, so both loads can be checked against the generated
// total. The transaction is never committed; a read-only count loses nothing when pqxx aborts it
// on destruction.
long stored_rows(const sqlkit::ConnSettings& store) {
    pqxx::connection c(sqlkit::conninfo(store));
    pqxx::work tx(c);
    return tx.exec("SELECT COUNT(*) FROM transactions")[0][0].as<long>();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        erpsim::Scale scale;
        // atoi and atof give 0 for non-numeric arguments. The other scale fields and the seed are
        // fixed.
        scale.customers = argc > 1 ? std::atoi(argv[1]) : 700;
        scale.materials = argc > 2 ? std::atoi(argv[2]) : 160;
        scale.years = argc > 3 ? std::atof(argv[3]) : 3.0;
        scale.material_groups = 15;
        scale.sales_offices = 8;
        scale.last_day = "2024-12-31";
        scale.seed = 20240101;

        const auto erp = pgtest::fresh_database("bench_erp");
        const auto store = pgtest::fresh_store("bench_store");
        auto t = std::chrono::steady_clock::now();
        erpsim::Totals totals;
        {
            pqxx::connection c(sqlkit::conninfo(erp));
            totals = erpsim::generate(c, scale);
        }
        std::cout << fmt::format("generated {} qualifying lines ({} to {}) in {:.1f} s\n", totals.rows,
                                 totals.first_day, totals.last_day, seconds_since(t));
        if (totals.rows < 2000000) std::cout << "warning: fewer than 2,000,000 qualifying lines\n";

        const std::string config_path = (std::filesystem::temp_directory_path() / "bench_ledgerpull.json").string();
        Json columns = Json::array();
        for (const auto& k : kKept) columns.push_back(Json{{"name", k}});
        Json config{{"DBConnectionConfig", {{"SOURCE_DB_TABLE", "COPA"}, {"SOURCE_DB_SCHEMA", "SD1"}}},
                    {"TransactionsTable", {{"name", "transactions"}, {"columns", columns}}},
                    {"Segmentation", {{"date_column", "Date1"}, {"target_column", "Sales Qty (CAR)"}}},
                    {"SimulationDaysShift", 0}};
        std::ofstream(config_path) << config.dump(2);

        t = std::chrono::steady_clock::now();
        // The ERP and store settings are passed through a factory lambda that builds the DBConfig
        // from the config file written above; the store's settings are given twice, the ERP's
        // last.
        pipelines::ledgersync::run_ledgerpull(
            [&] {
                return config::enginehub::DBConfig(config_path, settings_json(store), settings_json(store),
                                                   settings_json(erp));
            },
            frame::Timestamp::ymd(2025, 1, 1, 6, 0));
        const double ours = seconds_since(t);
        const long ours_rows = stored_rows(store);
        // ru_maxrss is this process's peak resident size so far, in kilobytes on Linux, hence the
        // /1024 to MB. The peak also covers the data generation above.
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        if (ours_rows != totals.rows)
            throw std::runtime_error(fmt::format("ledgerpull stored {} rows, expected {}", ours_rows, totals.rows));

        {
            pqxx::connection c(sqlkit::conninfo(store));
            pqxx::work tx(c);
            // Empties the table so the psql load starts from the same state, and the later count
            // sees only its rows.
            tx.exec("TRUNCATE transactions");
            tx.commit();
        }
        const std::string file = (std::filesystem::temp_directory_path() / "bench_ledgerpull_rows.copy").string();
        // The psql side is timed as export plus import; both are added together for its rate.
        const double to_file =
            run_psql(erp.database, "\\copy (" + psql_query("2018-01-01", "2025-01-01") + ") TO '" + file + "'");
        const double from_file = run_psql(store.database, psql_load(file));
        std::filesystem::remove(file);
        std::filesystem::remove(config_path);
        const long psql_rows = stored_rows(store);
        if (psql_rows != totals.rows)
            throw std::runtime_error(fmt::format("psql stored {} rows, expected {}", psql_rows, totals.rows));

        // A ratio above 1 means ledgerpull is faster. For example, 2,000,000 rows in 10 s gives
        // 200,000 rows/s; psql's 4 + 4 s gives 250,000, so the ratio is 0.80.
        const double ours_rate = double(ours_rows) / ours;
        const double psql_rate = double(psql_rows) / (to_file + from_file);
        std::cout << fmt::format("ledgerpull: {} rows in {:.2f} s, {:.0f} rows/s, peak memory {} MB\n", ours_rows, ours,
                                 ours_rate, usage.ru_maxrss / 1024);
        std::cout << fmt::format(
            "psql \\copy: {} rows in {:.2f} s (to file {:.2f} s, from file {:.2f} s), {:.0f} rows/s\n", psql_rows,
            to_file + from_file, to_file, from_file, psql_rate);
        std::cout << fmt::format("ledgerpull ratio {:.2f}\n", ours_rate / psql_rate);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_ledgerpull: " << e.what() << "\n";
        return 1;
    }
}
