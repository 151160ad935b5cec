// Store-writer throughput against psql's \copy of the same rows, the cost of an upload into a label
// that already holds many rows ("upload growth G": mean time there / mean time into an empty label),
// and the cost of a period aggregation. Last line: "upload ratio R" (our rows per second / psql's).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <random>
#include <regex>
#include <unistd.h>

#include "db/upload.hpp"
#include "support/pgtest.hpp"

using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Builds n rows with every column of _FORECAST_COLUMNS, typed by column name. The seed 7 makes the
// quantities repeat from run to run.
static frame::Frame forecast_rows(size_t n) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> qty(1, 500);
    frame::Frame f;
    for (const auto& name : db::upload::_FORECAST_COLUMNS) {
        if (name == "Date1") {
            std::vector<frame::Timestamp> ds(n);
            for (size_t r = 0; r < n; ++r)
                ds[r] = frame::Timestamp::from_date(frame::Date::parse("2020-01-03").add_days(int(r % 1000) * 7));
            f.set(name, frame::Column::timestamps(std::move(ds)));
        } else if (name == "Sales Qty (CAR)" || name == "Net Sales Qty (KG)" || name.rfind("kpi_", 0) == 0) {
            std::vector<double> v(n);
            // Quantities and kpi_ columns are drawn uniformly from [1, 500).
            for (auto& x : v) x = qty(rng);
            f.set(name, frame::Column::floats(std::move(v)));
        } else if (name == "Week No" || name == "Month" || name == "Quarter") {
            f.set(name, frame::Column::ints(std::vector<int64_t>(n, 3)));
        } else if (name == "Customer" || name == "Material") {
            std::vector<std::string> v(n);
            for (size_t r = 0; r < n; ++r)
                v[r] = fmt::format("{}{}", name[0], name == "Customer" ? r / 1000 % 1000 : r / 1000000);
            f.set(name, frame::Column::texts(std::move(v)));
        } else {
            f.set(name, frame::Column::texts(std::vector<std::string>(n, "Description " + name)));
        }
    }
    return f;
}

// Seconds of one upload of `rows` into the label.
static double upload_seconds(const frame::Frame& rows, const jsonio::Json& schema, sqlkit::Engine& engine,
                             const std::string& label) {
    auto t0 = Clock::now();
    db::upload::upload_forecasted_demand(rows, schema, engine, label);
    return seconds_since(t0);
}

// 200 uploads of 1,000 rows into a label holding 2,000,000 rows of other keys, against the same
// uploads into an empty label.
static double upload_growth(const jsonio::Json& schema, sqlkit::Engine& engine) {
    // Prefills 2,000,000 rows under Bench_Full with customers S0 to S1999, so no key clashes with
    // the U-prefixed customers uploaded below.
    const size_t uploads = 200, stored = 2000000;
    sqlkit::exec(engine, "TRUNCATE transactions");
    sqlkit::exec(
        engine,
        "INSERT INTO transactions (\"Date1\", \"Customer\", \"Material\", \"Sales Qty (CAR)\", metadata_version) "
        "SELECT DATE '2020-01-03' + (g % 1000) * 7, 'S' || (g / 1000), 'M0', 1, 'Bench_Full' "
        "FROM generate_series(0, :n - 1) AS g",
        {{"n", int64_t(stored)}});
    // Refreshes the planner's statistics after the bulk insert so both labels are timed with
    // current statistics.
    sqlkit::exec(engine, "ANALYZE transactions");
    // The two labels take turns, so that a slower phase of the machine weighs on both alike.
    frame::Frame rows = forecast_rows(1000);
    double empty = 0, full = 0;
    for (size_t k = 0; k < uploads; ++k) {
        rows.set_constant("Customer", fmt::format("U{}", k));  // new keys on every upload
        // Dividing each time by uploads makes empty and full means directly.
        empty += upload_seconds(rows, schema, engine, "Bench_Empty") / double(uploads);
        full += upload_seconds(rows, schema, engine, "Bench_Full") / double(uploads);
    }
    std::printf("%zu uploads of %zu rows: %.4f s each into an empty label, %.4f s into one holding %zu rows\n", uploads,
                rows.rows(), empty, full, stored);
    // Leaves the table empty again.
    sqlkit::exec(engine, "TRUNCATE transactions");
    // For example, a mean of 0.012 s into the full label against 0.010 s into the empty one gives
    // a growth of 1.2.
    return full / empty;
}

int main(int argc, char** argv) {
    // stoul throws on a non-numeric argument, and nothing catches it here.
    size_t n = argc > 1 ? std::stoul(argv[1]) : 1000000;
    auto settings = pgtest::fresh_store("bench_upload");
    auto engine = sqlkit::Engine::create(settings);
    auto schema = jsonio::parse_text(R"({"TransactionsTable": {"name": "transactions"}})", "bench");
    frame::Frame rows = forecast_rows(n);

    auto t0 = Clock::now();
    db::upload::upload_forecasted_demand(rows, schema, *engine, "Bench_Running");
    double ours = seconds_since(t0);

    std::vector<std::string> cols = db::upload::_FORECAST_COLUMNS;
    // The same rows get a constant metadata_version, so psql loads the same data under the same
    // label.
    frame::Frame csv_rows = rows;
    csv_rows.set_constant("metadata_version", std::string("Bench_Running"));
    cols.push_back("metadata_version");
    // The process id keeps concurrent runs from sharing a file.
    std::string csv = "/tmp/bench_upload_" + std::to_string(::getpid()) + ".csv";
    frame::write_csv(csv_rows.select(cols), csv);
    // Empties the table so the psql load starts from an empty table, as the store writer's upload
    // did.
    sqlkit::exec(*engine, "TRUNCATE transactions");
    std::string column_list;
    for (const auto& c : cols) column_list += (column_list.empty() ? "" : ", ") + sqlkit::quote_ident(c);
    // The command is wrapped in double quotes for the shell, so the identifiers' double quotes are
    // escaped. For example, "Date1" becomes \"Date1\".
    std::string cmd = fmt::format("psql -q -d '{}' -c \"\\copy transactions({}) FROM '{}' CSV HEADER\"",
                                  settings.database, std::regex_replace(column_list, std::regex("\""), "\\\""), csv);
    t0 = Clock::now();
    // The measured time includes psql's start-up and connection as well as the copy.
    int rc = std::system(cmd.c_str());
    double psql = seconds_since(t0);
    // The file is removed before the status is checked, so a failed copy leaves no file behind.
    std::remove(csv.c_str());
    if (rc != 0) {
        std::fprintf(stderr, "psql \\copy failed\n");
        return 1;
    }

    // upload_growth truncates first, so the rows psql just loaded do not count toward the stored
    // label.
    const double growth = upload_growth(schema, *engine);

    // Period aggregation: 10,000,000 daily rows to weeks.
    const size_t m = 10000000;
    std::vector<frame::Timestamp> ds(m);
    std::vector<double> y(m, 1.0);
    // The 10,000,000 rows cycle over 3650 consecutive days, which sum into about 520 Friday-ending
    // weeks.
    for (size_t r = 0; r < m; ++r) ds[r] = frame::Timestamp{int64_t(r % 3650) * frame::US_PER_DAY};
    frame::Frame daily = frame::make_frame(
        {{"ds", frame::Column::timestamps(std::move(ds))}, {"y", frame::Column::floats(std::move(y))}});
    t0 = Clock::now();
    frame::Frame weekly = frame::resample(daily, "ds", "W-Fri", {{"y", frame::Agg::Sum}});
    double agg = seconds_since(t0);

    std::printf("store writer: %zu rows in %.2f s, %.0f rows/s\n", n, ours, n / ours);
    std::printf("psql \\copy:   %zu rows in %.2f s, %.0f rows/s\n", n, psql, n / psql);
    // Per-row cost in nanoseconds: total seconds times 1e9 divided by m.
    std::printf("period aggregation: %zu rows to %zu weeks, %.1f ns per row\n", m, weekly.rows(), agg * 1e9 / m);
    std::printf("upload growth %.3f\n", growth);
    // A ratio above 1 means the store writer is faster. For example, 4 s against psql's 5 s for
    // the same rows gives 1.25.
    std::printf("upload ratio %.3f\n", (n / ours) / (n / psql));
    return 0;
}
