// Benchmark of freshpull's clearing and copy of a 1,000-row window against a store that holds 200,000
// and then 2,000,000 historical rows of the same weeks. Takes the cluster from the PG* environment
// variables and creates its own databases. The last line is "freshpull growth G", the ratio of the
// two run times.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include <fmt/format.h>

#include "config/enginehub.hpp"
#include "db/transactions.hpp"
#include "pipelines/freshsync.hpp"
#include "pipelines/ledgersync.hpp"
#include "support/pgtest.hpp"
#include "tools/erpsim/erpsim.hpp"

namespace {

using jsonio::Json;

// Passed as the current time to every run_freshpull, so each repeat runs with the same clock.
const frame::Timestamp kNow = frame::Timestamp::ymd(2024, 3, 31, 15, 0);
// Serves both as the generate_series upper bound and as the LIMIT in enter_window, so at most this
// many lines are inserted.
constexpr int kWindowRows = 1000;
// Odd, so the median in time_freshpull is a single middle run.
constexpr int kRepeats = 3;

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Opens a new connection per call; a nontransaction lets statements such as VACUUM run, which
// PostgreSQL refuses inside a transaction block.
void run_sql(const sqlkit::ConnSettings& db, const std::string& sql) {
    pqxx::connection c(sqlkit::conninfo(db));
    pqxx::nontransaction tx(c);
    tx.exec(sql);
}

// Reads the first column of the first row as a long, so the query must return at least one row.
long count(const sqlkit::ConnSettings& db, const std::string& sql) {
    pqxx::connection c(sqlkit::conninfo(db));
    pqxx::nontransaction tx(c);
    return tx.exec(sql)[0][0].as<long>();
}

// Lines posted on the last day before the window, entered again within it with other quantities,
// 1,000 in all.
void enter_window(const sqlkit::ConnSettings& erp) {
    // Ordering by n first makes the LIMIT take the n=0 copy of every base line before any n=1
    // copy, so with few base lines one line recurs, each copy with quantities raised by n and an
    // entry time n seconds after 14:00. Dropping n lets INSERT … SELECT * match copa's columns.
    run_sql(
        erp,
        fmt::format("CREATE TEMP TABLE w AS SELECT b.*, n FROM \"SD1\".copa b, generate_series(0, {0}) n"
                    " WHERE b.budat = '2024-03-31' AND b.cpudt = '2024-03-31' AND b.cputm < '14:00' AND b.vrgar = 'F'"
                    " AND b.fkart = 'YF1' AND b.kndnr LIKE '1%' AND b.vvcar > 0 ORDER BY n, b.kndnr, b.artnr LIMIT {0};"
                    " UPDATE w SET cputm = TIME '14:00' + (n % 3600) * INTERVAL '1 second', vvcar = vvcar + n,"
                    " vvsqt = vvsqt + n;"
                    " ALTER TABLE w DROP COLUMN n;"
                    " INSERT INTO \"SD1\".copa SELECT * FROM w;",
                    kWindowRows));
}

// Pads the store with historical rows of the same days under other customers, up to `rows`.
void pad_store(const sqlkit::ConnSettings& store, long rows) {
    const long have = count(store, "SELECT COUNT(*) FROM transactions");
    const long base = count(store, "SELECT COUNT(*) FROM transactions WHERE \"Customer\" NOT LIKE '%/%'");
    // Ceiling of the missing rows over one round's size: have 1,000, base 1,000 and rows 200,000
    // give (199,000 + 999) / 1,000 = 199 rounds.
    const long rounds = (rows - have + base - 1) / base;
    // Continues the k suffixes after those already present: after the first call, have 200,000 and
    // base 1,000 give first = 199,000 / 1,000 + 1 = 200, after k 1…199.
    const long first = (have - base) / base + 1;
    // Column-wise copy with the customer changed, so that every copy is a row of another customer.
    pqxx::connection c(sqlkit::conninfo(store));
    // One transaction, so the insert and the trimming delete commit together.
    pqxx::work tx(c);
    std::string columns, values;
    for (const auto& row :
         tx.exec("SELECT column_name FROM information_schema.columns WHERE table_name = "
                 "'transactions' AND column_name <> 'metadata_timestamp' ORDER BY ordinal_position")) {
        // metadata_timestamp is left out of the list, so copies get that column's default instead
        // of the source value.
        const std::string name = sqlkit::quote_ident(row[0].as<std::string>());
        columns += (columns.empty() ? "" : ", ") + name;
        // Only the customer is rewritten, to customer/k; the NOT LIKE '%/%' filters and the counts
        // above rely on that slash to tell copies from originals.
        values += (values.empty() ? "" : ", ") +
                  (row[0].as<std::string>() == db::transactions::CUSTOMER ? name + " || '/' || k" : name);
    }
    tx.exec(
        fmt::format("INSERT INTO transactions ({}) SELECT {} FROM transactions, generate_series({}, {}) k"
                    " WHERE \"Customer\" NOT LIKE '%/%'",
                    columns, values, first, first + rounds - 1));
    // Keeps the first rows − base copies and deletes the rest, so the table ends at exactly `rows`
    // when the last round overshoots.
    tx.exec(
        fmt::format("DELETE FROM transactions WHERE ctid IN (SELECT ctid FROM transactions WHERE \"Customer\" LIKE"
                    " '%/%' OFFSET {})",
                    rows - base));
    tx.commit();
    // Runs after the commit because VACUUM cannot run inside a transaction, and refreshes the
    // planner's statistics for the grown table.
    run_sql(store, "VACUUM ANALYZE transactions");
}

// The median time of repeated runs of the same window: each clears what the one before stored.
double time_freshpull(const std::function<config::enginehub::DBConfig()>& make_config) {
    std::vector<double> times;
    for (int k = 0; k < kRepeats; ++k) {
        const auto t = std::chrono::steady_clock::now();
        pipelines::freshsync::run_freshpull(make_config, kNow);
        times.push_back(seconds_since(t));
    }
    std::sort(times.begin(), times.end());
    // With three sorted runs this is times[1], which drops the fastest and the slowest.
    return times[times.size() / 2];
}

}  // namespace

int main() {
    try {
        erpsim::Scale scale;
        scale.customers = 300;
        scale.materials = 80;
        scale.years = 0.25;
        scale.last_day = "2024-03-31";
        scale.seed = 20240331;
        const auto erp = pgtest::fresh_database("bench_fresh_erp");
        const auto store = pgtest::fresh_store("bench_fresh_store");
        {
            pqxx::connection c(sqlkit::conninfo(erp));
            // The connection is scoped so it closes before enter_window opens its own.
            erpsim::generate(c, scale);
        }
        enter_window(erp);

        const std::string config_path = (std::filesystem::temp_directory_path() / "bench_freshpull.json").string();
        Json columns = Json::array();
        // Date, cartons and kilograms come first, then the descriptive columns, each as an object
        // with a name.
        for (const auto& c : {db::transactions::DATE, db::transactions::CARTONS, db::transactions::KILOGRAMS})
            columns.push_back(Json{{"name", c}});
        for (const auto& c : db::transactions::DESCRIPTIVE_COLUMNS) columns.push_back(Json{{"name", c}});
        const Json config{{"DBConnectionConfig", {{"SOURCE_DB_TABLE", "COPA"}, {"SOURCE_DB_SCHEMA", "SD1"}}},
                          {"TransactionsTable", {{"name", "transactions"}, {"columns", columns}}},
                          {"Segmentation", {{"date_column", "Date1"}, {"target_column", "Sales Qty (CAR)"}}},
                          {"SimulationDaysShift", 0}};
        // The temporary stream is flushed and closed at the end of this statement, before
        // make_config reads the file.
        std::ofstream(config_path) << config.dump(2);
        // Each call builds a new DBConfig from the same file; the store's settings are passed
        // twice and the ERP's last.
        const auto make_config = [&] {
            return config::enginehub::DBConfig(config_path, pgtest::settings_json(store), pgtest::settings_json(store),
                                               pgtest::settings_json(erp));
        };
        // Runs once before any timing, so the ledger pull's cost stays out of the measured runs.
        pipelines::ledgersync::run_ledgerpull(make_config, frame::Timestamp::ymd(2024, 4, 1, 6, 0));
        // Counted in the ERP, not the store; only the printed line uses it.
        const long window =
            count(erp, "SELECT COUNT(*) FROM \"SD1\".copa WHERE cpudt = '2024-03-31' AND cputm >= '14:00'");

        std::vector<std::pair<long, double>> results;
        // The second target pads on top of the first pass's copies instead of starting over.
        for (long rows : {200000L, 2000000L}) {
            pad_store(store, rows);
            const double seconds = time_freshpull(make_config);
            // Records the store's count after the runs, not the padding target.
            results.emplace_back(count(store, "SELECT COUNT(*) FROM transactions"), seconds);
            std::cout << fmt::format("freshpull: window of {} source lines against {} stored rows: {:.3f} s\n", window,
                                     results.back().first, seconds);
        }
        std::filesystem::remove(config_path);
        // Ratio of the larger store's median time to the smaller's, so 1.00 means run time did not
        // grow with the tenfold store.
        std::cout << fmt::format("freshpull growth {:.2f}\n", results[1].second / results[0].second);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_freshpull: " << e.what() << "\n";
        return 1;
    }
}
